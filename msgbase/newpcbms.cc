#include <cstdio>
#include <cstring>

#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/msgbase.h"

int newpcbmsg(std::string_view filename) {
  base_forget(filename);  // a base made anew is not the one that may still be open
  dosio::File newfile;
  if (!newfile.open(filename, "wb")) {
    std::printf("ERROR CREATING FILE %.*s, press any key...\n", static_cast<int>(filename.size()),
                filename.data());
    dosio::getkey();
    return 1;
  }
  // Header block: highest, lowest, active and one more number, all 0, then
  // text fields of 6, 50, 50 and 6 blanks.
  std::uint8_t block[128];
  std::memset(block, ' ', sizeof block);
  for (int i = 0; i < 4; ++i) std::memcpy(block + 4 * i, bsrl_zero, 4);
  if (!newfile.write(block, sizeof block) || !newfile.close()) pcbfatal("NEWPCBMSG", 16);
  return 0;
}
