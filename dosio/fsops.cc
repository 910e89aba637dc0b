// The file-system operations, on the Disk.
#include "dosio/fsops.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

namespace dosio {
namespace {

// A view need not end in a NUL or own its bytes, so each path is copied into a string that lasts
// for the call.
std::string str(std::string_view s) {
  return std::string(s);
}

// Turns the Disk's true or false into the 0 or -1 of a system call. It leaves errno alone, so the
// reason the Disk gave still reaches the caller.
int rc(bool ok) {
  return ok ? 0 : -1;
}

}  // namespace

bool file_info(Disk& disk, std::string_view path, FileInfo& info, bool follow) {
  return disk.info(str(path), info, follow);
}

// The object keeps a pointer to the Disk and uses it again in the destructor, so the Disk must
// outlive it. Until the first open that pointer is null, and locking, info and reading need an
// open file.
bool ReadOnlyFile::open(Disk& disk, std::string_view path, bool directory) {
  // An object may be opened again: the descriptor it held, and any lock on it, goes first.
  close();
  disk_ = &disk;
  fd_ = disk.open(str(path), directory ? OpenMode::kDirectoryNoFollow : OpenMode::kRead);
  return fd_ >= 0;
}

bool ReadOnlyFile::try_lock() {
  return disk_->lock(fd_, true);
}

bool ReadOnlyFile::info(FileInfo& out) const {
  return disk_->info(fd_, out);
}

std::int64_t ReadOnlyFile::read_at(std::uint64_t offset, void* buf, std::size_t n) {
  const std::size_t got = disk_->read_at(fd_, buf, n, static_cast<std::int64_t>(offset));
  if (got < n && errno != EIO) return got > 0 ? static_cast<std::int64_t>(got) : -1;
  return static_cast<std::int64_t>(got);
}

void ReadOnlyFile::close() {
  if (fd_ >= 0) disk_->close(fd_);
  fd_ = -1;
}

bool WriteOnlyFile::create(Disk& disk, std::string_view path) {
  close();
  disk_ = &disk;
  // Writes go to explicit offsets, so a reused object has to start again at 0.
  at_ = 0;
  fd_ = disk.open(str(path), OpenMode::kCreateNoFollow);
  return fd_ >= 0;
}

bool WriteOnlyFile::write(const void* buf, std::size_t n) {
  // The offset moves only after a full write. Writes of 10 and then 5 bytes go to offsets 0 and 10
  // and leave at_ at 15; had the second failed, at_ would still be 10.
  if (!disk_->write_at(fd_, buf, n, at_)) return false;
  at_ += static_cast<std::int64_t>(n);
  return true;
}

bool WriteOnlyFile::sync() {
  return disk_->sync(fd_);
}

// Closing twice is harmless and the second call gives true. The descriptor is forgotten even when
// closing fails, so it is never closed again. The destructor drops the result: call this directly
// to learn of an error.
bool WriteOnlyFile::close() {
  if (fd_ < 0) return true;
  const bool ok = disk_->close(fd_);
  fd_ = -1;
  return ok;
}

int create_directory(Disk& disk, std::string_view path) {
  return rc(disk.make_dir(str(path)));
}

int remove_directory(Disk& disk, std::string_view path) {
  return rc(disk.remove_dir(str(path)));
}

int remove_entry(Disk& disk, std::string_view path) {
  return rc(disk.remove(str(path)));
}

int rename_entry(Disk& disk, std::string_view from, std::string_view to) {
  return rc(disk.rename(str(from), str(to)));
}

int sync_directory(Disk& disk, std::string_view path) {
  return rc(disk.sync_dir(str(path)));
}

int rename_no_replace(Disk& disk, std::string_view from, std::string_view to) {
  return rc(disk.rename_new(str(from), str(to)));
}

int remove_tree(Disk& disk, std::string_view path) {
  const std::string p = str(path);
  FileInfo info;
  // Not following links matters here: a link to a directory is removed as an entry, and what it
  // points to is left alone.
  if (!disk.info(p, info, false)) return -1;
  if (info.type == FileType::kMissing) return 0;
  if (info.type != FileType::kDirectory) return remove_entry(disk, p);
  std::vector<std::string> names;
  if (!list_directory(disk, p, names)) return -1;
  // One failure does not stop the loop, so as much as possible is removed. The directory itself is
  // then left, since it still has entries.
  int result = 0;
  for (const std::string& name : names)
    if (remove_tree(disk, p + "/" + name) != 0) result = -1;
  if (result != 0) return result;
  return remove_directory(disk, p);
}

int set_mtime(Disk& disk, std::string_view path, std::int64_t seconds) {
  return rc(disk.set_mtime(str(path), seconds));
}

bool make_temp_directory(Disk& disk, std::string& templ) {
  return disk.make_temp_dir(templ);
}

bool list_directory(Disk& disk, std::string_view path, std::vector<std::string>& names) {
  if (!disk.list(str(path), names)) return false;
  std::sort(names.begin(), names.end());
  return true;
}

bool free_space(Disk& disk, std::string_view path, std::uint64_t& bytes) {
  return disk.free_space(str(path), bytes);
}

bool may_write(Disk& disk, std::string_view path) {
  return disk.may_write(str(path));
}

void ignore_file_size_signal() {
  std::signal(SIGXFSZ, SIG_IGN);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dosio
