#include "msgbase/mbf.h"

#include <bit>
#include <cmath>

void dectobs(std::uint8_t& byte1, std::uint8_t& byte2, std::uint8_t& byte3, std::uint8_t& byte4,
             std::uint32_t pass_value, std::uint8_t* ret_string) {
  if (pass_value == 0) {
    byte1 = byte2 = byte3 = byte4 = 0;
  } else {
    // Exponent of the highest power of two not above the value, then the
    // value as 24 significant bits, rounded to nearest with ties to even as a
    // single-precision number would hold it.
    int power = std::bit_width(pass_value) - 1;
    std::uint32_t mant;
    if (power <= 23) {
      mant = pass_value << (23 - power);
    } else {
      const int shift = power - 23;
      mant = pass_value >> shift;
      const std::uint32_t rest = pass_value & ((1u << shift) - 1);
      const std::uint32_t half = 1u << (shift - 1);
      if (rest > half || (rest == half && (mant & 1u))) ++mant;
      if (mant == (1u << 24)) {  // rounded up to the next power of two
        mant = 1u << 23;
        ++power;
      }
    }
    mant &= 0x7FFFFFu;  // the leading 1 is implied
    byte1 = static_cast<std::uint8_t>(mant & 0xFFu);
    byte2 = static_cast<std::uint8_t>((mant >> 8) & 0xFFu);
    byte3 = static_cast<std::uint8_t>((mant >> 16) & 0xFFu);
    byte4 = static_cast<std::uint8_t>((power + 129) & 0xFF);
  }
  ret_string[0] = byte1;
  ret_string[1] = byte2;
  ret_string[2] = byte3;
  ret_string[3] = byte4;
  ret_string[4] = 0;
}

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

std::uint32_t myexp(std::int32_t base, std::int16_t power) {
  if (power > 32) return 0;  // the caller reports it (mbf_power)
  if (power < 0) return 0;   // no stored number of ours has an exponent below 1
  if (power == 0) return 1;
  const auto b = static_cast<std::uint32_t>(base);
  std::uint32_t return_value = b;
  for (int i = 1; i < power; ++i) return_value *= b;  // wraps: low 32 bits
  return return_value;
}

std::array<std::uint8_t, 4> mbf_bytes(std::uint32_t value) {
  std::uint8_t b1, b2, b3, b4, bytes[5];
  dectobs(b1, b2, b3, b4, value, bytes);
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

std::uint32_t mbf_value(const std::uint8_t* bytes) {
  std::uint32_t value = 0;
  bstodec(bytes[0], bytes[1], bytes[2], bytes[3], value);
  return value;
}

int mbf_power(const std::uint8_t* bytes) {
  if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0) return 0;
  return bytes[3] - 129;
}

std::optional<std::uint32_t> mbf_read(const std::uint8_t* bytes) {
  if (bytes[3] >= 161) return std::nullopt;  // 2^32 and beyond: no number of a base
  const std::uint32_t value = mbf_value(bytes);
  if (mbf_bytes(value) != std::array<std::uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]})
    return std::nullopt;
  return value;
}
