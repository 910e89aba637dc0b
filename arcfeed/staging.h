// The hidden directory that an archive is unpacked into, inside the target
// so that the final moves are renames on one file system, and the moves
// themselves, undone as a whole when one of them fails.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "arcfeed/problem.h"
#include "arcfeed/zip/codec.h"
#include "dosio/fsops.h"

namespace arcfeed {

// Staging directories are named ".arcfeed-XXXXXX" (hidden, so a "*.bag"
// search never sees them).
inline constexpr const char* kStagingPrefix = ".arcfeed-";

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
std::string join_path(const std::string& dir, const std::string& name);

// Removes the staging directories in `todir` that no running arcfeed holds
// (each holds a lock on its own), and, where locks cannot be taken, those
// older than an hour. Returns the paths removed.
std::vector<std::string> remove_leftovers(dosio::Disk& disk, const std::string& todir);

// Receives an entry's data and writes it into the staging directory; stops
// at more than the entry declared, and at a break (Ctrl-C, a termination or
// hang-up signal).
class EntrySink : public zip::Sink {
 public:
  bool write(const std::uint8_t* buf, std::size_t n) override;
  // Why the last write failed, as a problem of this entry.
  Problem problem(const std::string& name) const;

 private:
  friend class Staging;
  dosio::WriteOnlyFile file_;
  std::uint64_t declared_ = 0, written_ = 0;
  bool over_ = false, broken_ = false;
  int error_ = 0;
};

class Staging {
 public:
  explicit Staging(dosio::Disk& disk) : disk_(disk) {}
  ~Staging() { discard(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Creates and locks a new staging directory in `todir`.
  Problem create(const std::string& todir);
  const std::string& path() const { return path_; }

  // Makes the directory `rel` (and those above it) below the staging root.
  Problem make_dir(const std::string& rel);
  // Writes the file `rel` of `declared` bytes: `produce` feeds the sink and
  // returns "" or what went wrong reading the archive. The file must end up
  // with exactly `declared` bytes. `mtime` < 0 leaves the time alone.
  Problem write_file(const std::string& rel, std::uint64_t declared, std::int64_t mtime,
                     const std::function<std::string(EntrySink&)>& produce);

  // Moves everything into `todir`: files replace files (the replaced ones
  // are kept aside until the end), directories merge. Nothing is moved when
  // an entry would meet a directory where a file goes, a file or link where
  // a directory goes, or a directory that cannot be written; when a move
  // fails, the moves made are undone and what was replaced is put back. The
  // files moved are added to `placed` (relative paths, in byte order per
  // directory).
  Problem commit(const std::string& todir, std::vector<std::string>& placed);

  // Removes the staging directory and all in it.
  void discard();

 private:
  struct Step {
    enum class Kind { kMadeDir, kSetAside, kPlaced } kind;
    std::string path, aside;  // aside: where a replaced file waits
  };
  Problem precheck(const std::string& src, const std::string& dst);
  Problem move_tree(const std::string& src, const std::string& dst, const std::string& rel,
                    std::vector<std::string>& placed);
  std::string undo();
  std::string entries() const { return path_ + "/e"; }

  dosio::Disk& disk_;
  std::string path_;
  dosio::ReadOnlyFile lock_;
  std::vector<Step> journal_;
  int aside_count_ = 0;
};

}  // namespace arcfeed
