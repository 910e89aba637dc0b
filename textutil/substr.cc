/*
 * Returns a view into the caller's text, not a copy, so that text must outlive the result.
 */
#include "textutil/textutil.h"

std::string_view substr(std::string_view pass_string, int start, int len) {
  if (len <= 0 || start < 0 || static_cast<std::size_t>(start) >= pass_string.size()) return {};
  std::string_view rest = pass_string.substr(static_cast<std::size_t>(start));
  rest = rest.substr(0, rest.find('\0'));
  return rest.substr(0, static_cast<std::size_t>(len));
}
