// Numbers of the message base: 4-byte MBF single-precision values, and the
// reading of one from an open file.
#pragma once

#include <cstdint>

#include "dosio/dosio.h"

// Stores `pass_value` (rounded to 24 significant bits, ties to even) as MBF
// bytes through the four byte references, and copies them followed by a NUL
// into `ret_string` (at least 5 bytes).
void dectobs(std::uint8_t& byte1, std::uint8_t& byte2, std::uint8_t& byte3, std::uint8_t& byte4,
             std::uint32_t pass_value, std::uint8_t* ret_string);

// The value of four stored bytes, truncated toward zero. Four zero bytes are 0.
void bstodec(std::uint8_t byte1, std::uint8_t byte2, std::uint8_t byte3, std::uint8_t byte4,
             std::uint32_t& ret_value);

// Reads one stored number at the file's position. When not even its first
// byte can be read, prints "ERROR IN GETBSRL" and leaves `dec_value` alone;
// a missing later byte reads as 255.
void getbsrl(dosio::File& infile, std::int32_t& dec_value);

// `base` to the power `power`, keeping the low 32 bits. A power above 32
// prints "ERROR POWER IS %d", waits for a key and gives 0; a negative power
// gives 0.
std::uint32_t myexp(std::int32_t base, std::int16_t power);
