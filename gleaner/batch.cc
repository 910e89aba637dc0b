// Reading the .bag being tossed.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gleaner/gleaner.h"
#include "msgbase/globals.h"

bool bag_eof = false;

bool readline() {
  const std::string_view piece = input_file.read_line(kLinePiece);
  if (piece.empty()) {
    bag_eof = true;
    in_line.clear();
    return false;
  }
  in_line.assign(piece.substr(0, piece.find('\0')));  // the text ends at a NUL
  return true;
}

bool is_rnews(std::string_view line) {
  return line.starts_with("#! rnews");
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
