// Input: three bytes of output size, then the compressed stream.
#include "arcfeed/zip/unshrink.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t out_size = fuzzing::take_size(data);
  fuzzing::BytesSource in(data + 3, size - 3);
  fuzzing::CountingSink out(out_size);
  out.check(zip::unshrink(in, out_size, out));
  return 0;
}
