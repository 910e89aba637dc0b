#include <bit>

#include "msgbase/mbf.h"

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
