#include "arcfeed/substr.h"

namespace arcfeed {

namespace {
constexpr int kLimit = 200;
}

std::string substr(std::string_view string, int start, int len) {
  std::string out;
  if (start < 0) return out;
  for (int pos = start, copied = 0; copied < len && pos < kLimit && copied < kLimit;
       ++pos, ++copied) {
    // Past the end of the view reads as the terminating NUL.
    const signed char c =
        static_cast<std::size_t>(pos) < string.size() ? static_cast<signed char>(string[pos]) : 0;
    if (c <= 0) break;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace arcfeed
