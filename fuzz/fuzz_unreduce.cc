// Input: a byte choosing the factor, three bytes of output size, then the
// compressed stream.
#include "arcfeed/zip/unreduce.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const int factor = 1 + data[0] % 4;
  const std::uint64_t out_size = fuzzing::take_size(data + 1);
  fuzzing::BytesSource in(data + 4, size - 4);
  fuzzing::CountingSink out(out_size);
  out.check(zip::unreduce(in, out_size, factor, out));
  return 0;
}
