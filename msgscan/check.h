// The checker of msgscan: every base under a directory (msgbase/check.h
// checks each), and the root's history.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dosio/dosio.h"
#include "msgbase/check.h"

namespace msgscan {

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
void check_path(dosio::Platform& platform, const std::string& path, Summary& summary,
                const LineSink& emit);

// "checked 12 bases, 3456 messages: all sound" or "...: 2 bases with problems".
std::string summary_line(const Summary& summary);

}  // namespace msgscan
