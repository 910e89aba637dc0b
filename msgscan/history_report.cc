#include "msgscan/history_report.h"

#include <cinttypes>
#include <ctime>

#include "history/history.h"

namespace msgscan {
namespace {

std::string utc(std::int64_t when) {
  const std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  char buf[40];
  if (gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(when);
  }
  return buf;
}

std::string shown_id(const std::string& id) {
  return id.empty() ? "(no Message-ID: a hash of the article)" : id;
}

}  // namespace

int report_history(const std::string& root, std::FILE* out) {
  const history::History::Stats s = history::inspect(root);
  std::fprintf(out, "History: %s/HISTORY.DB\n", root.c_str());
  if (!s.sound) {
    std::fprintf(out, "Not sound: %s\n", s.problem.c_str());
    return 1;
  }
  std::fprintf(out, "Entries: %" PRIu64 ", %" PRIu64 " bytes", s.entries, s.file_bytes);
  if (s.wal_bytes > 0) {
    std::fprintf(out, " (and %" PRIu64 " bytes in HISTORY.WAL: a run was cut short)", s.wal_bytes);
  }
  std::fputc('\n', out);
  if (s.entries > 0) {
    std::fprintf(out, "Oldest: %s  %s\n", utc(s.oldest).c_str(), shown_id(s.oldest_id).c_str());
    std::fprintf(out, "Newest: %s  %s\n", utc(s.newest).c_str(), shown_id(s.newest_id).c_str());
  }
  std::fputs("Sound\n", out);
  return 0;
}

}  // namespace msgscan
