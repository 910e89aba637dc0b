// ARCFEED's run: find the first archive matching a wildcard path, unpack it
// into the target directory, delete it.
#pragma once

#include <string>

namespace arcfeed {

// Exit statuses.
inline constexpr int kUnpacked = 0;       // unpacked and deleted
inline constexpr int kNotFound = 1;       // no target directory, or no archive
inline constexpr int kUsage = 2;          // not exactly two arguments
inline constexpr int kExtractFailed = 3;  // nothing unpacked, archive kept
inline constexpr int kDeleteFailed = 4;   // unpacked, but the archive is still there

// The archive's path for the name `found` that a search for `fromskel`
// returned: the directory part of `fromskel` (all before its last '/') and
// the name; the name alone when `fromskel` has no '/'.
std::string archive_path(const std::string& fromskel, const std::string& found);

// One run with the two command-line arguments; returns the exit status.
int feed(const std::string& fromskel, const std::string& todir);

// The whole program: checks the argument count, then feeds.
int run(int argc, const char* const* argv);

}  // namespace arcfeed
