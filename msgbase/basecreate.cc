// Creating the two files of a new, empty base.
#include <cerrno>
#include <cstring>

#include "msgbase/base.h"

namespace msgbase {

namespace {

void creating_failed(const Console& console, std::string_view name) {
  console.alwaysf("ERROR CREATING FILE %.*s, press any key...\n", static_cast<int>(name.size()),
                  name.data());
  dosio::getkey();
}

int write_failed(Failure& failure, const char* desc) {
  failure.desc = desc;
  failure.ferror_state = 16;
  failure.err = errno;
  return -1;
}

// The header block of a new message file: highest, lowest, active and one
// more number, all 0, then text fields of 6, 50, 50 and 6 blanks.
void new_header(std::uint8_t* block) {
  std::memset(block, ' ', layout::kBlock);
  std::memset(block, 0, 16);
}

}  // namespace

int newpcbmsg(std::string_view filename, const Console& console, Failure& failure) {
  dosio::File newfile;
  if (!newfile.open(filename, "wb")) {
    creating_failed(console, filename);
    return 1;
  }
  std::uint8_t block[layout::kBlock];
  new_header(block);
  if (!newfile.write(block, sizeof block) || !newfile.close())
    return write_failed(failure, "NEWPCBMSG");
  return 0;
}

int newpcbndx(std::string_view filename, int numblocks, const Console& console, Failure& failure) {
  std::string ndx_fname(filename);
  ndx_fname += ".ndx";
  dosio::File newfile;
  if (!newfile.open(ndx_fname, "wb")) {
    creating_failed(console, ndx_fname);
    return 1;
  }
  // 1,024 entries of MBF 0 a block, written 4 blocks at a time: a new
  // index (4 blocks) in one write, for every new group of a feed.
  static const std::uint8_t kZeros[4 * 4096] = {};
  for (int left = numblocks; left > 0; left -= 4) {
    const std::size_t n = static_cast<std::size_t>(left < 4 ? left : 4) * 4096;
    if (!newfile.write(kZeros, n)) return write_failed(failure, "NEWPCBNDX");
  }
  if (!newfile.close()) return write_failed(failure, "NEWPCBNDX");
  return 0;
}

bool half_made(std::string_view filename) {
  dosio::File ndx;
  if (ndx.open(std::string(filename) + ".ndx", "rb") && ndx.size() != 0) return false;
  dosio::File msg;
  if (!msg.open(filename, "rb")) return false;
  const std::int64_t size = msg.size();
  if (size == 0) return true;
  std::uint8_t block[layout::kBlock], fresh[layout::kBlock];
  if (size != layout::kBlock || msg.read(block, sizeof block) != sizeof block) return false;
  new_header(fresh);
  return std::memcmp(block, fresh, sizeof block) == 0;
}

}  // namespace msgbase
