#include "history/files.h"

#include <cerrno>
#include <cstring>

namespace history {

bool file_exists(dosio::Disk& disk, const std::string& path) {
  dosio::EntryInfo e;
  return disk.info(path, e, false) && e.type != dosio::EntryType::kMissing;
}

bool is_regular_file(dosio::Disk& disk, const std::string& path) {
  dosio::EntryInfo e;
  return disk.info(path, e, true) && e.type == dosio::EntryType::kFile;
}

std::string rename_new(dosio::Disk& disk, const std::string& from, const std::string& to) {
  // The tosser holds the root's lock, so nothing else names a file there
  // between the look and the rename.
  if (file_exists(disk, to)) return "cannot set " + from + " aside: " + to + " exists";
  if (!disk.rename(from, to))
    return "cannot set " + from + " aside as " + to + ": " + std::strerror(errno);
  return "";
}

std::string sync_dir(dosio::Disk& disk, const std::string& dir) {
  if (!disk.sync_dir(dir) && errno != EINVAL)
    return "cannot flush " + dir + ": " + std::strerror(errno);
  return "";
}

}  // namespace history
