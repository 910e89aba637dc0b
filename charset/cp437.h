// Code page 437, the character set of the board: Unicode text written in its
// bytes (with plain approximations for what it lacks), and its bytes read
// back as UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace charset {

// The line end of stored text. No character is ever written as this byte:
// π, which code page 437 puts here, is written "pi".
inline constexpr unsigned char kStoredLineEnd = 227;

// Appends code point `c` in code page 437: its byte when the code page has
// it, else an approximation ("EUR", "...", the letter without its accent),
// nothing for zero-width characters, '?' for anything else. Code points
// below 128 are appended as they are.
void append_cp437(char32_t c, std::string& out);

// Appends UTF-8 text in code page 437, character by character as
// append_cp437 does; a byte that starts no valid UTF-8 sequence becomes '?'.
void append_utf8_as_cp437(std::string_view utf8, std::string& out);

// The same for text that may not be UTF-8: false, with `out` as it was, at
// the first byte sequence that is not.
bool append_valid_utf8_as_cp437(std::string_view utf8, std::string& out);

// The UTF-8 form of one byte of code page 437. Bytes below 128 stand for
// themselves (tabs and other control bytes of stored text stay controls).
std::string_view cp437_byte_as_utf8(unsigned char byte);

}  // namespace charset
