/*
 * Holds the string helpers, the file test, the error report and the printf-style half of Console.
 * The string functions work on positions as int with -1 for "not found", and change a string in
 * place or return a view into it, so nothing is copied. Reports and console lines go through
 * stdio.
 */
#include "textutil/textutil.h"

#include "textutil/console.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

std::string_view substr(std::string_view pass_string, int start, int len) {
  if (len <= 0 || start < 0 || static_cast<std::size_t>(start) >= pass_string.size()) return {};
  std::string_view rest = pass_string.substr(static_cast<std::size_t>(start));
  // Cut at a NUL before `len` is applied; without a NUL, find gives npos and the whole rest stays.
  rest = rest.substr(0, rest.find('\0'));
  return rest.substr(0, static_cast<std::size_t>(len));
}

int at(std::string_view search_for, std::string_view search_in) {
  const std::size_t pos = search_in.find(search_for);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

int rat(std::string_view search_for, std::string_view search_in) {
  // rfind gives the last start position, overlapping matches included.
  if (search_for.empty()) return -1;
  const std::size_t pos = search_in.rfind(search_for);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

void rtrim(std::string& string) {
  // The explicit string_view picks the inline overload that only measures; passing the string
  // itself would call this function again without end.
  string.resize(rtrim(std::string_view(string)).size());
}

void replchr(std::string& pass_string, char fromchar, char tochar) {
  if (fromchar == '\0') return;
  for (char& c : pass_string)
    if (c == fromchar) c = tochar;
}

void padr(std::string& string, int pad_len) {
  if (pad_len > 0 && string.size() < static_cast<std::size_t>(pad_len))
    string.resize(static_cast<std::size_t>(pad_len), ' ');
}

int file(dosio::Platform& platform, std::string_view filename) {
  dosio::DirSearch search;
  return search.first(platform, filename, 0) ? 1 : 0;
}

// `err` comes in as a value, so the printing below cannot change the reason that is shown.
void pcbferr(std::string_view desc, int ferror_state, int err) {
  static const char kRule[] = "================================================================";
  std::printf("%s\n", kRule);
  std::printf("FILE ERROR IN GLEANER, Function = %.*s\n", static_cast<int>(desc.size()),
              desc.data());
  std::printf("Ferror = %d\n", ferror_state);
  // Flushed before standard error is written, so the lines keep their order when both streams go
  // to the same place.
  std::fflush(stdout);
  std::fprintf(stderr, ": %s\n", std::strerror(err));
  std::fflush(stderr);
  std::printf("%s\n", kRule);
  std::fflush(stdout);
}

void Console::progressf(const char* format, ...) const {
  // Returns before va_start, so no va_end is owed on this path.
  if (quiet_) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}

void Console::alwaysf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
}
