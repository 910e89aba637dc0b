#include "history/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace history {

bool file_exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::int64_t file_size(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

std::string rename_new(const std::string& from, const std::string& to) {
  // The tosser holds the root's lock, so nothing else names a file there
  // between the look and the rename.
  if (file_exists(to)) return "cannot set " + from + " aside: " + to + " exists";
  if (std::rename(from.c_str(), to.c_str()) != 0) {
    return "cannot set " + from + " aside as " + to + ": " + std::strerror(errno);
  }
  return "";
}

std::string sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + dir + ": " + std::strerror(errno);
  std::string err;
  if (::fsync(fd) != 0 && errno != EINVAL)
    err = "cannot flush " + dir + ": " + std::strerror(errno);
  ::close(fd);
  return err;
}

}  // namespace history
