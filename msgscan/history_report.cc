/*
 * Turns the statistics that history::inspect gathers for a root into lines of text and an exit
 * status. An unsound result ends the report with its problem, before any figure is printed.
 */
#include "msgscan/history_report.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "history/history.h"

namespace msgscan {
namespace {

std::string utc(std::int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  char buf[40];
  // gmtime_r fails when the year does not fit a tm; the bare number of seconds is shown then, so a
  // damaged time still prints something.
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(when);
  }
  return buf;
}

// The history keeps a 64-bit key per article, not the Message-ID itself.
std::string shown_key(std::uint64_t key) {
  // Sixteen hex digits and the closing NUL.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016" PRIx64, key);
  return std::string("key ") + hex +
         ((key >> 63) != 0 ? " (an article without Message-ID)" : " (a Message-ID)");
}

}  // namespace

int report_history(dosio::Platform& platform, const std::string& root, std::FILE* out) {
  const history::History::Stats s = history::inspect(platform.disk(), root);
  std::fprintf(out, "History: %s/HISTORY.DB\n", root.c_str());
  if (!s.sound) {
    std::fprintf(out, "Not sound: %s\n", s.problem.c_str());
    return 1;
  }
  std::fprintf(out, "Entries: %" PRIu64 ", %" PRIu64 " bytes in %" PRIu64 " buckets\n", s.entries,
               s.file_bytes, s.buckets);
  // An empty history has no oldest or newest entry to show.
  if (s.entries > 0) {
    std::fprintf(out, "Oldest: %s  %s\n", utc(s.oldest).c_str(), shown_key(s.oldest_key).c_str());
    std::fprintf(out, "Newest: %s  %s\n", utc(s.newest).c_str(), shown_key(s.newest_key).c_str());
  }
  std::fputs("Sound\n", out);
  return 0;
}

}  // namespace msgscan
