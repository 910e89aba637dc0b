#include <cstdio>

#include "msgbase/mbf.h"

std::uint32_t myexp(std::int32_t base, std::int16_t power) {
  if (power > 32) {
    std::printf("ERROR POWER IS %d\n", power);
    dosio::getkey();
    return 0;
  }
  if (power < 0) return 0;  // no stored number of ours has an exponent below 1
  if (power == 0) return 1;
  const auto b = static_cast<std::uint32_t>(base);
  std::uint32_t return_value = b;
  for (int i = 1; i < power; ++i) return_value *= b;  // wraps: low 32 bits
  return return_value;
}
