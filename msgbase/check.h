// The checker of one base: every rule a sound message base keeps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dosio/dosio.h"

namespace msgbase {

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
BaseResult check_base(dosio::Platform& platform, const std::string& msg_path,
                      const std::string& ndx_path, const std::string& name);

// A file that is a base even without its index beside it: a header block of
// stored numbers followed by blanks.
bool looks_like_base(dosio::Platform& platform, const std::string& path);

}  // namespace msgbase
