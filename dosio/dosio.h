// The platform layer: the file services and console that the programs were
// written against (directory search with attributes, 8.3 names compared
// without regard to case, binary streams, one-key input), provided on the
// host system. Nothing outside this folder calls the operating system for
// files, directories or the console.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dosio {

// Attribute bits of a directory entry.
inline constexpr int kReadOnly = 0x01;
inline constexpr int kHidden = 0x02;
inline constexpr int kSystem = 0x04;
inline constexpr int kDirectory = 0x10;
inline constexpr int kArchive = 0x20;

// Paths at or below this directory follow the BBS side's naming rules: every
// component that is looked up or created is cut to 8 characters (an extension
// to 3) and resolved to an existing entry without regard to case. Other paths
// are used as given. An empty root switches the rules off.
void set_dos_root(std::string_view root);

// The host path that `path` names under those rules (for creation: the cut
// name as given where no entry exists yet).
std::string host_path(std::string_view path);
// The same into `host`, whose room is reused: the tosser asks for every article.
void host_path(std::string_view path, std::string& host);

// Drops what lookups below the root have read of directory listings. The
// tosser calls it for every article: within one, only it changes the tree.
void forget_listings();

// Counts the entries this program removes below the root (and new roots),
// so that callers can tell when something they worked out from the tree may
// no longer hold. Made directories and created files do not count: they turn
// nothing that was found into something else.
std::uint64_t fs_generation();

// How many files the program may hold open at once (the limit is first
// raised as far as the system allows).
int max_open_files();

// Cuts one name to 8.3: "programming" -> "programm", "longname.ndxx" -> "longname.ndx".
std::string cut83(std::string_view name);

// True when two names are the same name without regard to case (ASCII
// letters), as the DOS side compares them.
bool same_name(std::string_view a, std::string_view b);

// True when `name` matches the wildcard `pattern` (`*`, `?`) without regard
// to case; a pattern ending in ".*" also matches a name without a dot.
bool wildmatch(std::string_view pattern, std::string_view name);

struct FindEntry {
  std::string name;  // as stored on disk
  int attrib = 0;
  std::uint64_t size = 0;
  std::uint64_t dev = 0, ino = 0;  // the entry's identity: two names of one directory share it
};

// The entry `path` names (symbolic links followed), as a search with every
// attribute would find it. False when there is none.
bool stat_entry(std::string_view path, FindEntry& entry);

// Find first / find next. `pattern` is a directory part (optional) and a last
// component that may hold wildcards. Attribute 0 finds ordinary files only
// (no directories, no hidden dot names, no special files; read-only files
// are found). kDirectory finds directories and ordinary files, hidden ones
// included, and reports each entry's attribute byte. Entries come back in
// byte order of their names.
class DirSearch {
 public:
  bool first(std::string_view pattern, int attrib);  // true when an entry was found
  bool next();                                       // true when another was found
  const FindEntry& found() const { return entries_[pos_]; }

 private:
  std::vector<FindEntry> entries_;
  std::size_t pos_ = 0;
};

// Creates one directory; 0 on success (errno set otherwise).
int make_dir(std::string_view path);
// Deletes one file; 0 on success (errno set otherwise).
int remove_file(std::string_view path);

// What the tosser watches of a file to notice changes made by others.
struct FileStat {
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::uint64_t links = 0;  // 0: the file was removed while open
  bool operator==(const FileStat&) const = default;
};
// False when `path` does not name an entry.
bool stat_path(std::string_view path, FileStat& st);
// True when `path` is a directory whose entries can be read.
bool is_readable_dir(std::string_view path);
// A file that a run appends lines to now and then (a list of what it made).
// It stays open from the first append to the end of the run: one write per
// line instead of an open, a write and a close.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // Appends `bytes` to `path`, which the first call opens (creating it when
  // missing); later calls append to the file opened then. False with errno set.
  bool append(std::string_view path, std::string_view bytes);
  // The file's last bytes, at most n, into `out` ("" when the file is
  // missing). False with errno set when it cannot be read.
  bool tail(std::string_view path, std::size_t n, std::string& out);

 private:
  int fd_ = -1;
};
// Flushes everything written to the file system to disk.
void sync_all();

// The directory that holds the running program.
std::string program_dir();

// A shared module loaded at run time (dlopen), for a part of a program that
// only some runs need.
class Module {
 public:
  Module() = default;
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  // False, with `error` set, when it cannot be loaded.
  bool open(const std::string& path, std::string& error);
  // The address of `name`, or nullptr.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

// An exclusive lock (flock) on a lock file, held while the object lives.
// The file holds the holder's process id, so that a second program can
// name it.
class LockFile {
 public:
  enum Result { kLocked, kBusy, kError };
  LockFile() = default;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  // kBusy: another process holds it; `holder` is its id (0 when unknown).
  // kError: errno set.
  Result lock(std::string_view path, long& holder);

