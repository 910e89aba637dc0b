/*
 * Swaps characters in place; a NUL `fromchar` leaves the string alone.
 */
#include "textutil/textutil.h"

void replchr(std::string& pass_string, char fromchar, char tochar) {
  if (fromchar == '\0') return;
  for (char& c : pass_string)
    if (c == fromchar) c = tochar;
}
