// The Disk on POSIX.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "dosio/disk.h"

namespace dosio {
namespace {

// File systems on which syncfs() writes every dirty page and the disk's
// cache: one call then serves for all the files a run wrote. Elsewhere
// (a user-space or network file system) it may reach nothing, and the
// files are synced one by one.
bool syncfs_reaches_disk(int fd) {
  struct statfs fs;
  // A failed query counts as no, so sync_all() then refuses.
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:  // nothing to reach: its files do not outlive a power cut
      return true;
    default:
      return false;
  }
}

void fill(const struct stat& st, FileStat& out) {
  out.size = static_cast<std::int64_t>(st.st_size);
  // The seconds are widened to 64 bits before they are scaled, so the product does not overflow
  // where time_t is narrower.
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  out.links = static_cast<std::uint64_t>(st.st_nlink);
  out.device = static_cast<std::uint64_t>(st.st_dev);
  out.inode = static_cast<std::uint64_t>(st.st_ino);
}

class PosixDisk final : public Disk {
 public:
  int open(const std::string& host, OpenMode mode) override {
    int flags = O_CLOEXEC;
    switch (mode) {
      case OpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case OpenMode::kReadWrite:
        flags |= O_RDWR;
        break;
      case OpenMode::kCreate:
        flags |= O_RDWR | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kCreateNoFollow:
        flags |= O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW;
        break;
      case OpenMode::kAppend:
        // O_APPEND puts each write at the end of the file as it then is, wherever the file
        // position stands; read access lets the same descriptor be read as well.
        flags |= O_RDWR | O_CREAT | O_APPEND;
        break;
      case OpenMode::kDirectory:
        flags |= O_RDONLY | O_DIRECTORY;
        break;
      case OpenMode::kDirectoryNoFollow:
        flags |= O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
        break;
    }
    int fd;
    do {
      // An empty path means the current directory. The 0666 matters only when a file is made, and
      // the umask narrows it. A signal that interrupts the open leads to another try, not to a
      // failure.
      fd = ::open(host.empty() ? "." : host.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd;
  }

  int open_temp() override {
    std::FILE* f = std::tmpfile();
    if (f == nullptr) return -1;
    // The file has no name any more and lives as long as a descriptor refers to it. The duplicate
    // keeps it alive when fclose() takes the stream and its own descriptor away.
    const int fd = ::dup(::fileno(f));
    std::fclose(f);
    return fd;
  }

  bool close(int fd) override { return ::close(fd) == 0; }

  // Repeats pread() until n bytes are in or nothing more comes; the descriptor's own position does
  // not move. Asking for 100 bytes at offset 50 of a 120-byte file reads 70, then 0 at offset 120,
  // and returns 70 with errno EIO.
  std::size_t read_at(int fd, void* buf, std::size_t n, std::int64_t offset) override {
    std::size_t got = 0;
    auto* p = static_cast<char*>(buf);
    while (got < n) {
      const ssize_t r =
          ::pread(fd, p + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        if (r == 0) errno = EIO;  // past the end: the file is shorter
        break;
      }
      got += static_cast<std::size_t>(r);
    }
    return got;
  }

  // A short write is not a failure: the pointer, the count and the offset move on by what was
  // stored and the rest is tried again. On false, an earlier part may already be in the file. With
  // n at 0 it succeeds without a system call.
  bool write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;  // a write that stores nothing: the disk is full
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
      offset += w;
    }
    return true;
  }

