#include "gleaner/route.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "dosio/dosio.h"
#include "msgbase/groups_list.h"
#include "textutil/textutil.h"

namespace gleaner {

namespace {

// Prints a line and keeps it for the route's notices.
void say(const Console& console, std::string& notices, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void say(const Console& console, std::string& notices, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  const std::size_t len =
      static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
  console.progress(std::string_view(text, len));
  notices.append(text, len);
}

// The collision rule's new name: "2" appended to a short name, the eighth
// character replaced by "2" in a long one (programming -> program2); and
// so on with 3, 4 ... (10 and up take the last two characters).
std::string renamed(std::string_view level, int n = 2) {
  const std::string digits = std::to_string(n);
  std::string name(level.substr(0, 8));
  if (name.size() + digits.size() > 8) name.resize(8 - digits.size());
  return name + digits;
}

// The length of a path ('/' between levels) as DOS names it: each level
// cut to 8 characters, a device name lengthened by one.
std::size_t dos_length(std::string_view path) {
  std::size_t n = 0;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view level = path.substr(from, slash - from);
    n += std::min<std::size_t>(level.size(), 8) + (is_device_name(level) ? 1 : 0);
    if (slash < path.size()) ++n;
    from = slash + 1;
  }
  return n;
}

// The refusal of a path too long for DOS, with the path as DOS names it.
void too_long(const Console& console, std::string_view rootname, std::string_view path) {
  std::string dos;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view level = path.substr(from, slash - from);
    if (!dos.empty()) dos += '/';
    dos.append(level.substr(0, 8));
    if (is_device_name(level)) dos += '2';
    from = slash + 1;
  }
  console.alwaysf("Error, %.*s + %s greater than %zu characters\n",
                  static_cast<int>(rootname.size()), rootname.data(), dos.c_str(), kDosPathMax);
}

enum class Entry { kNone, kFile, kDirectory, kOther };

Entry entry_at(dosio::Platform& platform, const std::string& path) {
  dosio::DirSearch search;
  if (!search.first(platform, path, dosio::kDirectory)) return Entry::kNone;
  const int attrib = search.found().attrib;
  if (attrib == dosio::kDirectory) return Entry::kDirectory;
  return (attrib & dosio::kDirectory) == 0 ? Entry::kFile : Entry::kOther;
}

// A newsgroup name no longer than this: a line of GROUPS.LST holds it.
constexpr std::size_t kGroupNameMax = 255;

// A name that no DOS file can have, or that would change what the path
// names: wildcards, control characters, blanks, commas, separators, and a
// level made of dots only (an empty level once the dots are separators);
// or a name longer than any newsgroup's.
bool bad_name(std::string_view name) {
  if (name.size() > kGroupNameMax) return true;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '*' || c == '?' || c == ',' || c == '/' ||
        c == '\\')
      return true;
  }
  return name.empty() || name.front() == '.' || name.back() == '.' ||
         name.find("..") != std::string_view::npos;
}

