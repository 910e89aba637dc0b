#include "msgscan/groups.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>

#include "dosio/dosio.h"
#include "msgbase/reader.h"

namespace msgscan {

using msgbase::GroupLine;
using msgbase::kGroupsList;
using msgbase::parse_group_line;

namespace {

// A longer line is reported, not held: the list is read in constant memory.
constexpr std::size_t kMaxLine = 1024;

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out += '/';
  return out.append(name);
}

// The list under `root` as stored on disk, named exactly or else without
// regard to case; empty when there is none.
std::string find_list(dosio::Platform& platform, const std::string& root) {
  dosio::DirSearch search;
  std::string loose;
  if (search.first(platform, join(root, "*"), 0)) {
    do {
      const std::string& name = search.found().name;
      if (name == kGroupsList) return join(root, name);
      if (loose.empty() && dosio::same_name(name, kGroupsList)) loose = join(root, name);
    } while (search.next());
  }
  return loose;
}

// Called with each line's number and the line without its line end, or
// with `too_long` set and no line.
using LineFn = std::function<void(std::uint64_t number, std::string_view line, bool too_long)>;

// False, with errno set, when the file cannot be opened or read to its end.
bool read_lines(dosio::Platform& platform, const std::string& path, const LineFn& fn) {
  dosio::File file;
  if (!file.open(platform, path)) return false;
  file.keep_nul();  // a NUL in the list is a fault to report
  std::uint64_t number = 0;
  for (std::string_view line; file.read_line(kMaxLine, line);) {
    ++number;
    if (line.back() != '\n' && line.size() == kMaxLine) {
      fn(number, {}, true);
      while (file.read_line(kMaxLine, line) && line.back() != '\n') {
      }
      continue;
    }
    if (line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(number, line, false);
  }
  return !file.error();
}

}  // namespace

int list_groups(dosio::Platform& platform, const std::string& root, std::FILE* out,
                std::FILE* err) {
  switch (msgbase::path_kind(platform, root)) {
    case msgbase::PathKind::kDirectory:
      break;
    case msgbase::PathKind::kMissing:
      std::fprintf(err, "msgscan: %s: no such directory\n", root.c_str());
      return 1;
    default:
      std::fprintf(err, "msgscan: %s: not a directory\n", root.c_str());
      return 1;
  }
  const std::string path = find_list(platform, root);
  if (path.empty()) {
    std::fprintf(err, "msgscan: %s: no such file (gleaner writes it when it creates a base)\n",
                 join(root, kGroupsList).c_str());
    return 1;
  }
  auto cannot_read = [&] {
    std::fprintf(err, "msgscan: %s: cannot be read: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  };

  // The list is read twice, so that the columns fit without holding it.
  const std::string_view kGroup = "Newsgroup", kPath = "DOS path";
  std::size_t group_width = kGroup.size(), path_width = kPath.size();
  const bool measured =
      read_lines(platform, path, [&](std::uint64_t, std::string_view line, bool too_long) {
        GroupLine g;
        if (too_long || !parse_group_line(line, g).empty()) return;
        group_width = std::max(group_width, g.group.size());
        path_width = std::max(path_width, g.dos_path.size());
      });
  if (!measured) return cannot_read();

  auto row = [&](std::string_view group, std::string_view dos_path, std::string_view created) {
    std::fprintf(out, "%-*.*s  %-*.*s  %.*s\n", static_cast<int>(group_width),
                 static_cast<int>(group.size()), group.data(), static_cast<int>(path_width),
                 static_cast<int>(dos_path.size()), dos_path.data(),
                 static_cast<int>(created.size()), created.data());
  };
  row(kGroup, kPath, "Created");
  int status = 0;
  const bool printed =
      read_lines(platform, path, [&](std::uint64_t number, std::string_view line, bool too_long) {
        GroupLine g;
        const std::string why = too_long ? "longer than " + std::to_string(kMaxLine) + " bytes"
                                         : parse_group_line(line, g);
        if (why.empty()) return row(g.group, g.dos_path, g.created);
        std::fflush(out);  // the error shows where the line would have been
        std::fprintf(err, "msgscan: %s: line %llu: %s\n", path.c_str(),
                     static_cast<unsigned long long>(number), why.c_str());
        status = 1;
      });
  if (!printed) return cannot_read();
  return status;
}

}  // namespace msgscan
