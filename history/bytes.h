// Little-endian numbers in the history's files, read and written the same
// on every machine.
#pragma once

#include <cstdint>
#include <cstring>

namespace history {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void store64(std::uint8_t* p, std::uint64_t v) {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  std::memcpy(p, b, 8);  // one store where the target allows it
}
inline void store32(std::uint8_t* p, std::uint32_t v) {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i, v >>= 8) b[i] = static_cast<std::uint8_t>(v);
  std::memcpy(p, b, 4);
}

}  // namespace history
