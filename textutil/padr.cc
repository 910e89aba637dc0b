/*
 * Lengthens short strings with blanks; a negative length changes nothing.
 */
#include "textutil/textutil.h"

void padr(std::string& string, int pad_len) {
  if (pad_len > 0 && string.size() < static_cast<std::size_t>(pad_len))
    string.resize(static_cast<std::size_t>(pad_len), ' ');
}
