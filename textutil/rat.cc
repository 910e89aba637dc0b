#include "textutil/textutil.h"

int rat(std::string_view search_for, std::string_view search_in) {
  // rfind gives the last start position, overlapping matches included.
  if (search_for.empty()) return -1;
  const std::size_t pos = search_in.rfind(search_for);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}
