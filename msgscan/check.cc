/*
 * Checks one message file or a whole directory tree, and words the closing line. check_path()
 * sends a directory through walk(), which pairs message files with their indexes and calls itself
 * for subdirectories; a file goes straight to check_base(). Either way report() adds the result to
 * the caller's Summary and emits its problem lines, so counts build up over several calls. After
 * the walk the starting directory's history is inspected if it has one. summary_line() works from
 * the finished counts alone.
 */
#include "msgscan/check.h"

#include <set>
#include <utility>

#include "history/history.h"
#include "msgbase/reader.h"

namespace msgscan {

using msgbase::BaseResult;

namespace {

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

namespace {

constexpr int kMaxDepth = 32;
constexpr std::uint64_t kMaxDirs = 100000;

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

struct Walk {
  dosio::Platform& platform;
  Summary& summary;
  const LineSink& emit;
  std::uint64_t dirs = 0;
  // Directories searched, by device and inode: one reached again through a
  // symbolic link (or a loop of them) is not searched twice.
  std::set<std::pair<std::uint64_t, std::uint64_t>> searched = {};
  bool first_visit(const dosio::FindEntry& e) { return searched.insert({e.dev, e.ino}).second; }
};

void report(Walk& w, const BaseResult& r) {
  ++w.summary.bases;
  w.summary.messages += r.messages;
  if (!r.sound()) ++w.summary.unsound;
  for (const std::string& line : r.problems.lines()) w.emit(line);
}

// The ordinary file among `entries` named `name`: exactly, else without regard to case.
const dosio::FindEntry* find_file(const std::vector<dosio::FindEntry>& entries,
                                  std::string_view name) {
  const dosio::FindEntry* loose = nullptr;
  for (const auto& e : entries) {
    if (e.attrib & dosio::kDirectory) continue;
    if (e.name == name) return &e;
    if (!loose && dosio::same_name(e.name, name)) loose = &e;
  }
  return loose;
}

void walk(Walk& w, const std::string& dir, int depth) {
  // Depth is tested first, so a directory refused for its depth does not use up the directory
  // count.
  if (depth > kMaxDepth || ++w.dirs > kMaxDirs) {
    ++w.summary.walk_problems;
    w.emit(dir + ": " +
           (depth > kMaxDepth ? "directories nested more than 32 deep; not searched"
                              : "more than 100000 directories; not searched"));
    return;
  }
  // The listing is read to its end before anything is checked, because pairing a file with its
  // index needs all its neighbours.
  std::vector<dosio::FindEntry> entries;
  dosio::DirSearch search;
  if (search.first(w.platform, join(dir, "*"), dosio::kDirectory)) {
    do entries.push_back(search.found());
    while (search.next());
  }
  for (const auto& e : entries) {
    const std::string path = join(dir, e.name);
    if (e.attrib & dosio::kDirectory) {
      if (w.first_visit(e)) walk(w, path, depth + 1);
    } else if (msgbase::is_index_name(e.name)) {
      // An index is reported here only when its message file is gone. Otherwise the pair is
      // checked when the loop comes to the message file, and so is counted once.
      const std::string_view stem = std::string_view(e.name).substr(0, e.name.size() - 4);
      if (!find_file(entries, stem)) {
        BaseResult r(join(dir, std::string(stem)));
        r.problems.add("index " + path + " without its message file");
        report(w, r);
      }
    } else if (const auto* ndx = find_file(entries, e.name + ".ndx")) {
      // The index is passed under the name found, which may differ in case from e.name + ".ndx".
      report(w, msgbase::check_base(w.platform, path, join(dir, ndx->name), path));
    } else if (msgbase::looks_like_base(w.platform, path)) {
      report(w, msgbase::check_base(w.platform, path, path + ".ndx", path));
    }
  }
}

}  // namespace

void check_path(dosio::Platform& platform, const std::string& path, Summary& summary,
                const LineSink& emit) {
  if (msgbase::path_kind(platform, path) == msgbase::PathKind::kDirectory) {
    Walk w{platform, summary, emit};
    dosio::FindEntry self;
    // walk() marks only the directories it goes down into, so the start is marked here; otherwise
    // a link back to it would have its bases checked twice.
    if (platform.stat_entry(path, self)) w.first_visit(self);
    // The summary may carry bases from earlier calls, so only a change in the count shows that
    // this tree held one.
    const std::uint64_t before = summary.bases;
    walk(w, path, 0);
    if (summary.bases == before) emit(path + ": no message bases found");
    dosio::DirSearch history_db;
    if (history_db.first(platform, path + "/HISTORY.DB", 0)) {
      const history::History::Stats h = history::inspect(platform.disk(), path);
      if (!h.sound) {
        ++summary.bad_histories;
        emit(path + "/" + history_db.found().name +
             ": the Message-ID history is not sound: " + h.problem);
      }
    }
    return;
  }
  Walk w{platform, summary, emit};
  report(w, msgbase::check_base(platform, path, path + ".ndx", path));
}

std::string summary_line(const Summary& s) {
  std::string line = "checked " + plural(s.bases, "base", "bases") + ", " +
                     plural(s.messages, "message", "messages") + ": ";
  if (s.all_sound()) return line + "all sound";
  if (s.unsound > 0) line += plural(s.unsound, "base", "bases") + " with problems";
  // Each clause takes a comma only if one stands before it: two unsound bases and a refused
  // directory give "2 bases with problems, directories left unsearched".
  if (s.walk_problems > 0)
    line += std::string(s.unsound > 0 ? ", " : "") + "directories left unsearched";
  if (s.bad_histories > 0)
    line += std::string(s.unsound + s.walk_problems > 0 ? ", " : "") + "a history not sound";
  return line;
}

}  // namespace msgscan
