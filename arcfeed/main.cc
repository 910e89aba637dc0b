// ARCFEED: feeds archives of news batches to the tosser one at a time.
#include "arcfeed/feeder.h"

int main(int argc, char** argv) {
  return arcfeed::run(argc, argv);
}
