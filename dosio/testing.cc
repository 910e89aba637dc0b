/*
 * Puts a gate before each changing operation on the wrapped disk: fails() in FaultDisk, change()
 * in CrashDisk. The gate counts the operation and may refuse it before any file is touched.
 * CrashDisk also remembers what a power cut would bring back. open() ties a descriptor to its
 * file's device and inode, then writes, appends and truncations save old pages in pending_ through
 * before_write() and track(). Syncs drop those records, and cut() writes back what is left of
 * them. The saving has to come before the wrapped disk makes the change, or the old bytes are
 * lost.
 */
#include "dosio/testing.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace dosio::testing {

// ---- FaultDisk ----

void FaultDisk::fail_at(long nth, int err, bool lasting) {
  fail_at_ = nth;
  err_ = err;
  lasting_ = lasting;
  failing_ = false;
  // One plan at a time: fail_at() clears a planned kill, and kill_at() a planned failure.
  kill_at_ = 0;
  ops_ = 0;
  failures_ = 0;
}

void FaultDisk::kill_at(long nth) {
  kill_at_ = nth;
  fail_at_ = 0;
  failing_ = false;
  ops_ = 0;
}

// Reaching the nth operation only arms failing_, and the first operation that needs room then
// takes the failure. With fail_at(3, ENOSPC), if the third is a sync it succeeds and a following
// append fails.
bool FaultDisk::fails(bool needs_room) {
  ++ops_;
  if (kill_at_ > 0 && ops_ == kill_at_) ::_exit(137);
  if (fail_at_ > 0 && ops_ == fail_at_) failing_ = true;
  if (!failing_ || !needs_room) return false;
  // Disarming is enough for a single failure, since ops_ has moved past fail_at_ and cannot match
  // it again.
  if (!lasting_) failing_ = false;
  ++failures_;
  errno = err_;
  return true;
}

int FaultDisk::open(const std::string& host, OpenMode mode) {
  if ((mode == OpenMode::kCreate || mode == OpenMode::kCreateNoFollow ||
       mode == OpenMode::kAppend) &&
      fails(true))
    return -1;
  return inner().open(host, mode);
}

bool FaultDisk::grows(int fd, std::size_t n, std::int64_t offset) {
  FileStat st;
  // Without lasting_, any write counts as needing room. With it, only one that ends past the
  // file's end does: in a file of 100 bytes, 10 bytes at offset 90 go through and 11 do not. A
  // file whose size cannot be read counts as growing.
  return !lasting_ || !inner().stat(fd, st) || offset + static_cast<std::int64_t>(n) > st.size;
}

bool FaultDisk::write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  return !fails(grows(fd, n, offset)) && inner().write_at(fd, buf, n, offset);
}

bool FaultDisk::write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) {
  std::size_t n = 0;
  for (const iovec& v : pieces) n += v.iov_len;
  return !fails(grows(fd, n, offset)) && inner().write_at(fd, pieces, offset);
}

bool FaultDisk::append(int fd, const void* buf, std::size_t n) {
  return !fails(true) && inner().append(fd, buf, n);
}

bool FaultDisk::truncate(int fd, std::int64_t size) {
  return !fails(false) && inner().truncate(fd, size);
}

bool FaultDisk::sync(int) {
  // Counted, so that a kill can fall on a sync, but not passed to the wrapped disk.
  return !fails(false);
}

bool FaultDisk::sync_all(int) {
  return !fails(false);
}

bool FaultDisk::make_dir(const std::string& host) {
  return !fails(true) && inner().make_dir(host);
}

bool FaultDisk::make_temp_dir(std::string& templ) {
  return !fails(true) && inner().make_temp_dir(templ);
}

bool FaultDisk::remove(const std::string& host) {
  return !fails(false) && inner().remove(host);
}

bool FaultDisk::remove_dir(const std::string& host) {
  return !fails(false) && inner().remove_dir(host);
}

bool FaultDisk::rename(const std::string& from, const std::string& to) {
  return !fails(true) && inner().rename(from, to);
}

bool FaultDisk::rename_new(const std::string& from, const std::string& to) {
  return !fails(true) && inner().rename_new(from, to);
}

bool FaultDisk::set_mtime(const std::string& host, std::int64_t seconds) {
  return !fails(true) && inner().set_mtime(host, seconds);
}

bool FaultDisk::sync_dir(const std::string&) {
  return !fails(false);
}

// ---- CrashDisk ----

bool CrashDisk::change() {
  ++ops_;
  // off_ stays set until cut() clears it. An off_at_ of 0 means no cut is planned.
  if (off_at_ > 0 && ops_ >= off_at_) off_ = true;
  if (off_) errno = EIO;
  return !off_;
}