 private:
  int fd_ = -1;
};

// A buffered binary stream, closed when it goes out of scope.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // `mode` is "rb", "wb" or "r+b". False on failure, with errno set.
  bool open(std::string_view path, const char* mode);
  // An anonymous temporary file for writing and then reading (rewind with
  // seek). False with errno set.
  bool open_temp();
  bool is_open() const { return f_ != nullptr; }

  // Reads a line as fgets does: at most cap-1 bytes, ending after a line
  // feed, NUL-terminated. Returns the number of bytes stored (0 at the end of
  // the file); a NUL inside the line is stored like any other byte.
  std::size_t read_line(char* buf, std::size_t cap);
  // The same without a copy: the next line of at most `max` bytes, as a view
  // that stays valid until the next read. Empty at the end of the file.
  std::string_view read_line(std::size_t max);
  // The same for text that ends at a NUL byte: `text` is the line cut at its
  // first NUL (the whole line is read all the same). False at the end of the
  // file.
  bool read_text_line(std::size_t max, std::string_view& text) {
    // Most lines lie whole in the buffer, before its next NUL: one memchr.
    if (lpos_ < llen_) {
      const char* from = lbuf_.get() + lpos_;
      const void* nl = std::memchr(from, '\n', std::min(llen_ - lpos_, max));
      if (nl != nullptr) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
        if (lpos_ + len <= nul_at_) {
          lpos_ += len;
          text = {from, len};
          return true;
        }
      }
    }
    return read_text_line_slow(max, text);
  }
  // The bytes read ahead into the line buffer, up to the next NUL: lines
  // can be taken from them in place. advance(n) then moves past n of them.
  std::string_view buffered_text() const {
    const std::size_t stop = std::min(llen_, nul_at_);
    if (!lbuf_ || stop <= lpos_) return {};
    return {lbuf_.get() + lpos_, stop - lpos_};
  }
  void advance(std::size_t n) { lpos_ += n; }
  std::size_t read(void* buf, std::size_t n);
  // Reads at `offset` without moving the stream (from the line buffer when
  // it holds the bytes); the bytes read.
  std::size_t read_at(std::int64_t offset, void* buf, std::size_t n);
  // The offset of the next byte the line reads return.
  std::int64_t offset() const { return base_offset_ + static_cast<std::int64_t>(lpos_); }
  bool stat(FileStat& st);
  bool write(const void* buf, std::size_t n);
  std::int64_t size();                         // -1 on failure
  bool seek(std::int64_t offset, int whence);  // SEEK_SET, SEEK_CUR, SEEK_END
  std::int64_t tell();
  bool truncate(std::int64_t size);  // flushes, then cuts the file
  bool flush();
  void discard();  // drops buffered bytes not yet written
  bool error() const;
  bool close();  // false when flushing or closing failed

 private:
  bool fill();  // refills the line buffer; false at the end of the file
  bool read_text_line_slow(std::size_t max, std::string_view& text);
  std::size_t next_nul(std::size_t from) const;  // llen_ when there is none

  std::FILE* f_ = nullptr;
  // Line reading goes through a buffer of our own, searched with memchr.
  std::unique_ptr<char[]> lbuf_;
  std::int64_t base_offset_ = 0;  // file offset of lbuf_[0]
  std::size_t lpos_ = 0, llen_ = 0;
  // Where the next NUL in the buffer lies (llen_ when none): lines are
  // checked against it rather than each searched again.
  std::size_t nul_at_ = 0;
  std::string carry_;  // a line that crosses the end of the buffer
};

// A file read and written in place at given offsets, with no stream buffer
// (a message base keeps two of these open between articles). Small updates
// that come back again and again, a header's numbers or an index entry, can
// go through a mapped page instead: no system call, the same bytes in the
// file for every other reader at once.
class RandomFile {
 public:
  RandomFile() = default;
  ~RandomFile();
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;
  RandomFile(RandomFile&& other) noexcept;
  RandomFile& operator=(RandomFile&& other) noexcept;

