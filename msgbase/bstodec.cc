#include <cmath>

#include "msgbase/mbf.h"

void bstodec(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3, std::uint8_t byte4,
             std::uint32_t& ret_value) {
  if (byte1 == 0 && byte2 == 0 && byte3 == 0 && byte4 == 0) {
    ret_value = 0;
    return;
  }
  const auto power = static_cast<std::int16_t>(byte4 - 129);
  const std::uint32_t exponent = myexp(2, power);
  // All 24 bits enter the mantissa: bit 7 of byte3 is not a sign here.
  const std::uint32_t lnum =
      (static_cast<std::uint32_t>(byte3) << 16) | (static_cast<std::uint32_t>(byte2) << 8) | byte1;
  const float mantissa = static_cast<float>(lnum / 8388608.0 + 1.0);
  const float result = static_cast<float>(exponent) * mantissa;
  // The product can exceed 32 bits; keep the low 32 bits of the whole number.
  const auto whole = static_cast<std::uint64_t>(std::trunc(static_cast<double>(result)));
  ret_value = static_cast<std::uint32_t>(whole & 0xFFFFFFFFu);
}
