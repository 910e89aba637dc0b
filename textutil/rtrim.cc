/*
 * Trims in place, cutting to the length the view overload finds.
 */
#include "textutil/textutil.h"

void rtrim(std::string& string) {
  string.resize(rtrim(std::string_view(string)).size());
}
