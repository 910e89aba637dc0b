/*
 * Reduces the first step of a directory search to 1 or 0.
 */
#include "textutil/textutil.h"

int file(std::string_view filename) {
  dosio::DirSearch search;
  return search.first(filename, 0) ? 1 : 0;
}
