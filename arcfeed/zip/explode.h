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
std::string explode(Source& in, std::uint64_t size, std::uint16_t flags, Sink& out);

}  // namespace zip
