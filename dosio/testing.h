// Disks for tests, in the manner of a database's test file systems: one
// that fails or ends the process at a chosen operation, and one that loses
// power and drops what was not yet durable. Each wraps the real disk (or
// another) and counts the operations that change it: creating, writing,
// appending, truncating, syncing, making, removing and renaming. Neither
// waits for the real disk on a sync: what is durable is what they model.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "dosio/disk.h"

namespace dosio::testing {

// What both test disks share: their syncs are made where the program asks
// for them (so that counts are the same on every run), and their barriers
// may be told to lag.
class TestDisk : public DiskWrapper {
 public:
  explicit TestDisk(Disk& inner) : DiskWrapper(inner) {}
  bool syncs_in_background() const override { return false; }
  int barrier_lag() const override { return lag_; }
  // Barriers say they are done only when asked the `n`th time after.
  void lag_barriers(int n) { lag_ = n; }

 private:
  int lag_ = 0;
};

class FaultDisk : public TestDisk {
 public:
  explicit FaultDisk(Disk& inner = posix_disk()) : TestDisk(inner) {}

  // The nth changing operation from now on fails with `err`, as a disk
  // that fills up just then would fail it: when it needs room (creating,
  // writing, appending, making a directory, renaming); otherwise the next
  // one that does. The operations that put things back (truncating,
  // removing) and syncs go through. With `lasting`, every later one that
  // needs room fails too: a disk that stays full, on which overwriting
  // bytes a file holds still works. nth 0 switches it off.
  void fail_at(long nth, int err, bool lasting = false);
  // The nth changing operation from now on ends the process before it is
  // done, as a kill -9 just then would (no destructor runs, nothing is
  // flushed): for a forked child of a test. Exit status 137.
  void kill_at(long nth);
  // Changing operations since the last fail_at or kill_at.
  long ops() const { return ops_; }
  // How many failed.
  long failures() const { return failures_; }

  int open(const std::string& host, OpenMode mode) override;
  bool write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
  bool write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) override;
  bool append(int fd, const void* buf, std::size_t n) override;
  bool truncate(int fd, std::int64_t size) override;
  bool sync(int fd) override;
  bool sync_all(int fd) override;
  bool make_dir(const std::string& host) override;
  bool make_temp_dir(std::string& templ) override;
  bool remove(const std::string& host) override;
  bool remove_dir(const std::string& host) override;
  bool rename(const std::string& from, const std::string& to) override;
  bool rename_new(const std::string& from, const std::string& to) override;
  bool set_mtime(const std::string& host, std::int64_t seconds) override;
  bool sync_dir(const std::string& host) override;

 private:
  // Counts one operation; true (errno set) when it is to fail.
  bool fails(bool needs_room);
  // True when writing n bytes at `offset` makes the file longer.
  bool grows(int fd, std::size_t n, std::int64_t offset);

  long ops_ = 0;
  long fail_at_ = 0, kill_at_ = 0;
  int err_ = 0;
  bool lasting_ = false, failing_ = false;
  long failures_ = 0;
};

// The power-cut model of the file systems we test on: what a process
// writes is in the files at once (it reads back what it wrote), but what
// was written to a file since its last sync, or since the last sync of the
// whole file system, is not yet durable. Directory operations (making,
// removing, renaming) are durable at once. power_off_at() picks the moment:
// from the nth changing operation on, every change fails with EIO, as a
// machine without power stores nothing more. cut() then does what the
// power cut does to the files: it puts back every page not yet durable, or
// a random part of them (a kernel writes its pages back in no promised
// order), and the file's length with them.
class CrashDisk : public TestDisk {
 public:
  // `whole_file_system`: one sync of the file system makes every file
  // durable (as on a local disk); without it only a file's own sync does
  // (as on a user-space file system).
  explicit CrashDisk(bool whole_file_system = true, Disk& inner = posix_disk())
      : TestDisk(inner), whole_(whole_file_system) {}

  void power_off_at(long nth) {
    off_at_ = nth;
    ops_ = 0;
  }
  bool is_off() const { return off_; }
  long ops() const { return ops_; }
  // How many syncs (of a file, a directory or the whole file system) were made.
  long syncs() const { return syncs_; }
  // Drops what was not durable: all of it with `seed` 0, else a part of
  // the pages and lengths chosen by a generator seeded with it. The disk is
  // on again afterwards, with nothing pending.
  void cut(std::uint64_t seed);

  int open(const std::string& host, OpenMode mode) override;
  bool close(int fd) override;
  bool write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) override;
  bool write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) override;
  bool append(int fd, const void* buf, std::size_t n) override;
  bool truncate(int fd, std::int64_t size) override;
  bool sync(int fd) override;
  bool sync_all(int fd) override;
  bool make_dir(const std::string& host) override;
  bool make_temp_dir(std::string& templ) override;
  bool remove(const std::string& host) override;
  bool remove_dir(const std::string& host) override;
  bool rename(const std::string& from, const std::string& to) override;
  bool rename_new(const std::string& from, const std::string& to) override;
  bool set_mtime(const std::string& host, std::int64_t seconds) override;
  bool sync_dir(const std::string& host) override;

 private:
  static constexpr std::int64_t kPage = 4096;
  // What a file held when it was last durable: its length and the pages
  // changed since, as they were.
  struct Durable {
    std::string path;
    std::int64_t size = 0;
    std::map<std::int64_t, std::string> pages;
  };
  using Id = std::pair<std::uint64_t, std::uint64_t>;  // device, inode
  bool change();  // counts one; false (EIO) when the power is off
  Durable* track(int fd);
  void before_write(int fd, std::int64_t offset, std::int64_t n);
  void forget_path(const std::string& host);
  void renamed(const std::string& from, const std::string& to);

  long ops_ = 0, off_at_ = 0, syncs_ = 0;
  bool off_ = false;
  bool whole_;
  std::map<int, Id> open_;            // descriptors of files, by identity
  std::map<int, std::string> paths_;  // and the host path each was opened by
  std::map<Id, Durable> pending_;     // files with changes not yet durable
};

}  // namespace dosio::testing
