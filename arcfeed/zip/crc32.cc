#include "arcfeed/zip/crc32.h"

#include <zlib.h>

namespace zip {

std::uint32_t crc32_update(std::uint32_t crc, const std::uint8_t* buf, std::size_t n) {
  // zlib takes lengths as uInt; feed very large buffers in slices.
  while (n > 0) {
    const uInt chunk = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    crc = static_cast<std::uint32_t>(::crc32(crc, buf, chunk));
    buf += chunk;
    n -= chunk;
  }
  return crc;
}

}  // namespace zip
