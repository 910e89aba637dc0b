// Feeds arbitrary bytes to the deflate64 decoder. The first three bytes give
// the expected size (up to 1 MB), the fourth how many bytes each read hands
// over; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "arcfeed/zip/inflate64.h"
#include "tests/support/ziptest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint64_t expected = (data[0] | data[1] << 8 | data[2] << 16) & 0xfffff;
  const std::size_t chunk = data[3] == 0 ? 4096 : data[3];
  ziptest::MemSource in(std::string_view(reinterpret_cast<const char*>(data) + 4, size - 4), chunk);
  ziptest::CrcSink out;
  zip::inflate64(in, expected, out);
  return 0;
}
