// MappedFile on POSIX: mmap of a shared mapping over blocks written with
// zeros before the mapping grows over them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dosio/dosio.h"
#include "dosio/posix_io.h"

namespace dosio {

MappedFile::~MappedFile() {
  close();
}

void MappedFile::close() {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(mapped_));
  map_ = nullptr;
  size_ = mapped_ = 0;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool MappedFile::map(std::int64_t size) {
  if (map_ != nullptr) ::munmap(map_, static_cast<std::size_t>(mapped_));
  map_ = nullptr;
  size_ = size;
  mapped_ = map_limit_ > 0 ? std::min(size, map_limit_) : size;
  if (mapped_ == 0) return true;
  const int prot = writable_ ? PROT_READ | PROT_WRITE : PROT_READ;
  void* p = ::mmap(nullptr, static_cast<std::size_t>(mapped_), prot, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    size_ = mapped_ = 0;
    return false;
  }
  map_ = static_cast<std::uint8_t*>(p);
  return true;
}

bool MappedFile::open_with(const std::string& path, int flags, std::int64_t map_limit) {
  close();
  map_limit_ = map_limit;
  fd_ = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd_ < 0) return false;
  writable_ = (flags & O_ACCMODE) == O_RDWR;
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !map(static_cast<std::int64_t>(st.st_size))) {
    const int err = errno;
    close();
    errno = err;
    return false;
  }
  return true;
}

bool MappedFile::open(const std::string& path, bool create, std::int64_t map_limit) {
  return open_with(path, O_RDWR | (create ? O_CREAT : 0), map_limit);
}

bool MappedFile::open_read_only(const std::string& path) {
  return open_with(path, O_RDONLY, 0);
}

bool MappedFile::resize(std::int64_t size) {
  if (fd_ < 0 || !writable_) {
    errno = EBADF;
    return false;
  }
  if (size > size_) {
    if (detail::injected_failure()) return false;
    // Zeros written, not just room reserved: a full disk shows here and not
    // as SIGBUS on a store into the new pages, and a store into a page whose
    // blocks are written costs a tenth of one into reserved (unwritten) or
    // missing blocks.
    static const char kZeros[65536] = {};
    for (std::int64_t at = size_; at < size; at += static_cast<std::int64_t>(sizeof kZeros)) {
      const auto n = static_cast<std::size_t>(std::min<std::int64_t>(sizeof kZeros, size - at));
      if (!detail::pwrite_full(fd_, kZeros, n, at)) {
        const int err = errno;
        if (::ftruncate(fd_, size_) != 0) {  // whatever it managed to add goes again
        }
        errno = err;
        return false;
      }
    }
  } else if (size < size_ && ::ftruncate(fd_, size) != 0) {
    return false;
  }
  const std::int64_t old = size_;
  if (!map(size)) {
    const int err = errno;
    if (::ftruncate(fd_, old) == 0) map(old);
    errno = err;
    return false;
  }
  return true;
}

void MappedFile::release(std::int64_t offset, std::int64_t n) {
  if (map_ == nullptr) return;
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::int64_t from = offset / page * page;
  const std::int64_t to = std::min(mapped_, offset + n);
  if (to > from) ::madvise(map_ + from, static_cast<std::size_t>(to - from), MADV_DONTNEED);
}

bool MappedFile::try_lock(bool exclusive) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  return ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
}

bool MappedFile::read_at(std::int64_t offset, void* buf, std::size_t n) const {
  return detail::pread_full(fd_, buf, n, offset) == n;
}

bool MappedFile::write_at(std::int64_t offset, const void* buf, std::size_t n) {
  if (detail::injected_failure()) return false;
  return detail::pwrite_full(fd_, buf, n, offset);
}

bool MappedFile::sync() {
  if (map_ != nullptr && ::msync(map_, static_cast<std::size_t>(mapped_), MS_SYNC) != 0)
    return false;
  return fd_ < 0 || ::fdatasync(fd_) == 0;
}

}  // namespace dosio
