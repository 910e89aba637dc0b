#include "gleaner/gleaner.h"

int main(int argc, char** argv) {
  return gleaner_main(argc, argv);
}
