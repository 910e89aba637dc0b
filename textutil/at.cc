/*
 * Finds the first match and gives its position as int.
 */
#include "textutil/textutil.h"

int at(std::string_view search_for, std::string_view search_in) {
  const std::size_t pos = search_in.find(search_for);
  return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}