  bool write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) override {
    // pwritev takes at most IOV_MAX pieces and may stop short: what is left
    // goes on in further calls.
    std::vector<iovec> left(pieces.begin(), pieces.end());
    // Index of the first piece not yet wholly written. The pieces are worked on in a copy because
    // a short write changes their start and length, and the caller's are const.
    std::size_t first = 0;
    while (first < left.size()) {
      const int count = static_cast<int>(std::min<std::size_t>(left.size() - first, IOV_MAX));
      const ssize_t w = ::pwritev(fd, left.data() + first, count, static_cast<off_t>(offset));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return false;
      }
      offset += w;
      // Spends the bytes written on the pieces in order. With pieces of 10, 20 and 5 bytes and 15
      // written, the first is passed and 5 bytes remain, so the second now starts 5 bytes in with
      // 15 left, and the next call goes 15 bytes further into the file.
      auto done = static_cast<std::size_t>(w);
      while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
      if (first < left.size()) {
        left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
        left[first].iov_len -= done;
      }
    }
    return true;
  }

  // Takes no offset, since the kernel finds the end for a descriptor opened with kAppend; on any
  // other it would write at the current position. A failure midway leaves the part already stored.
  bool append(int fd, const void* buf, std::size_t n) override {
    const auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  bool truncate(int fd, std::int64_t size) override {
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  }

  bool stat(int fd, FileStat& out) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    fill(st, out);
    return true;
  }

  bool lock(int fd, bool exclusive) override {
    // The lock belongs to the open file, not to the process: a second open() of the same file,
    // even in this program, conflicts with it.
    return ::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
  }

  // fdatasync() leaves out changes such as the times, but includes a new file size, without which
  // appended data could not be read back.
  bool sync(int fd) override { return ::fdatasync(fd) == 0; }

  bool sync_all(int fd) override {
    if (!syncfs_reaches_disk(fd)) {
      errno = ENOTSUP;
      return false;
    }
    return ::syncfs(fd) == 0;
  }

  bool info(int fd, EntryInfo& e) override {
    struct stat st;
    if (::fstat(fd, &st) != 0) return false;
    fill_entry(st, e);
    return true;
  }

  // With `follow`, a link to nothing is reported as kMissing; without it, the link itself is
  // described as kLink.
  bool info(const std::string& host, EntryInfo& e, bool follow) override {
    struct stat st;
    const char* p = host.empty() ? "." : host.c_str();
    if ((follow ? ::stat(p, &st) : ::lstat(p, &st)) != 0) {
      // Clears what a reused entry held before. ENOTDIR comes up when a file stands where a
      // directory is needed, as in "a/b" with "a" a file. Other errors, such as EACCES, give
      // false, because they leave open whether the entry exists.
      e = EntryInfo{};
      return errno == ENOENT || errno == ENOTDIR;  // a missing entry is an answer
    }
    fill_entry(st, e);
    return true;
  }

  // Shared by both forms of info(). kLink can come only from lstat(), as stat() and fstat()
  // describe what a link leads to.
  static void fill_entry(const struct stat& st, EntryInfo& e) {
    if (S_ISREG(st.st_mode))
      e.type = EntryType::kFile;
    else if (S_ISDIR(st.st_mode))
      e.type = EntryType::kDirectory;
    else if (S_ISLNK(st.st_mode))
      e.type = EntryType::kLink;
    else
      e.type = EntryType::kOther;
    // Only a regular file has a size here; directories, links and the rest report 0.
    e.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
    e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    e.device = static_cast<std::uint64_t>(st.st_dev);
    e.inode = static_cast<std::uint64_t>(st.st_ino);
    e.links = static_cast<std::uint64_t>(st.st_nlink);
    // Looks at the owner's permission bit alone, not at whether this process may write.
    e.writable = (st.st_mode & S_IWUSR) != 0;
  }

  bool list(const std::string& dir, std::vector<std::string>& names) override {
    names.clear();
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) return false;
    // readdir() returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it first is what tells the two apart below.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    // Kept aside because closedir() may change errno. After an error `names` holds what was read
    // up to then.
    const int err = errno;
    ::closedir(d);
    errno = err;
    return err == 0;
  }

  bool make_dir(const std::string& host) override { return ::mkdir(host.c_str(), 0777) == 0; }
  // mkdtemp() writes the chosen letters over the template in place, so `templ` holds the new
  // directory's name afterwards.
  bool make_temp_dir(std::string& templ) override { return ::mkdtemp(templ.data()) != nullptr; }
  bool remove(const std::string& host) override { return ::unlink(host.c_str()) == 0; }
  bool remove_dir(const std::string& host) override { return ::rmdir(host.c_str()) == 0; }
  bool rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) == 0;
  }
  bool rename_new(const std::string& from, const std::string& to) override {
    // The kernel checks for `to` and renames in one step, so no other process can make `to` in
    // between.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    // Only these two mean that the flag or the call is not supported. Others, EEXIST among them,
    // are the answer itself. link() also refuses an existing `to`, so the second way replaces
    // nothing either.
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the flag: a second link, then the old name goes.
    return ::link(from.c_str(), to.c_str()) == 0 && ::unlink(from.c_str()) == 0;
  }
  bool set_mtime(const std::string& host, std::int64_t seconds) override {
    const timespec times[2] = {{static_cast<time_t>(seconds), 0},
                               {static_cast<time_t>(seconds), 0}};
    // For a symbolic link the times of the link itself are set, not those of its target.
    return ::utimensat(AT_FDCWD, host.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
  }
  bool free_space(const std::string& host, std::uint64_t& bytes) override {
    struct statvfs vfs;
    if (::statvfs(host.c_str(), &vfs) != 0) return false;
    // f_bavail leaves out the blocks reserved for the superuser and counts in units of f_frsize:
    // 1000 blocks of 4096 bytes give 4096000.
    bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    return true;
  }
  bool may_write(const std::string& host) override {
    // Making an entry needs search permission on the directory as well as write permission.
    return ::access(host.c_str(), W_OK | X_OK) == 0;
  }

  bool sync_dir(const std::string& host) override {
    const int fd = open(host, OpenMode::kDirectory);
    if (fd < 0) return false;
    // Some file systems cannot flush a directory (EINVAL): nothing to wait for there.
    const bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    // close() may change errno, so the outcome of fsync() is put back after it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return ok;
  }
};

}  // namespace

Disk& posix_disk() {
  static PosixDisk disk;  // no state: one serves the whole program
  return disk;
}

}  // namespace dosio
