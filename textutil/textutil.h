// String helpers, the file existence test and the fatal file error report.
#pragma once

#include <string>
#include <string_view>

#include "dosio/dosio.h"

// At most `len` characters of `pass_string` from position `start`, stopping
// at its end (or at a NUL). Empty for a `len` of 0 or less, or a `start`
// outside the string.
std::string_view substr(std::string_view pass_string, int start, int len);

// Position of the first / last occurrence of `search_for` in `search_in`, or
// -1. `rat` counts overlapping occurrences ("aa" in "aaaa" is at 2); an empty
// `search_for` is found by `at` at 0 and by `rat` nowhere.
int at(std::string_view search_for, std::string_view search_in);
int rat(std::string_view search_for, std::string_view search_in);

// Removes trailing blanks, carriage returns and line feeds (not tabs).
void rtrim(std::string& string);
inline std::string_view rtrim(std::string_view string) {
  std::size_t n = string.size();
  while (n > 0 && (string[n - 1] == ' ' || string[n - 1] == '\r' || string[n - 1] == '\n')) --n;
  return string.substr(0, n);
}

// Replaces every `fromchar` by `tochar`.
void replchr(std::string& pass_string, char fromchar, char tochar);

// Appends blanks up to `pad_len` characters; a longer string is not cut.
void padr(std::string& string, int pad_len);

// 1 when an ordinary file matches `filename` (wildcards allowed), else 0.
int file(dosio::Platform& platform, std::string_view filename);

// The stream error state the fatal report shows for a failed write: the
// error flag of a C stream.
inline constexpr int kStreamError = 16;

// The fatal report of a failed operation on a file: a framed banner naming
// the function `desc` and the stream's error state (16 or 0) on standard
// output, the system's text for `err` on standard error. The caller then
// ends the program with status 1.
void pcbferr(std::string_view desc, int ferror_state, int err);
