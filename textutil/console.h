// The console of a run: every line goes to standard output, as the programs
// always printed. A quiet run (-q) keeps the progress lines to itself and
// still prints bag names, errors and the summary.
#pragma once

#include <cstdio>
#include <string_view>

class Console {
 public:
  explicit Console(bool quiet = false) : quiet_(quiet) {}
  bool quiet() const { return quiet_; }
  // A progress line (the text ends with its line end).
  void progress(std::string_view text) const {
    if (!quiet_) std::fwrite(text.data(), 1, text.size(), stdout);
  }
  // A line every run prints: bag names, errors, notices, the summary.
  void always(std::string_view text) const { std::fwrite(text.data(), 1, text.size(), stdout); }
  // printf-style forms of the two.
  void progressf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void alwaysf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  bool quiet_;
};
