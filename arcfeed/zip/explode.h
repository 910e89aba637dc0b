// Decoder for zip method 6 (sliding window with Shannon-Fano coded
// literals, lengths and distances).
#pragma once

#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

// Decodes one imploded entry. `flags` is the entry's general purpose bit
// field: bit 1 selects the 8 KB window, bit 2 a coded literal tree. See
// codec.h for the contract.
// `in` is read ahead in blocks of up to 4 KB, so it must end where the
// entry's compressed data ends; bytes after the end of the stream are
// ignored. On an error, up to 8 KB of decoded output may not have been
// passed to `out`.
// Copies that reach before the start of the output yield zero bytes, as
// the programs that wrote these archives assumed.
std::string explode(Source& in, std::uint64_t size, std::uint16_t flags, Sink& out);

}  // namespace zip
