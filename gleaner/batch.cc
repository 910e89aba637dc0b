// Reading the .bag being tossed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gleaner/gleaner.h"
#include "msgbase/globals.h"

bool bag_eof = false;

void bag_ended() {
  bag_eof = true;
  in_line.clear();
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
