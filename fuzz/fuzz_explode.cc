// Input: a byte of general purpose flags (bits 1 and 2 count), three bytes
// of output size, then the compressed stream.
#include "arcfeed/zip/explode.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const auto flags = static_cast<std::uint16_t>(data[0]);
  const std::uint64_t out_size = fuzzing::take_size(data + 1);
  fuzzing::BytesSource in(data + 4, size - 4);
  fuzzing::CountingSink out(out_size);
  out.check(zip::explode(in, out_size, flags, out));
  return 0;
}
