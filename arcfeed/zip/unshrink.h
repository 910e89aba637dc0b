// Decoder for zip method 1 (dynamic LZW with 9- to 13-bit codes).
#pragma once

#include <cstdint>
#include <string>

#include "arcfeed/zip/codec.h"

namespace zip {

// Decodes one shrunk entry; see codec.h for the contract.
std::string unshrink(Source& in, std::uint64_t size, Sink& out);

}  // namespace zip