// Finds or starts the record of the file behind fd. Records go by identity, so two descriptors of
// one file share one. The size is taken when the record starts, which is why this must run before
// the first change.
CrashDisk::Durable* CrashDisk::track(int fd) {
  const auto it = open_.find(fd);
  if (it == open_.end()) return nullptr;  // a temporary file: nothing of it outlives the run
  auto [d, added] = pending_.try_emplace(it->second);
  if (added) {
    FileStat st;
    d->second.size = inner().stat(fd, st) ? st.size : 0;
    d->second.path = paths_[fd];
  }
  return &d->second;
}

// Keeps the pages [offset, offset + n) touch as they are now, unless they
// were changed already since the file was last durable.
void CrashDisk::before_write(int fd, std::int64_t offset, std::int64_t n) {
  Durable* d = track(fd);
  if (d == nullptr || n <= 0) return;
  // Offset 5000 with 4000 bytes touches pages 1 and 2, as 2 * 4096 is below 9000 and 3 * 4096 is
  // not.
  for (std::int64_t page = offset / kPage; page * kPage < offset + n; ++page) {
    if (d->pages.count(page) != 0) continue;
    std::string bytes;
    // A page past the durable length is kept as an empty string; the last one may be short, 904
    // bytes of page 1 in a file of 5000.
    if (page * kPage < d->size) {
      bytes.resize(static_cast<std::size_t>(std::min(kPage, d->size - page * kPage)));
      bytes.resize(inner().read_at(fd, bytes.data(), bytes.size(), page * kPage));
    }
    d->pages.emplace(page, std::move(bytes));
  }
}

int CrashDisk::open(const std::string& host, OpenMode mode) {
  const bool changes =
      mode == OpenMode::kCreate || mode == OpenMode::kCreateNoFollow || mode == OpenMode::kAppend;
  if (changes && !change()) return -1;
  // A file that kCreate empties loses its bytes only as durably as a write.
  FileStat before;
  int old = -1;
  const bool empties = mode == OpenMode::kCreate || mode == OpenMode::kCreateNoFollow;
  if (empties && (old = inner().open(host, OpenMode::kRead)) >= 0) {
    inner().stat(old, before);
  }
  const int fd = inner().open(host, mode);
  // Directories are not entered in open_, so no pages are kept for them.
  if (fd < 0 || mode == OpenMode::kDirectory || mode == OpenMode::kDirectoryNoFollow) {
    if (old >= 0) inner().close(old);
    return fd;
  }
  FileStat st;
  if (inner().stat(fd, st)) {
    const Id id{st.device, st.inode};
    open_[fd] = id;
    paths_[fd] = host;
    if (old >= 0 && before.size > 0 && pending_.count(id) == 0) {
      // The pages it held, from the descriptor opened before it was emptied.
      Durable& d = pending_[id];
      d.path = host;
      d.size = before.size;
      for (std::int64_t page = 0; page * kPage < before.size; ++page) {
        std::string bytes(static_cast<std::size_t>(std::min(kPage, before.size - page * kPage)),
                          '\0');
        bytes.resize(inner().read_at(old, bytes.data(), bytes.size(), page * kPage));
        d.pages.emplace(page, std::move(bytes));
      }
    } else if (mode != OpenMode::kRead && pending_.count(id) == 0 && st.size == 0 && changes) {
      pending_[id] = Durable{host, 0, {}};  // made just now: durable as an empty file
    }
  }
  if (old >= 0) inner().close(old);
  return fd;
}

bool CrashDisk::close(int fd) {
  // Descriptor numbers are reused, so a stale entry could name the wrong file. The record in
  // pending_ stays: closing a file does not make it durable.
  open_.erase(fd);
  paths_.erase(fd);
  return inner().close(fd);
}

bool CrashDisk::write_at(int fd, const void* buf, std::size_t n, std::int64_t offset) {
  if (!change()) return false;
  before_write(fd, offset, static_cast<std::int64_t>(n));
  return inner().write_at(fd, buf, n, offset);
}

bool CrashDisk::write_at(int fd, std::span<const iovec> pieces, std::int64_t offset) {
  if (!change()) return false;
  std::int64_t n = 0;
  for (const iovec& v : pieces) n += static_cast<std::int64_t>(v.iov_len);
  before_write(fd, offset, n);
  return inner().write_at(fd, pieces, offset);
}

bool CrashDisk::append(int fd, const void* buf, std::size_t n) {
  if (!change()) return false;
  FileStat st;
  // An append starts at the present end, so a partly filled last page is saved before it grows.
  if (inner().stat(fd, st)) before_write(fd, st.size, static_cast<std::int64_t>(n));
  return inner().append(fd, buf, n);
}

