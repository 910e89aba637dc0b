// What went wrong with an archive, and whose fault it was: the run's outcome
// (and whether the archive is renamed out of the queue) depends on it.
#pragma once

#include <string>
#include <utility>

namespace arcfeed {

struct Problem {
  enum class Kind {
    kNone,
    kArchive,      // the archive is refused for what it holds: hostile, too large, names twice
    kDamaged,      // it cannot be read whole: damaged, or cut short by an upload not yet done
    kTarget,       // the target cannot take it: full, read-only, not writable
    kChanged,      // the archive changed while it was read
    kInterrupted,  // a signal asked the run to stop
  };
  Kind kind = Kind::kNone;
  std::string text;

  explicit operator bool() const { return kind != Kind::kNone; }
};

inline Problem archive_problem(std::string text) {
  return {Problem::Kind::kArchive, std::move(text)};
}

inline Problem damaged(std::string text) {
  return {Problem::Kind::kDamaged, std::move(text)};
}

// The archive, not the target or a signal, is why it failed.
inline bool archive_at_fault(const Problem& p) {
  return p.kind == Problem::Kind::kArchive || p.kind == Problem::Kind::kDamaged;
}

// A failed write into the target, by its errno: a full or unwritable file
// system is the target's fault; anything else (a name too long, a file
// where a directory must go) comes from what the archive holds.
Problem write_problem(std::string text, int error);

inline Problem interrupted() {
  return {Problem::Kind::kInterrupted, "interrupted"};
}

}  // namespace arcfeed