bool route(dosio::Platform& platform, std::string_view rootname, const Console& console,
           const BaseOwners* owners, std::string& echoname, Route& out, std::string& notices,
           bool& file_exists, Refusal& why) {
  if (bad_name(echoname)) {
    // A name of thousands of characters is shown by its beginning.
    const int shown = echoname.size() > 80 ? 77 : static_cast<int>(echoname.size());
    console.alwaysf("Error, echoname %.*s%s is no name for a message base\n", shown,
                    echoname.c_str(), echoname.size() > 80 ? "..." : "");
    why = Refusal::kBadName;
    return false;
  }
  out.oldecho = echoname;
  replchr(echoname, '.', '/');
  // Judged before any directory is made for it.
  if (rootname.size() + dos_length(echoname) > kDosPathMax) {
    too_long(console, rootname, echoname);
    why = Refusal::kPathTooLong;
    return false;
  }
  echoname = crtdirs(platform, echoname, rootname, console, notices);
  std::string& echo_fname = out.echo_fname;
  echo_fname = std::string(rootname) + echoname;

  const int slash = rat("/", echo_fname);
  const auto last_at = static_cast<std::size_t>(slash + 1);
  const std::string last = echo_fname.substr(last_at);  // the group's last level, whole
  const int testlen = static_cast<int>(last.size());
  if (is_device_name(last)) echo_fname += '2';
  if (testlen > 8) echo_fname.erase(last_at + 8);  // keep 8 characters

  // A message file may not take the name of a directory.
  Entry at = entry_at(platform, echo_fname);
  if (at == Entry::kDirectory) {
    if (testlen >= 8)
      echo_fname.back() = '2';
    else
      echo_fname += '2';
    say(console, notices, "Directory collision, new name is %s\n", echo_fname.c_str());
    at = entry_at(platform, echo_fname);
  }
  // Nor the base of another group: the group gets a name of its own, the
  // first one free (no file, no directory, no owner), the same on every run
  // as the list keeps what each group took.
  const std::string* owner = owners != nullptr ? owners->owner(echo_fname) : nullptr;
  if (owner != nullptr && *owner != out.oldecho) {
    const std::string taken = echo_fname;
    const std::string* other = owner;
    for (int n = 2;; ++n) {
      echo_fname.resize(last_at);
      echo_fname += renamed(is_device_name(last) ? last + '2' : last, n);
      at = entry_at(platform, echo_fname);
      owner = owners->owner(echo_fname);
      if (owner != nullptr ? *owner == out.oldecho : at == Entry::kNone) break;
      if (n == 99) {
        console.alwaysf("Error, no free name for the base of %s beside %s\n", out.oldecho.c_str(),
                        taken.c_str());
        why = Refusal::kPathTooLong;
        return false;
      }
    }
    say(console, notices, "Group collision, %s is the base of %s, new name is %s\n", taken.c_str(),
        other->c_str(), echo_fname.c_str());
  }
  if (dos_length(echo_fname) > kDosPathMax) {
    // Renamed levels made it longer.
    too_long(console, rootname, echo_fname.substr(rootname.size()));
    why = Refusal::kPathTooLong;
    return false;
  }
  file_exists = at == Entry::kFile;
  out.unowned = owners != nullptr && file_exists && owner == nullptr;
  return true;
}

}  // namespace

bool is_device_name(std::string_view name) {
  static constexpr std::string_view kDevices[] = {"con",  "nul",  "aux",  "prn",  "com1", "com2",
                                                  "com3", "com4", "lpt1", "lpt2", "lpt3", "clock$"};
  for (std::string_view d : kDevices)
    if (dosio::same_name(name, d)) return true;
  return false;
}

const RouteCache::Known* RouteCache::find(std::string_view name) {
  if (generation_ != platform_.generation() || routes_.size() >= kMax) {
    routes_.clear();
    generation_ = platform_.generation();
  }
  const auto it = routes_.find(name);
  return it == routes_.end() ? nullptr : &it->second;
}

void RouteCache::add(const std::string& name, const Route& r, std::string notices) {
  if (generation_ == platform_.generation())
    routes_.emplace(name, Known{r.echo_fname, std::move(notices)});
}

std::string BaseOwners::key(std::string_view dos_path) {
  const std::size_t slash = dos_path.find('\\');
  return std::string(slash == std::string_view::npos ? std::string_view()
                                                     : dos_path.substr(slash + 1));
}

void BaseOwners::load(dosio::Platform& platform, std::string_view rootname,
                      std::vector<std::string>& notes) {
  owners_.clear();
  const std::string path = std::string(rootname) + std::string(msgbase::kGroupsList);
  dosio::File list;
  if (!list.open(platform, path)) {
    if (errno != ENOENT) notes.push_back("Error reading " + path + ": " + std::strerror(errno));
    return;
  }
  std::uint64_t number = 0;
  for (std::string_view line; list.read_line(4096, line);) {
    ++number;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    msgbase::GroupLine g;
    const std::string why = msgbase::parse_group_line(line, g);
    if (!why.empty()) {
      notes.push_back(path + " line " + std::to_string(number) + " skipped: " + why);
      continue;
    }
    owners_.emplace(key(g.dos_path), g.group);  // the first line of a base holds
  }
  if (list.error()) notes.push_back("Error reading " + path + ": " + std::strerror(errno));
}

