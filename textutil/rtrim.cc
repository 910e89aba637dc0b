#include "textutil/textutil.h"

std::string_view rtrim(std::string_view string) {
  std::size_t n = string.size();
  while (n > 0 && (string[n - 1] == ' ' || string[n - 1] == '\r' || string[n - 1] == '\n')) --n;
  return string.substr(0, n);
}

void rtrim(std::string& string) {
  string.resize(rtrim(std::string_view(string)).size());
}
