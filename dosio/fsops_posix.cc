// POSIX back end of the file-system operations.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "dosio/fsops.h"

#include "dosio/dosio.h"

namespace dosio {
namespace {

// The one write shim of the platform layer (dosio::testing::fail_nth_write).
using detail::injected_failure;

FileInfo to_info(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kFile;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kLink;
  } else {
    info.type = FileType::kOther;
  }
  info.size = static_cast<std::uint64_t>(st.st_size);
  // Widened before the multiplication, so that a narrower time_t cannot overflow: 2 s and 5 ns
  // give 2000000005.
  info.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.links = static_cast<std::uint64_t>(st.st_nlink);
  return info;
}

std::string str(std::string_view s) {
  return std::string(s);
}

}  // namespace

bool file_info(std::string_view path, FileInfo& info, bool follow) {
  struct stat st;
  // For a link whose target is gone, stat fails with ENOENT and the path counts as missing, while
  // lstat reports the link itself.
  const int rc = follow ? ::stat(str(path).c_str(), &st) : ::lstat(str(path).c_str(), &st);
  if (rc != 0) {
    // Only ENOENT means missing. Other errors, such as ENOTDIR when a parent is a plain file, are
    // failures, and info is left untouched.
    if (errno != ENOENT) return false;
    info = FileInfo{};
    return true;
  }
  info = to_info(st);
  return true;
}

bool ReadOnlyFile::open(std::string_view path, bool directory) {
  close();
  // O_CLOEXEC keeps the descriptor out of programs started by exec, where an inherited copy would
  // hold the flock lock after this object closes. O_NOFOLLOW is set for directories only, so a
  // plain file may be reached through a link.
  const int flags = O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY | O_NOFOLLOW : 0);
  fd_ = ::open(str(path).c_str(), flags);
  return fd_ >= 0;
}

bool ReadOnlyFile::try_lock() {
  return ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
}

bool ReadOnlyFile::info(FileInfo& out) const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  out = to_info(st);
  return true;
}

std::int64_t ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
  // Only a read interrupted by a signal is repeated. A short count is returned as it is, so a
  // caller that needs all n bytes must check.
  for (;;) {
    const ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (got >= 0 || errno != EINTR) return got;
  }
}

void ReadOnlyFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool WriteOnlyFile::create(std::string_view path) {
  close();
  // Tested before the open, since O_TRUNC would already have emptied an existing file.
  if (injected_failure()) return false;
  fd_ = ::open(str(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  return fd_ >= 0;
}

bool WriteOnlyFile::write(const void* buf, std::size_t n) {
  if (injected_failure()) return false;
  const char* p = static_cast<const char*>(buf);
  // write may take only part of the data, so the loop goes on with the rest: if 10 bytes are asked
  // for and 4 taken, p moves by 4 and 6 remain. On a failure, what was already taken stays in the
  // file.
  while (n > 0) {
    const ssize_t put = ::write(fd_, p, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

bool WriteOnlyFile::sync() {
  return ::fsync(fd_) == 0;
}

bool WriteOnlyFile::close() {
  if (fd_ < 0) return true;
  // Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
  // belong to another file.
  const bool ok = ::close(fd_) == 0;
  fd_ = -1;
  return ok;
}

int create_directory(std::string_view path) {
  if (injected_failure()) return -1;
  return ::mkdir(str(path).c_str(), 0777);
}

int remove_directory(std::string_view path) {
  if (injected_failure()) return -1;
  return ::rmdir(str(path).c_str());
}

int remove_entry(std::string_view path) {
  if (injected_failure()) return -1;
  return ::unlink(str(path).c_str());
}

int rename_entry(std::string_view from, std::string_view to) {
  if (injected_failure()) return -1;
  return ::rename(str(from).c_str(), str(to).c_str());
}

int sync_directory(std::string_view path) {
  const int fd = ::open(str(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  // Some file systems cannot flush a directory (EINVAL): nothing to wait for there.
  const int rc = ::fsync(fd) == 0 || errno == EINVAL ? 0 : -1;
  // close may overwrite errno, so the value left by fsync is kept across it.
  const int err = errno;
  ::close(fd);
  errno = err;
  return rc;
}

int rename_no_replace(std::string_view from, std::string_view to) {
  if (injected_failure()) return -1;
  const std::string f = str(from), t = str(to);
  if (::renameat2(AT_FDCWD, f.c_str(), AT_FDCWD, t.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL and ENOSYS mean that the flag or the call is not supported. Anything else, EEXIST among
  // them, is the final answer.
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // A file system without the flag: a second link, then the old name goes.
  if (::link(f.c_str(), t.c_str()) != 0) return -1;
  // link fails with EEXIST when the new name is taken, so this way replaces nothing either. It is
  // not one step, though: for a moment both names exist, and they both remain if the unlink fails.
  return ::unlink(f.c_str());
}

int remove_tree(std::string_view path) {
  const std::string p = str(path);
  struct stat st;
  // lstat shows a link as a link, so the recursion never goes through one. A path already gone
  // counts as removed.
  if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return remove_entry(p);
  std::vector<std::string> names;
  if (!list_directory(p, names)) return -1;
  int rc = 0;
  for (const std::string& name : names)
    if (remove_tree(p + "/" + name) != 0) rc = -1;
  // With an entry left below, rmdir could only fail, so the directory is not tried.
  if (rc != 0) return rc;
  return remove_directory(p);
}

int set_mtime(std::string_view path, std::int64_t seconds) {
  if (injected_failure()) return -1;
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  // With AT_SYMLINK_NOFOLLOW a link gets the time itself, not its target.
  return ::utimensat(AT_FDCWD, str(path).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool make_temp_directory(std::string& templ) {
  if (injected_failure()) return false;
  // mkdtemp writes the chosen name over the template in place; the length stays the same, so the
  // string remains valid.
  return ::mkdtemp(templ.data()) != nullptr;
}

bool list_directory(std::string_view path, std::vector<std::string>& names) {
  names.clear();
  DIR* d = ::opendir(str(path).c_str());
  if (d == nullptr) return false;
  // readdir returns null both at the end and on an error. Only errno tells them apart, so it is
  // cleared first and read before closedir can change it. After an error, names holds what was
  // read so far.
  errno = 0;
  while (const dirent* de = ::readdir(d)) {
    const std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  std::sort(names.begin(), names.end());
  errno = err;
  return err == 0;
}

bool free_space(std::string_view path, std::uint64_t& bytes) {
  struct statvfs vfs;
  if (::statvfs(str(path).c_str(), &vfs) != 0) return false;
  // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 give 4096000. The cast makes the
  // product 64 bits wide.
  bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  return true;
}

bool may_write(std::string_view path) {
  // Making or removing an entry in a directory takes search permission as well as write
  // permission, hence both bits.
  return ::access(str(path).c_str(), W_OK | X_OK) == 0;
}

void ignore_file_size_signal() {
  // This holds for the whole process, and an ignored signal stays ignored in programs started by
  // exec.
  std::signal(SIGXFSZ, SIG_IGN);
}

std::int64_t now_seconds() {
  // The fraction is cut off, so 12.9 s gives 12. The system clock can be set back, so a later call
  // may return less.
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dosio
