// CRC-32 of zip entries (the zlib polynomial), computed in pieces.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zip {

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* buf, std::size_t n);

}  // namespace zip
