/*
 * Reads a four-byte stored number from a file, leaving dec_value unchanged when no byte is left.
 */
#include <cstdio>

#include "msgbase/mbf.h"

void getbsrl(dosio::File& infile, std::int32_t& dec_value) {
  const int first = infile.getc();
  if (first == EOF) {
    std::printf("ERROR IN GETBSRL\n");
    return;
  }
  std::uint8_t b[3];
  for (auto& x : b) {
    const int c = infile.getc();
    // A missing last byte becomes 255, power 126, which myexp turns into 0.
    x = c == EOF ? 255 : static_cast<std::uint8_t>(c);
  }
  std::uint32_t value = 0;
  bstodec(static_cast<std::uint8_t>(first), b[0], b[1], b[2], value);
  dec_value = static_cast<std::int32_t>(value);
}
