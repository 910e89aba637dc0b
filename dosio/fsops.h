// The platform layer's file-system operations beyond the DOS services:
// what ARCFEED needs to take an archive from a queue and place its entries
// all or nothing, and what UPLINK needs to deliver bags whole (locks,
// renames that never replace, trees removed whole, free space, syncs).
// Paths are host paths, used as given; every call goes through a Disk, so
// that a test disk can make any of them fail, or end the process before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dosio/disk.h"

namespace dosio {

using FileType = EntryType;
using FileInfo = EntryInfo;

// What `path` names, without following a final symbolic link unless
// `follow`. False (errno set) when it cannot be examined; a missing path
// gives true and kMissing.
bool file_info(Disk& disk, std::string_view path, FileInfo& info, bool follow = false);

// A file or directory held open for reading, with an advisory lock that
// lasts until it is closed.
class ReadOnlyFile {
 public:
  ReadOnlyFile() = default;
  ~ReadOnlyFile() { close(); }
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // Opens a file (or, with `directory`, a directory that is no symbolic
  // link). False with errno set.
  bool open(Disk& disk, std::string_view path, bool directory = false);
  bool is_open() const { return fd_ >= 0; }
  Disk& disk() const { return *disk_; }
  // Takes the exclusive lock without waiting. False with errno EWOULDBLOCK
  // when another holder has it.
  bool try_lock();
  // What the open file is now (it may have been renamed or removed since).
  bool info(FileInfo& out) const;
  // Reads up to n bytes at `offset`; -1 on error (errno set), 0 at the end.
  std::int64_t read_at(std::uint64_t offset, void* buf, std::size_t n);
  void close();

 private:
  Disk* disk_ = nullptr;
  int fd_ = -1;
};

// A new file written from the start; it never follows a symbolic link.
class WriteOnlyFile {
 public:
  WriteOnlyFile() = default;
  ~WriteOnlyFile() { close(); }
  WriteOnlyFile(const WriteOnlyFile&) = delete;
  WriteOnlyFile& operator=(const WriteOnlyFile&) = delete;

  // Creates `path` (or empties it). False with errno set.
  bool create(Disk& disk, std::string_view path);
  // Writes all n bytes or fails (errno set; EFBIG past the file size limit).
  bool write(const void* buf, std::size_t n);
  // Makes the file's data durable (power cuts), before it is renamed into
  // place. False with errno set.
  bool sync();
  bool close();  // false when closing reported an error

 private:
  Disk* disk_ = nullptr;
  int fd_ = -1;
  std::int64_t at_ = 0;
};

// 0 on success, -1 with errno set, as the system calls they stand for.
int create_directory(Disk& disk, std::string_view path);  // mode 0777 less the umask
int remove_directory(Disk& disk, std::string_view path);  // an empty one
int remove_entry(Disk& disk, std::string_view path);      // a file or link
int rename_entry(Disk& disk, std::string_view from, std::string_view to);
// Renames only when `to` does not exist yet (EEXIST otherwise).
int rename_no_replace(Disk& disk, std::string_view from, std::string_view to);
// Makes a directory's entries durable (power cuts), after a rename into it.
int sync_directory(Disk& disk, std::string_view path);
// Removes `path` and everything below it, following no link. 0 when all is gone.
int remove_tree(Disk& disk, std::string_view path);
// Sets the modification (and access) time of `path`, seconds since 1970.
int set_mtime(Disk& disk, std::string_view path, std::int64_t seconds);

// Creates a new directory from a template ending in "XXXXXX", replacing
// those characters. False with errno set.
bool make_temp_directory(Disk& disk, std::string& templ);

// The names in a directory ("." and ".." left out), in byte order. False with errno set.
bool list_directory(Disk& disk, std::string_view path, std::vector<std::string>& names);

// Bytes an unprivileged user may still write on the file system of `path`.
bool free_space(Disk& disk, std::string_view path, std::uint64_t& bytes);

// True when this process may write into the directory `path` (errno set
// otherwise: EACCES, EROFS, EPERM for an immutable one).
bool may_write(Disk& disk, std::string_view path);

// Writes past the file size limit fail with EFBIG instead of ending the
// process, so that they are handled as a full disk.
void ignore_file_size_signal();

// The current time, seconds since 1970.
std::int64_t now_seconds();

}  // namespace dosio
