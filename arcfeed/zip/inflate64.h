// Decoder of zip method 9: deflate with a 64 KB window, a 16-bit extra length
// for code 285 and the two distance codes 30 and 31.
#pragma once

#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

// Decodes one method-9 stream from `in` into exactly `size` bytes on `out`.
// Returns "" on success, otherwise what is wrong. Memory is fixed (a 64 KB
// window and a small input buffer); every malformed stream ends in an error.
std::string inflate64(Source& in, std::uint64_t size, Sink& out);

}  // namespace zip
