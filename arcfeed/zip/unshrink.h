// Decoder for zip method 1 (dynamic LZW with 9- to 13-bit codes).
#pragma once

#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

// Decodes one shrunk entry; see codec.h for the contract.
// `in` is read ahead in blocks of up to 4 KB, so it must end where the
// entry's compressed data ends; bytes after the end of the stream are
// ignored. On an error, up to 8 KB of decoded output may not have been
// passed to `out`.
std::string unshrink(Source& in, std::uint64_t size, Sink& out);

}  // namespace zip
