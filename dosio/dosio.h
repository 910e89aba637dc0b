// The platform layer: the file services and console that the programs were
// written against (directory search with attributes, 8.3 names compared
// without regard to case, binary files, one-key input), provided on the
// host system. Nothing outside this folder calls the operating system for
// files, directories or the console (ARCHITECTURE.md lists the exceptions).
//
// Files and directories go through a Disk (dosio/disk.h). The DOS rules
// below a root, and what has been learned of that tree, live in a Platform
// object that the run owns and passes on.
#pragma once

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dosio/disk.h"

namespace dosio {

// Attribute bits of a directory entry.
inline constexpr int kReadOnly = 0x01;
inline constexpr int kHidden = 0x02;
inline constexpr int kSystem = 0x04;
inline constexpr int kDirectory = 0x10;
inline constexpr int kArchive = 0x20;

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

// The tree as one run sees it. Paths at or below the root follow the BBS
// side's naming rules: every component that is looked up or created is cut
// to 8 characters (an extension to 3) and resolved to an existing entry
// without regard to case. Other paths are used as given. Without a root
// the rules are off.
//
// What it learns of the tree below the root follows one rule: it stays
// true until this program removes something there (generation() then moves
// on, and every cache built on the tree, here and above, starts afresh).
// Directory listings, read to find names without regard to case, are kept
// within one article only (forget_listings), so entries others make
// between articles are seen; entries this program makes join them at once.
class Platform {
 public:
  explicit Platform(Disk& disk = posix_disk()) : disk_(&disk) {}
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;

  Disk& disk() const { return *disk_; }

  void set_root(std::string_view root);
  const std::string& root() const { return root_; }

  // The host path that `path` names under the rules (for creation: the cut
  // name as given where no entry exists yet).
  std::string host_path(std::string_view path);
  // The same into `host`, whose room is reused: the tosser asks for every article.
  void host_path(std::string_view path, std::string& host);
  // True when `path` lies at or below the root.
  bool in_zone(std::string_view path) const { return zone_start(path) != std::string_view::npos; }

  // Drops the directory listings read so far. The tosser calls it for
  // every article: within one, only it changes the tree.
  void forget_listings() { listings_.clear(); }
  // Counts the entries this program removed below the root (and new
  // roots). Made directories and created files do not count: they turn
  // nothing that was found into something else.
  std::uint64_t generation() const { return generation_; }

  // The entry `path` names (symbolic links followed), as a search with
  // every attribute would find it. False when there is none.
  bool stat_entry(std::string_view path, FindEntry& entry);
  // False when `path` names no entry.
  bool stat_path(std::string_view path, FileStat& st);
  // True when `path` is a directory whose entries can be read.
  bool is_readable_dir(std::string_view path);
  // Creates one directory; false with errno set.
  bool make_dir(std::string_view path);
  // Deletes one file; false with errno set.
  bool remove_file(std::string_view path);

  // For the file classes: a file this program made at `host` (it joins
  // the listings read), or an entry that may have been made (they go).
  void note_made(const std::string& host, bool directory);
  void note_maybe_made() { listings_.clear(); }

 private:
  friend class DirSearch;
  std::size_t zone_start(std::string_view path) const;
  void forget_resolved();
  const std::vector<std::string>& read_listing(const std::string& dir);
  std::string resolve_name(const std::string& dir, const std::string& name, bool* found);
  const std::string* known_host(std::string_view path);
  std::string resolve_zone(std::string_view path, std::size_t start);
  bool admit(const std::string& dir, const std::string& name, int attrib, FindEntry& entry);

  Disk* disk_;
  std::string root_;  // as given, without a trailing '/'
  std::uint64_t generation_ = 0;
  // Paths below the root that name existing entries, with their host
  // paths (empty when it is the path itself): tossing looks the same few
  // paths up for every article. Enough for the paths of a few thousand
  // bases; the table starts afresh when full, which keeps the memory of a
  // feed of many groups bounded.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> resolved_;
  static constexpr std::size_t kResolvedMax = 6144;
  // The last path looked up: an article asks for its base's path twice.
  std::string last_path_, last_host_;
  std::unordered_map<std::string, std::vector<std::string>> listings_;
};

// Find first / find next. `pattern` is a directory part (optional) and a last
// component that may hold wildcards. Attribute 0 finds ordinary files only
// (no directories, no hidden dot names, no special files; read-only files
// are found). kDirectory finds directories and ordinary files, hidden ones
// included, and reports each entry's attribute byte. Entries come back in
// byte order of their names.
class DirSearch {
 public:
  bool first(Platform& platform, std::string_view pattern, int attrib);
  bool next();
  const FindEntry& found() const { return entries_[pos_]; }

