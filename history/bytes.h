// Little-endian numbers in the history's files, read and written the same
// on every machine, and the 64-bit mixer that the table and the journal
// hash with.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace history {

inline std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, 8);  // one load, as the hashes read every record
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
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

// splitmix64's finaliser: every bit of x moves about half of the result's.
inline std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// 32 bits of a hash of `n` bytes, seeded: the check of a journal record
// (the length goes in, so that zeros at the end count).
inline std::uint32_t check32(const std::uint8_t* p, std::size_t n, std::uint64_t seed) {
  std::uint64_t h = seed;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h ^ load64(p + i));
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t j = 0; i + j < n; ++j) last |= std::uint64_t{p[i + j]} << (8 * j);
  h = mix(h ^ last);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

}  // namespace history
