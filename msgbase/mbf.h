// Numbers of the message base: 4-byte MBF single-precision values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

// Stores `pass_value` (rounded to 24 significant bits, ties to even) as MBF
// bytes through the four byte references, and copies them followed by a NUL
// into `ret_string` (at least 5 bytes).
void dectobs(std::uint8_t& byte1, std::uint8_t& byte2, std::uint8_t& byte3, std::uint8_t& byte4,
             std::uint32_t pass_value, std::uint8_t* ret_string);

// The value of four stored bytes, truncated toward zero. Four zero bytes are 0.
void bstodec(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3, std::uint8_t byte4,
             std::uint32_t& ret_value);

// `base` to the power `power`, keeping the low 32 bits. A power above 32
// gives 0 (mbf_power tells the caller, who reports it); a negative power
// gives 0.
std::uint32_t myexp(std::int32_t base, std::int16_t power);

// The four stored bytes of `value`, as dectobs writes them.
std::array<std::uint8_t, 4> mbf_bytes(std::uint32_t value);
// The value of four stored bytes, as bstodec reads them.
std::uint32_t mbf_value(const std::uint8_t* bytes);
// The power of two that four stored bytes scale by (0 for the number 0):
// above 32 no stored number can have it.
int mbf_power(const std::uint8_t* bytes);
// The one reader of stored numbers: the value, when the bytes are exactly
// what dectobs writes for a whole number below 2^32 (no fraction, no stray
// bits); nothing otherwise.
std::optional<std::uint32_t> mbf_read(const std::uint8_t* bytes);
