// UPLINK: news from an NNTP provider into the bag directory.
#include "uplink/cli.h"

int main(int argc, char** argv) {
  return uplink::run(argc, argv);
}