bool CrashDisk::truncate(int fd, std::int64_t size) {
  if (!change()) return false;
  FileStat st;
  // Cutting 10000 bytes to 5000 saves pages 1 and 2, the ones that lose bytes.
  if (inner().stat(fd, st) && st.size > size) before_write(fd, size, st.size - size);
  // Growing changes the length too, so it needs a record from the old end on.
  if (inner().stat(fd, st) && st.size < size) before_write(fd, st.size, size - st.size);
  return inner().truncate(fd, size);
}

bool CrashDisk::sync(int fd) {
  if (!change()) return false;
  ++syncs_;
  // Erasing by identity also covers changes made through other descriptors of the same file.
  if (const auto it = open_.find(fd); it != open_.end()) pending_.erase(it->second);
  return true;
}

bool CrashDisk::sync_all(int) {
  if (!change()) return false;
  if (!whole_) {
    errno = ENOTSUP;  // it reaches nothing here: the files are synced one by one
    return false;
  }
  ++syncs_;
  pending_.clear();
  return true;
}

void CrashDisk::forget_path(const std::string& host) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.path == host)
      it = pending_.erase(it);
    else
      ++it;
  }
}

bool CrashDisk::make_dir(const std::string& host) {
  return change() && inner().make_dir(host);
}

bool CrashDisk::remove(const std::string& host) {
  if (!change()) return false;
  // A failed removal leaves the file, so its record must stay as well.
  if (!inner().remove(host)) return false;
  forget_path(host);  // gone for good: nothing of it to put back
  return true;
}

bool CrashDisk::rename(const std::string& from, const std::string& to) {
  if (!change()) return false;
  if (!inner().rename(from, to)) return false;
  renamed(from, to);
  return true;
}

bool CrashDisk::rename_new(const std::string& from, const std::string& to) {
  if (!change()) return false;
  if (!inner().rename_new(from, to)) return false;
  renamed(from, to);
  return true;
}

void CrashDisk::renamed(const std::string& from, const std::string& to) {
  // This must come before the relabelling below, or the moved file's own record would be dropped
  // as well.
  forget_path(to);  // replaced for good
  for (auto& [id, d] : pending_)
    if (d.path == from) d.path = to;
  // Open descriptors follow the new name, so that a record track() starts later carries a path
  // cut() can open.
  for (auto& [fd, p] : paths_)
    if (p == from) p = to;
}

bool CrashDisk::make_temp_dir(std::string& templ) {
  return change() && inner().make_temp_dir(templ);
}

bool CrashDisk::remove_dir(const std::string& host) {
  return change() && inner().remove_dir(host);
}

bool CrashDisk::set_mtime(const std::string& host, std::int64_t seconds) {
  return change() && inner().set_mtime(host, seconds);
}

bool CrashDisk::sync_dir(const std::string&) {
  if (!change()) return false;
  ++syncs_;
  return true;
}

void CrashDisk::cut(std::uint64_t seed) {
  std::mt19937_64 random(seed);
  // With seed 0 nothing is kept and no number is drawn. Otherwise draws follow the order of
  // pending_, then of the pages, so another order gives another outcome.
  const auto keep = [&] { return seed != 0 && (random() & 1) != 0; };
  for (auto& [id, d] : pending_) {
    // Goes straight to the wrapped disk, since change() would refuse these repairs while the power
    // is off.
    const int fd = inner().open(d.path, OpenMode::kReadWrite);
    if (fd < 0) continue;
    FileStat st;
    inner().stat(fd, st);
    // The length reached the disk, or not; so did each page.
    const std::int64_t size = keep() ? st.size : d.size;
    // The file was shortened and that did not last: lengthen it first, then fill in the saved
    // pages.
    if (st.size < size) inner().truncate(fd, size);
    for (const auto& [page, bytes] : d.pages) {
      // Pages past the chosen length need no repair; a kept page stays as last written.
      if (page * kPage >= size || keep()) continue;
      std::string put = bytes;
      // The new length may have lasted when a page did not. If a file grew from 100 to 5000 bytes,
      // page 0 goes back as its 100 bytes and zeros up to 4096, page 1 as 904 zeros.
      put.resize(static_cast<std::size_t>(std::min(kPage, size - page * kPage)), '\0');
      inner().write_at(fd, put.data(), put.size(), page * kPage);
    }
    // Drops what was added past the chosen length.
    inner().truncate(fd, size);
    inner().close(fd);
  }
  pending_.clear();
  off_ = false;
  // ops_ is not reset here, so an off_at_ left in place would switch the power off again at the
  // next change.
  off_at_ = 0;
}

}  // namespace dosio::testing
