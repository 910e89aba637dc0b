// Any "Date: " line: convdate must not crash, and it either reads nothing
// or a well-formed mm-dd-yy and hh:mm (or no time).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "gleaner/convdate.h"

namespace {

bool digit(char c) {
  return c >= '0' && c <= '9';
}

bool good_date(const std::string& d) {
  if (d.size() != 8 || d[2] != '-' || d[5] != '-') return false;
  for (int i : {0, 1, 3, 4, 6, 7})
    if (!digit(d[i])) return false;
  const int month = (d[0] - '0') * 10 + (d[1] - '0');
  return month >= 1 && month <= 12;
}

bool good_time(const std::string& t) {
  return t.size() == 5 && digit(t[0]) && digit(t[1]) && t[2] == ':' && digit(t[3]) && digit(t[4]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As procmsg hands it over: a piece of at most 298 characters, cut at a
  // NUL, trailing blanks trimmed, beginning with the keyword.
  std::string line = "Date: ";
  for (std::size_t i = 0; i < size && line.size() < 298; ++i) {
    if (data[i] == 0) break;
    line += static_cast<char>(data[i]);
  }
  while (line.size() > 6 && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  const auto d = gleaner::convdate(line);
  if (d && (!good_date(d->date) || (!d->time.empty() && !good_time(d->time)))) std::abort();
  return 0;
}
