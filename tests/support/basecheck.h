// Checks message bases against every invariant of their layout, so that a
// test can tell a sound base from a half-written one.
#pragma once

#include <cstddef>
#include <string>

namespace basecheck {

// What a sound base holds.
struct Stats {
  std::size_t bases = 0, messages = 0;
};

// Checks the base whose message file is `path` (its index is `path`.ndx):
// the message file a whole number of 128-byte blocks, every message header
// on a block boundary with the active mark and a block count of at least 1,
// the headers filling the file exactly, numbers consecutive from the lowest
// and the last one the highest, the active count, the index entry of every
// message pointing at its header and every entry after the last one zero.
// Returns "" when the base is sound, otherwise what is wrong. Adds the base
// and its messages to `stats` when given.
std::string check_base(const std::string& path, Stats* stats = nullptr);

// Checks every base under `root` (every regular file not ending in ".ndx",
// plus any index whose message file is missing). Returns "" when all are
// sound, otherwise one line "PATH: problem" for each that is not.
std::string check_root(const std::string& root, Stats* stats = nullptr);

}  // namespace basecheck
