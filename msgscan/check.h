// The checker: every rule a sound message base keeps, tested on one base or
// on every base under a directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace msgscan {

// The problems of one base as lines "NAME: what is wrong". Only the first
// kKept are held (a wrecked base could have millions); all are counted.
class Problems {
 public:
  static constexpr std::size_t kKept = 50;
  explicit Problems(std::string name) : name_(std::move(name)) {}
  void add(const std::string& what);
  std::uint64_t count() const { return count_; }
  // The kept lines, and a last one telling how many more were left out.
  std::vector<std::string> lines() const;

 private:
  std::string name_;
  std::vector<std::string> kept_;
  std::uint64_t count_ = 0;
};

struct BaseResult {
  explicit BaseResult(std::string name) : problems(std::move(name)) {}
  std::uint64_t messages = 0;  // message headers found
  Problems problems;
  bool sound() const { return problems.count() == 0; }
};

// Checks the message file `msg_path` and its index `ndx_path`; `name`
// starts every problem line.
BaseResult check_base(const std::string& msg_path, const std::string& ndx_path,
                      const std::string& name);

// A file that is a base even without its index beside it: a header block of
// stored numbers followed by blanks.
bool looks_like_base(const std::string& path);

struct Summary {
  std::uint64_t bases = 0;
  std::uint64_t messages = 0;
  std::uint64_t unsound = 0;        // bases with problems
  std::uint64_t walk_problems = 0;  // a tree that could not be searched whole
  std::uint64_t bad_histories = 0;  // a root's Message-ID history not sound
  bool all_sound() const { return unsound == 0 && walk_problems == 0 && bad_histories == 0; }
};

using LineSink = std::function<void(const std::string&)>;

// Checks `path`: a message file (its index is PATH.ndx), or a directory, in
// which every base below it is checked, and the Message-ID history when the
// directory is a root that has one. Problem lines go to `emit` as they
// are found; the counts are added to `summary`.
void check_path(const std::string& path, Summary& summary, const LineSink& emit);

// "checked 12 bases, 3456 messages: all sound" or "...: 2 bases with problems".
std::string summary_line(const Summary& summary);

}  // namespace msgscan
