// Reading the .bag being tossed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gleaner/gleaner.h"
#include "msgbase/globals.h"

bool bag_eof = false;

bool next_piece(std::string_view& piece) {
  if (!input_file.read_text_line(kLinePiece, piece)) {
    bag_eof = true;
    in_line.clear();
    return false;
  }
  return true;
}

bool readline() {
  std::string_view piece;
  if (!next_piece(piece)) return false;
  in_line.assign(piece);
  return true;
}

void findrnews() {
  while (readline()) {
    if (dosio::break_requested()) interrupted();
    if (is_rnews(in_line)) return;
  }
}

void interrupted() {
  std::printf("Interrupted\n");
  std::fflush(stdout);
  std::exit(130);
}
