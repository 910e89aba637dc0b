// The hidden temporary directory that an archive is unpacked into, inside
// the target so that the final moves are renames on one file system.
#pragma once

#include <string>
#include <vector>

namespace arcfeed {

// `dir` + "/" + `name`, without doubling a trailing slash of `dir`.
std::string join_path(const std::string& dir, const std::string& name);

class Staging {
 public:
  Staging() = default;
  ~Staging() { discard(); }
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Creates ".arcfeed-XXXXXX" in `todir` (hidden, so a "*.bag" search never
  // sees it). Empty on success, otherwise what went wrong.
  std::string create(const std::string& todir);
  const std::string& path() const { return path_; }

  // Moves everything into `todir`: files replace files, directories merge.
  // Nothing is moved when any entry would meet a directory where a file goes,
  // or a file or symbolic link where a directory goes. The files moved are
  // added to `placed` (relative paths, in byte order per directory).
  std::string commit(const std::string& todir, std::vector<std::string>& placed);

  // Removes the temporary directory and all in it.
  void discard();

 private:
  std::string path_;
};

}  // namespace arcfeed
