// ARCFEED's run: take the first archive matching a wildcard path that no
// other arcfeed holds, unpack it into the target directory, delete it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "arcfeed/extract.h"

namespace arcfeed {

// Exit statuses.
inline constexpr int kUnpacked = 0;       // unpacked and deleted
inline constexpr int kNotFound = 1;       // no archive matches: the delivery is done
inline constexpr int kUsage = 2;          // bad arguments, or no target directory
inline constexpr int kExtractFailed = 3;  // nothing unpacked; archive renamed NAME.bad or kept
inline constexpr int kDeleteFailed = 4;   // unpacked, but the archive is still there
inline constexpr int kLater = 5;          // the first archive is still arriving (empty, cut short,
                                          // changing): left for later
inline constexpr int kInterrupted = 130;  // a signal stopped the run; archive kept

// An upload still being written looks damaged or cut short. Such an
// archive is set aside only once it was last modified this long ago.
inline constexpr std::int64_t kSettleSeconds = 60;

// True when a file last modified at `mtime_ns` (nanoseconds since 1970) was
// modified within kSettleSeconds of `now` (seconds since 1970), either way:
// a clock a little ahead on the uploading side counts as now.
bool recently_modified(std::int64_t mtime_ns, std::int64_t now);

// `text` with NUL shown as \0 and other control bytes as \xNN, so that an
// error line holding a name is whole and one line.
std::string visible(std::string_view text);

struct Options {
  std::string fromskel, todir;
  Limits limits;
};

// The archive's path for the name `found` that a search for `fromskel`
// returned: the directory part of `fromskel` (all before its last '/') and
// the name; the name alone when `fromskel` has no '/'.
std::string archive_path(const std::string& fromskel, const std::string& found);

// True for the names failed archives are given (NAME.bad, NAME.bad2, ...,
// any case): they are never taken again.
bool is_bad_name(std::string_view name);

// A size such as "4096", "512K", "100M", "4G" (K, M, G: powers of 1024).
// False for anything else, zero, and what does not fit 64 bits.
bool parse_size(std::string_view text, std::uint64_t& bytes);

// One run; returns the exit status.
int feed(const Options& options, dosio::Disk& disk = dosio::posix_disk());

// The whole program: the command line, then one run.
int run(int argc, const char* const* argv);

}  // namespace arcfeed
