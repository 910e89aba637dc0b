// Runs a built program as a user would: no shell, in a given directory, with
// standard output and standard error captured.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testrun {

struct Result {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

struct Options {
  std::string cwd;            // empty: the current directory
  std::string input;          // fed to standard input (then end of file)
  long file_size_limit = -1;  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored
  // Called with every piece of standard output as it arrives, with the pid;
  // lets a test send a signal in the middle of a run.
  std::function<void(const std::string& so_far, int pid)> on_output;
};

Result run(const std::string& program, const std::vector<std::string>& args,
           const Options& options = {});

// A fresh temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A fresh temporary directory that is the current directory while this
// lives; the old one is the current directory again afterwards.
class WorkDir {
 public:
  WorkDir();
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& path() const { return dir_.path(); }

 private:
  std::string old_;
  TempDir dir_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);

}  // namespace testrun