const std::string* BaseOwners::owner(std::string_view path) const {
  if (owners_.empty()) return nullptr;
  const auto it = owners_.find(key(msgbase::dos_path(path)));
  return it == owners_.end() ? nullptr : &it->second;
}

void BaseOwners::take(std::string_view group, std::string_view path) {
  owners_.emplace(key(msgbase::dos_path(path)), group);
}

Refusal RouteCache::refused(std::string_view name) const {
  const auto it = refused_.find(name);
  return it == refused_.end() ? Refusal::kNone : it->second;
}

void RouteCache::refuse(std::string_view name, Refusal why) {
  if (refused_.size() >= kRefusedMax) refused_.clear();
  refused_.emplace(name, why);
}

bool newsgroups(dosio::Platform& platform, std::string_view line, std::string_view rootname,
                const Console& console, RouteCache& cache, const BaseOwners* owners, Route& out,
                Refusal& why) {
  why = Refusal::kNone;
  // The groups follow "Newsgroups: ", separated by commas; looked up as
  // views of the line: a known one costs no copy.
  std::string_view rest = line.size() > 12 ? line.substr(12) : std::string_view();
  bool first = true;
  do {
    std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) comma = rest.size();
    std::string_view group = rest.substr(0, comma);
    rest = comma < rest.size() ? rest.substr(comma + 1) : std::string_view();
    while (!group.empty() && (group.front() == ' ' || group.front() == '\t'))
      group.remove_prefix(1);
    group = rtrim(group);
    if (group.empty() && !(first && rest.empty())) continue;  // "a,,b": nothing between
    if (const auto* known = cache.find(group)) {
      console.progress(known->notices);
      out.oldecho.assign(group);
      out.echo_fname = known->echo_fname;
      out.notices = known->notices;
      out.unowned = false;
      return true;
    }
    Refusal refusal = cache.refused(group);
    if (refusal == Refusal::kNone) {
      std::string echoname(group);
      std::string notices;
      bool file_exists = false;
      Route r;
      if (route(platform, rootname, console, owners, echoname, r, notices, file_exists, refusal)) {
        r.notices = std::move(notices);
        // A way whose message file is still to be made is kept once it is made.
        if (file_exists) cache.add(std::string(group), r, r.notices);
        out = std::move(r);
        return true;
      }
      cache.refuse(group, refusal);
    }
    if (first) why = refusal;
    first = false;
  } while (!rest.empty());
  return false;
}

std::string crtdirs(dosio::Platform& platform, std::string_view echoname, std::string_view rootname,
                    const Console& console, std::string& notices) {
  std::string done;  // the levels handled so far, renamed ones renamed
  std::size_t pos = 0;
  for (std::size_t slash; (slash = echoname.find('/', pos)) != std::string_view::npos;
       pos = slash + 1) {
    std::string level(echoname.substr(pos, slash - pos));
    if (is_device_name(level)) level += '2';  // no directory can bear it on DOS
    std::string dirwork2 = std::string(rootname) + done + level;
    dosio::DirSearch search;
    if (!search.first(platform, dirwork2, dosio::kDirectory)) {
      console.progressf("Creating directory %s\n", dirwork2.c_str());
      if (!platform.make_dir(dirwork2)) console.progress("Error creating directory!\n");
    } else if ((search.found().attrib & dosio::kDirectory) == 0) {
      // The level is the message file of a parent group: its child groups
      // live under the renamed level, the same on every run.
      level = renamed(level);
      dirwork2 = std::string(rootname) + done + level;
      say(console, notices, "Directory collision, new name is %s\n", dirwork2.c_str());
      if (!search.first(platform, dirwork2, dosio::kDirectory)) {
        console.progressf("Creating directory %s\n", dirwork2.c_str());
        if (!platform.make_dir(dirwork2)) console.progress("Error creating directory!\n");
      }
    }
    done += level;
    done += '/';
  }
  done += echoname.substr(pos);
  return done;
}

}  // namespace gleaner
