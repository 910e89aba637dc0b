/*
 * Passes the command line to gleaner_main, whose result becomes the exit status.
 */
#include "gleaner/gleaner.h"

int main(int argc, char** argv) {
  return gleaner::gleaner_main(argc, argv);
}
