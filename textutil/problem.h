// What went wrong, on what, and whose fault it was: the one way the
// libraries (the message base, the history, the toss) report a failure.
// The fault alone decides what happens next; only the programs' main
// functions turn problems into console lines and exit statuses.
#pragma once

#include <cstring>
#include <string>
#include <utility>

struct Problem {
  enum class Fault {
    kNone,
    kDisk,    // the disk or file system failed a read or write (full, an I/O error, a
              // size limit): what was begun is put back and the run ends
    kCreate,  // a new base's file cannot be made: its article goes to junk
    kOpen,    // a base's file cannot be opened: its articles go to junk
    kTrust,   // a base's own bytes cannot be trusted: it is left alone, its articles go to junk
    kPlace,   // a base's numbers leave no place for the next message's index entry: the run ends
  };
  Fault fault = Fault::kNone;
  // The operation, as the fatal report names it ("PCBHDR", "NEWPCBMSG").
  const char* op = "";
  std::string path;  // the file or base it is about
  int err = 0;       // errno; 0 when the reason is `why` alone
  std::string why;   // the reason in words, where no errno says it all

  explicit operator bool() const { return fault != Fault::kNone; }

  // "PATH: WHY" or "PATH: system text"; "" when nothing went wrong.
  std::string text() const {
    if (fault == Fault::kNone) return "";
    std::string t = path;
    if (!t.empty()) t += ": ";
    if (!why.empty()) {
      t += why;
      if (err != 0) t += std::string(": ") + std::strerror(err);
    } else {
      t += std::strerror(err);
    }
    return t;
  }
};

inline Problem disk_problem(const char* op, std::string path, int err, std::string why = {}) {
  return {Problem::Fault::kDisk, op, std::move(path), err, std::move(why)};
}
