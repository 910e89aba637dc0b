/*
 * Fills a new index file with zeroed blocks; a failed write or close ends the program through
 * pcbfatal.
 */
#include <cstdio>

#include "msgbase/globals.h"
#include "msgbase/msgbase.h"

void newpcbndx(std::string_view filename, int numblocks) {
  std::string ndx_fname(filename);
  ndx_fname += ".ndx";
  dosio::File newfile;
  if (!newfile.open(ndx_fname, "wb")) {
    std::printf("ERROR CREATING FILE %s, press any key...\n", ndx_fname.c_str());
    dosio::getkey();
    return;
  }
  static const std::uint8_t kZeros[4096] = {};  // 1,024 entries of MBF 0
  // A numblocks of 4 makes 16,384 bytes, 4,096 entries; 0 or less writes none.
  for (int i = 0; i < numblocks; ++i)
    if (!newfile.write(kZeros, sizeof kZeros)) pcbfatal("NEWPCBNDX", 16);
  if (!newfile.close()) pcbfatal("NEWPCBNDX", 16);
}
