// ARCFEED's own substring copy, which stops earlier than the text utilities'
// one: at any byte of 128 or above and at the 200-character limits.
#pragma once

#include <string>
#include <string_view>

namespace arcfeed {

// Characters of `string` from position `start`, copied while all hold: fewer
// than `len` copied, the byte taken as signed is above 0 (so NUL and bytes
// 128-255 stop it), the source position is below 200, fewer than 200 copied.
// A negative `start` copies nothing.
std::string substr(std::string_view string, int start, int len);

}  // namespace arcfeed