  // Opens an existing file for reading and writing. False with errno set.
  bool open(std::string_view path);
  bool is_open() const { return fd_ >= 0; }
  std::size_t read_at(std::int64_t offset, void* buf, std::size_t n);  // bytes read
  bool write_at(std::int64_t offset, const void* buf, std::size_t n);  // all or false
  std::int64_t size();                                                 // -1 on failure
  bool stat(FileStat& st);
  bool truncate(std::int64_t size);
  // Reads n bytes at `offset` from the page mapped by write_mapped, when
  // that page holds them (no system call). False otherwise.
  bool read_mapped(std::int64_t offset, void* buf, std::size_t n) const;
  // Writes n bytes at `offset` through a mapping of the page that holds
  // them; `length` is the file's length. False, with nothing written, when
  // the bytes do not lie inside the file and one page, or the page cannot be
  // mapped: write_at then does it. One page at a time stays mapped.
  bool write_mapped(std::int64_t offset, const void* buf, std::size_t n, std::int64_t length);
  bool has_mapping() const { return map_ != nullptr; }
  void unmap();
  bool close();

 private:
  int fd_ = -1;
  char* map_ = nullptr;
  std::int64_t map_offset_ = 0;
};

// A file mapped into memory and changed in place, whole or only its first
// `map_limit` bytes (the rest is read and written at offsets). What is
// stored through data() is in the system's file cache at once: a kill of
// the process loses none of it, and no system call is made per change. The
// file's blocks are written when it grows, so a full disk is an error of
// resize(), never a fault on a later store.
class MappedFile {
 public:
  MappedFile() = default;
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  // Opens a host path for reading and writing (creating an empty file when
  // `create`), or read-only, and maps it (map_limit 0: whole). False with
  // errno set.
  bool open(const std::string& path, bool create, std::int64_t map_limit = 0);
  bool open_read_only(const std::string& path);
  bool is_open() const { return fd_ >= 0; }
  std::int64_t size() const { return size_; }
  // The mapped bytes: min(size(), map_limit).
  std::uint8_t* data() { return map_; }
  const std::uint8_t* data() const { return map_; }
  // Reads and writes bytes at `offset` (pread, pwrite): all of them or false
  // with errno set. A write of one page at a page boundary is whole for
  // any later reader even when the process is killed in the middle.
  bool read_at(std::int64_t offset, void* buf, std::size_t n) const;
  bool write_at(std::int64_t offset, const void* buf, std::size_t n);
  // Makes the file `size` bytes long, the new bytes zero. False with errno
  // set (the file and mapping are as before).
  bool resize(std::int64_t size);
  // Lets this process's copies of the pages in [offset, offset + n) go; the
  // contents stay in the file.
  void release(std::int64_t offset, std::int64_t n);
  // Takes a lock on the file (flock) without waiting: exclusive for a
  // writer, shared for a reader. False with errno set (EWOULDBLOCK: another
  // process holds it); closing releases it.
  bool try_lock(bool exclusive);
  // Writes the changes to disk (power cuts). False with errno set.
  bool sync();
  void close();

 private:
  bool open_with(const std::string& path, int flags, std::int64_t map_limit);
  bool map(std::int64_t size);
  int fd_ = -1;
  bool writable_ = false;
  std::uint8_t* map_ = nullptr;
  std::int64_t size_ = 0;
  std::int64_t mapped_ = 0;
  std::int64_t map_limit_ = 0;
};

// Waits for one key press without echo when standard input is a terminal;
// returns EOF at once otherwise (a job run from cron or through a pipe
// never waits). Standard output is flushed first, so the prompt shows.
int getkey();

// Break handling (Ctrl-C, termination and hang-up signals, and a reader of
// standard output that went away): once installed, a break is only
// recorded; the program polls for it. A file size limit is ignored: the
// write fails with EFBIG and is handled like a full disk.
void install_break_handler();
namespace detail {
extern volatile std::sig_atomic_t g_break;
}
// Polled for every line read: a plain load.
inline bool break_requested() {
  return detail::g_break != 0;
}

// A test shim, in the manner of a disk that fills up just then: the nth
// write-like operation from this call on (a data write, a file or
// directory creation, an append) fails with `err`; the others go through,
// as the overwrites and truncations that put things back do on a full
// disk. fail_nth_write(0, 0) switches it off.
namespace detail {
// True (errno set) when the shim makes this write-like operation fail.
bool injected_failure();
}  // namespace detail
namespace testing {
void fail_nth_write(long nth, int err);
// The same operations for a kill: the nth ends the process before it is
// done, as a kill -9 just then would (no destructor runs, nothing is
// flushed). For a child process of a test.
void kill_at_nth_write(long nth);
// The write-like operations since the last fail_nth_write or
// kill_at_nth_write call.
long writes();
}  // namespace testing

}  // namespace dosio