 private:
  std::vector<FindEntry> entries_;
  std::size_t pos_ = 0;
};

// A file read from the start, line by line or in pieces, through a buffer
// of our own (a .bag, a batch unpacked into a temporary file). Text is read
// as the board stores it: a NUL byte reads as a blank.
class File {
 public:
  File() = default;
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  // Opens a file for reading. False on failure, with errno set.
  bool open(Platform& platform, std::string_view path);
  // An anonymous temporary file for writing and then reading (rewind()
  // after the writes). False with errno set.
  bool open_temp(Disk& disk);
  bool is_open() const { return fd_ >= 0; }

  // The next line of at most `max` bytes (ending after a line feed, or cut
  // at `max`), as a view that stays valid until the next read. False at
  // the end of the file.
  bool read_line(std::size_t max, std::string_view& line) {
    // Most lines lie whole in the buffer: one memchr.
    if (lpos_ < llen_) {
      const char* from = lbuf_.get() + lpos_;
      const void* nl = std::memchr(from, '\n', std::min(llen_ - lpos_, max));
      if (nl != nullptr) {
        const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - from) + 1;
        lpos_ += len;
        line = {from, len};
        return true;
      }
    }
    return read_line_slow(max, line);
  }
  // The bytes read ahead into the buffer: lines can be taken from them in
  // place. advance(n) then moves past n of them.
  std::string_view buffered() const {
    if (!lbuf_ || llen_ <= lpos_) return {};
    return {lbuf_.get() + lpos_, llen_ - lpos_};
  }
  void advance(std::size_t n) { lpos_ += n; }
  // Reads at `offset` without moving the stream; the bytes read (from the
  // buffer when it holds them: then a NUL reads as a blank there too).
  std::size_t read_at(std::int64_t offset, void* buf, std::size_t n);
  // The offset of the next byte the line reads return.
  std::int64_t offset() const { return base_offset_ + static_cast<std::int64_t>(lpos_); }
  // Goes to `offset` (the line reads go on from there).
  void seek(std::int64_t offset);
  bool stat(FileStat& st);
  // Reads NUL bytes as they are (for files that are no text of the board).
  void keep_nul() { nul_as_blank_ = false; }
  // True when a read failed (not the end of the file).
  bool error() const { return failed_; }
  // Appends to a temporary file. False with errno set.
  bool write(const void* buf, std::size_t n);
  void close();

 private:
  bool fill();  // refills the buffer; false at the end of the file
  bool read_line_slow(std::size_t max, std::string_view& line);

  Disk* disk_ = nullptr;
  int fd_ = -1;
  std::int64_t write_at_ = 0;  // a temporary file: where the next write goes
  std::unique_ptr<char[]> lbuf_;
  std::int64_t base_offset_ = 0;  // file offset of lbuf_[0]
  std::size_t lpos_ = 0, llen_ = 0;
  std::string carry_;  // a line that crosses the end of the buffer
  bool failed_ = false;
  bool nul_as_blank_ = true;
};

// A file read and written in place at given offsets, with no buffer (a
// message base keeps two of these open between articles; the history and
// the journal one each).
class RandomFile {
 public:
  RandomFile() = default;
  ~RandomFile();
  RandomFile(const RandomFile&) = delete;
  RandomFile& operator=(const RandomFile&) = delete;
  RandomFile(RandomFile&& other) noexcept;
  RandomFile& operator=(RandomFile&& other) noexcept;

  // Opens an existing host path for reading and writing (or reading only).
  // False with errno set.
  bool open(Disk& disk, const std::string& host, bool writable = true);
  // Creates the host path, or empties it. False with errno set.
  bool create(Disk& disk, const std::string& host);
  bool is_open() const { return fd_ >= 0; }
  Disk& disk() const { return *disk_; }
  std::size_t read_at(std::int64_t offset, void* buf, std::size_t n);  // bytes read
  bool write_at(std::int64_t offset, const void* buf, std::size_t n);  // all or false
  bool write_at(std::int64_t offset, std::span<const iovec> pieces);   // all or false
  std::int64_t size();                                                 // -1 on failure
  bool stat(FileStat& st);
  bool truncate(std::int64_t size);
  bool lock(bool exclusive);
  bool sync();
  bool close();

