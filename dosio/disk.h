// The door to the operating system's file services. Everything the programs
// do to files and directories goes through one Disk: the real one calls
// POSIX (posix_disk()); tests wrap it to make a write fail as on a full
// disk, to end the process just before a write, or to cut the power and
// drop what was not yet made durable (dosio/testing.h).
//
// Calls take host paths and descriptors; the DOS name rules below a root
// are the business of the Platform above it (dosio/dosio.h). Results are
// as the system calls they stand for: false or -1 with errno set.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dosio {

// What a run watches of a file to notice changes made by others.
struct FileStat {
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::uint64_t links = 0;  // 0: the file was removed while open
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileStat&) const = default;
};

enum class EntryType { kMissing, kFile, kDirectory, kLink, kOther };

// What a name stands for.
struct EntryInfo {
  EntryType type = EntryType::kMissing;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t device = 0, inode = 0, links = 0;
  bool writable = true;  // the owner may write it
};

// How a file is opened; every descriptor is closed on exec.
enum class OpenMode {
  kRead,               // an existing file, read only
  kReadWrite,          // an existing file, read and written in place
  kCreate,             // read and written; made when missing, emptied when not
  kCreateNoFollow,     // the same, but never through a symbolic link
  kAppend,             // appended to; made when missing
  kDirectory,          // a directory, read only (for locks and syncs)
  kDirectoryNoFollow,  // the same, but not a symbolic link to one
};

class Disk {
 public:
  virtual ~Disk() = default;

  // Files. open() gives a descriptor or -1.
  virtual int open(const std::string& host, OpenMode mode) = 0;
  // An anonymous file, read and written, gone when closed.
  virtual int open_temp() = 0;
  virtual bool close(int fd) = 0;
  // Reads at `offset`: the bytes read, fewer than n only at the end of the
  // file (errno EIO) or on an error (errno set).
  virtual std::size_t read_at(int fd, void* buf, std::size_t n, std::int64_t offset) = 0;
  // Writes all n bytes at `offset`, or false (ENOSPC for a write that
  // stores nothing: the disk is full).
  virtual bool write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) = 0;
  // The same for pieces that lie one after the other in the file.
  virtual bool write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) = 0;
  // Writes all n bytes at the end of a file opened with kAppend.
  virtual bool append(int fd, const void* buf, std::size_t n) = 0;
  virtual bool truncate(int fd, std::int64_t size) = 0;
  virtual bool stat(int fd, FileStat& st) = 0;
  virtual bool info(int fd, EntryInfo& entry) = 0;
  // Takes a lock (flock) without waiting: exclusive or shared. EWOULDBLOCK
  // when another process holds it; closing releases it.
  virtual bool lock(int fd, bool exclusive) = 0;
  // Makes what was written to the file durable (its data and what is
  // needed to read it back): a power cut after it loses none of it.
  virtual bool sync(int fd) = 0;
  // Makes every file of the file system that holds `fd` durable with one
  // call, where that is known to reach the disk there; false (ENOTSUP)
  // where it is not (a network or user-space file system), so that the
  // caller syncs file by file.
  virtual bool sync_all(int fd) = 0;

  // Names.
  virtual bool info(const std::string& host, EntryInfo& entry, bool follow) = 0;
  // The names in a directory, "." and ".." left out, in no order.
  virtual bool list(const std::string& dir, std::vector<std::string>& names) = 0;
  virtual bool make_dir(const std::string& host) = 0;
  // Makes a new directory from a template ending in "XXXXXX".
  virtual bool make_temp_dir(std::string& templ) = 0;
  virtual bool remove(const std::string& host) = 0;
  virtual bool remove_dir(const std::string& host) = 0;
  // Replaces `to` when it exists.
  virtual bool rename(const std::string& from, const std::string& to) = 0;
  // Only when `to` does not exist yet (EEXIST otherwise).
  virtual bool rename_new(const std::string& from, const std::string& to) = 0;
  // Sets the modification (and access) time, seconds since 1970.
  virtual bool set_mtime(const std::string& host, std::int64_t seconds) = 0;
  // Bytes an unprivileged user may still write on the file system of `host`.
  virtual bool free_space(const std::string& host, std::uint64_t& bytes) = 0;
  // True when this process may make entries in the directory `host`.
  virtual bool may_write(const std::string& host) = 0;
  // Makes a directory's entries durable (names made, removed or renamed).
  virtual bool sync_dir(const std::string& host) = 0;
  // True when its syncs may run on another thread while the program goes
  // on with the rest (the disks of the tests count calls: they say no).
  virtual bool syncs_in_background() const { return true; }
  // How many times a barrier is asked whether it is done, after it is,
  // before it says so: a test disk's way to have the program go on with
  // its next writes while a barrier is under way, as it does on a real
  // disk, at points that are the same on every run.
  virtual int barrier_lag() const { return 0; }
};

// The real one: POSIX system calls. It keeps no state.
Disk& posix_disk();

// Wraps another Disk and passes every call on; test disks derive from it
// and take over the calls they change.
class DiskWrapper : public Disk {
 public:
  explicit DiskWrapper(Disk& inner) : inner_(inner) {}
  Disk& inner() const { return inner_; }

  int open(const std::string& host, OpenMode mode) override { return inner_.open(host, mode); }
  int open_temp() override { return inner_.open_temp(); }
  bool close(int fd) override { return inner_.close(fd); }
  std::size_t read_at(int fd, void* buf, std::size_t n, std::int64_t offset) override {
    return inner_.read_at(fd, buf, n, offset);
  }
  bool write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) override {
    return inner_.write_at(fd, buf, n, offset);
  }
  bool write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) override {
    return inner_.write_at(fd, pieces, offset);
  }
  bool append(int fd, const void* buf, std::size_t n) override { return inner_.append(fd, buf, n); }
  bool truncate(int fd, std::int64_t size) override { return inner_.truncate(fd, size); }
  bool stat(int fd, FileStat& st) override { return inner_.stat(fd, st); }
  bool info(int fd, EntryInfo& entry) override { return inner_.info(fd, entry); }
  bool lock(int fd, bool exclusive) override { return inner_.lock(fd, exclusive); }
  bool sync(int fd) override { return inner_.sync(fd); }
  bool sync_all(int fd) override { return inner_.sync_all(fd); }
  bool info(const std::string& host, EntryInfo& entry, bool follow) override {
    return inner_.info(host, entry, follow);
  }
  bool list(const std::string& dir, std::vector<std::string>& names) override {
    return inner_.list(dir, names);
  }
  bool make_dir(const std::string& host) override { return inner_.make_dir(host); }
  bool make_temp_dir(std::string& templ) override { return inner_.make_temp_dir(templ); }
  bool remove(const std::string& host) override { return inner_.remove(host); }
  bool remove_dir(const std::string& host) override { return inner_.remove_dir(host); }
  bool rename(const std::string& from, const std::string& to) override {
    return inner_.rename(from, to);
  }
  bool rename_new(const std::string& from, const std::string& to) override {
    return inner_.rename_new(from, to);
  }
  bool set_mtime(const std::string& host, std::int64_t seconds) override {
    return inner_.set_mtime(host, seconds);
  }
  bool free_space(const std::string& host, std::uint64_t& bytes) override {
    return inner_.free_space(host, bytes);
  }
  bool may_write(const std::string& host) override { return inner_.may_write(host); }
  bool sync_dir(const std::string& host) override { return inner_.sync_dir(host); }
  bool syncs_in_background() const override { return inner_.syncs_in_background(); }
  int barrier_lag() const override { return inner_.barrier_lag(); }

 private:
  Disk& inner_;
};

}  // namespace dosio
