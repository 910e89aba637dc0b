// MBF numbers as the bytes tests compare: the stored form of a value, and the
// value of four stored bytes in a string.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/mbf.h"

namespace testrun {

inline std::string mbf(std::uint32_t v) {
  std::uint8_t b1, b2, b3, b4, s[5];
  dectobs(b1, b2, b3, b4, v, s);
  return std::string(reinterpret_cast<char*>(s), 4);
}

inline std::uint32_t num(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  bstodec(static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(bytes[at + 1]),
          static_cast<std::uint8_t>(bytes[at + 2]), static_cast<std::uint8_t>(bytes[at + 3]), v);
  return v;
}

}  // namespace testrun