 private:
  Disk* disk_ = nullptr;
  int fd_ = -1;
};

// A file a run appends lines to now and then (a list of what it made). It
// stays open from the first append to the end of the run: one write per
// line instead of an open, a write and a close.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  // Appends `bytes` to `path`, which the first call opens (creating it when
  // missing); later calls append to the file opened then. False with errno set.
  bool append(Platform& platform, std::string_view path, std::string_view bytes);
  // The file's last bytes, at most n, into `out` ("" when the file is
  // missing). False with errno set when it cannot be read.
  bool tail(Platform& platform, std::string_view path, std::size_t n, std::string& out);
  // Its length (0 when missing); -1 with errno set when it cannot be read.
  std::int64_t size(Platform& platform, std::string_view path);
  // Cuts it back to `size` bytes. False with errno set.
  bool truncate(Platform& platform, std::string_view path, std::int64_t size);
  // Opens `path` for the appends to come, creating it when missing. False
  // with errno set.
  bool open(Platform& platform, std::string_view path);
  void close();

 private:
  Disk* disk_ = nullptr;
  int fd_ = -1;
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
  Result lock(Platform& platform, std::string_view path, long& holder);

 private:
  Disk* disk_ = nullptr;
  int fd_ = -1;
};

// What a run wrote since its last barrier, and the barrier that makes it
// durable: every file and directory named, with one call for the whole
// file system where that reaches the disk, else one by one. A barrier can
// be begun and waited for later: meanwhile, where the disk allows it, it
// runs on a thread of its own while the run goes on.
class Barrier {
 public:
  Barrier() = default;
  ~Barrier();
  Barrier(const Barrier&) = delete;
  Barrier& operator=(const Barrier&) = delete;

  // A file written, or a directory whose entries changed (host paths).
  void wrote(const std::string& host) { files_.push_back(host); }
  void changed_dir(const std::string& host) { dirs_.push_back(host); }
  bool empty() const { return files_.empty() && dirs_.empty(); }
  // Begins making what was named so far durable (what is named later
  // belongs to the next barrier); `root` is a directory on the file system
  // that holds most of it. A barrier begun before is waited for first (its
  // outcome kept for wait()).
  void begin(Disk& disk, const std::string& root);
  // True when the barrier begun last is done (or none was begun).
  bool done();
  // Waits for the barrier begun last. False with errno set and `failed`
  // naming what could not be made durable.
  bool wait(std::string& failed);
  // Begins one and waits for it.
  bool sync(Disk& disk, const std::string& root, std::string& failed) {
    begin(disk, root);
    return wait(failed);
  }
  // How many barriers were made, the system calls they took, the seconds
  // they took (in the background, mostly) and the seconds the caller
  // waited for them; of the barriers waited for.
  std::uint64_t count() const { return count_; }
  std::uint64_t calls() const { return calls_; }
  double spent() const { return spent_; }
  double waited() const { return waited_; }

 private:
  struct Work {
    Disk* disk = nullptr;
    std::string root;
    std::vector<std::string> files, dirs;
    bool ok = true;
    int err = 0;
    std::string failed;
    std::uint64_t calls = 0;
    double seconds = 0;
    std::atomic<bool> finished{false};
  };
  static void run(Work& w);
  std::vector<std::string> files_, dirs_;
  std::unique_ptr<Work> work_;
  std::thread thread_;
  std::uint64_t count_ = 0, calls_ = 0;
  double spent_ = 0, waited_ = 0;
  int asked_ = 0;  // how often done() was asked since the last begin()
};

// How many files the program may hold open at once (the limit is first
// raised as far as the system allows).
int max_open_files();

// The directory that holds the running program.
std::string program_dir();

// This process's id.
long process_id();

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
// Set by the signal handler: a signal handler can reach nothing else.
extern volatile std::sig_atomic_t g_break;
}  // namespace detail
// Polled for every line read: a plain load.
inline bool break_requested() {
  return detail::g_break != 0;
}

}  // namespace dosio
