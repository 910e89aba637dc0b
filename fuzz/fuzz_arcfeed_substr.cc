// ARCFEED's substr against a plain reading of its four stop conditions.
// Input: two bytes of start, one of length, then the string.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "arcfeed/substr.h"

namespace {

std::string reference(std::string_view s, int start, int len) {
  std::string out;
  if (start < 0) return out;
  for (int pos = start;; ++pos) {
    const int copied = static_cast<int>(out.size());
    if (copied >= len || pos >= 200 || copied >= 200) break;
    const unsigned char c = static_cast<std::size_t>(pos) < s.size() ? s[pos] : 0;
    if (c == 0 || c >= 128) break;  // NUL and bytes 128-255 read as not above 0
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Start from -300 to 300 and length from -20 to 235, to cross every limit.
  const int start = static_cast<int>((data[0] | data[1] << 8) % 601) - 300;
  const int len = static_cast<int>(data[2]) - 20;
  const std::string_view s(reinterpret_cast<const char*>(data + 3), size - 3);
  if (arcfeed::substr(s, start, len) != reference(s, start, len)) std::abort();
  return 0;
}
