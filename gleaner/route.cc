#include "gleaner/route.h"

#include <cstdarg>
#include <cstdio>

#include "dosio/dosio.h"
#include "textutil/textutil.h"

namespace gleaner {

namespace {

constexpr int kEchoNameMax = 35;  // newsgroup name after the comma cut
constexpr int kEchoPathMax = 40;  // root plus newsgroup path
constexpr int kEchoTake = 40;     // characters taken from a Newsgroups line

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
// character replaced by "2" in a long one (programming -> program2).
std::string renamed(std::string_view level) {
  std::string name(level.substr(0, 8));
  if (level.size() < 8)
    name += '2';
  else
    name[7] = '2';
  return name;
}

// A name that no DOS file can have, or that would change what the path
// names: wildcards, control characters, blanks, commas, separators, and a
// level made of dots only (an empty level once the dots are separators).
bool bad_name(std::string_view name) {
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F || c == ' ' || c == '*' || c == '?' || c == ',' || c == '/' ||
        c == '\\')
      return true;
  }
  return name.empty() || name.front() == '.' || name.back() == '.' ||
         name.find("..") != std::string_view::npos;
}

bool route(dosio::Platform& platform, std::string_view rootname, const Console& console,
           std::string& echoname, Route& out, std::string& notices, bool& file_exists,
           Refusal& why) {
  if (echoname.size() > static_cast<std::size_t>(kEchoNameMax)) {
    console.alwaysf("Error, echoname %s greater than 35 characters\n", echoname.c_str());
    why = Refusal::kTooLong;
    return false;
  }
  if (bad_name(echoname)) {
    console.alwaysf("Error, echoname %s is no name for a message base\n", echoname.c_str());
    why = Refusal::kBadName;
    return false;
  }
  out.oldecho = echoname;
  replchr(echoname, '.', '/');
  echoname = crtdirs(platform, echoname, rootname, console, notices);
  if (rootname.size() + echoname.size() > static_cast<std::size_t>(kEchoPathMax)) {
    console.alwaysf("Error, %.*s + %s greater than 40 characters\n",
                    static_cast<int>(rootname.size()), rootname.data(), echoname.c_str());
    why = Refusal::kPathTooLong;
    return false;
  }
  std::string& echo_fname = out.echo_fname;
  echo_fname = std::string(rootname) + echoname;

  const int slash = rat("/", echo_fname);
  const int testlen = static_cast<int>(echo_fname.size()) - slash - 1;
  if (is_device_name(std::string_view(echo_fname).substr(static_cast<std::size_t>(slash + 1))))
    echo_fname += '2';
  if (testlen > 8) echo_fname.erase(static_cast<std::size_t>(slash + 1 + 8));  // keep 8 characters

  // A message file may not take the name of a directory.
  dosio::DirSearch search;
  file_exists = false;
  if (search.first(platform, echo_fname, dosio::kDirectory)) {
    if (search.found().attrib == dosio::kDirectory) {
      if (testlen >= 8)
        echo_fname.back() = '2';
      else
        echo_fname += '2';
      say(console, notices, "Directory collision, new name is %s\n", echo_fname.c_str());
      file_exists = file(platform, echo_fname) != 0;
    } else {
      file_exists = (search.found().attrib & dosio::kDirectory) == 0;
    }
  }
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

bool newsgroups(dosio::Platform& platform, std::string_view line, std::string_view rootname,
                const Console& console, RouteCache& cache, Route& out, Refusal& why) {
  why = Refusal::kNone;
  // The first newsgroup: what follows "Newsgroups: ", cut at its first
  // comma. Looked up as a view of the line: a known one costs no copy.
  std::string_view first = rtrim(substr(line, 12, kEchoTake));
  const int foundpos = at(",", first);
  if (foundpos > 0) first = first.substr(0, static_cast<std::size_t>(foundpos));

  if (const auto* known = cache.find(first)) {
    console.progress(known->notices);
    out.oldecho.assign(first);
    out.echo_fname = known->echo_fname;
    out.notices = known->notices;
    return true;
  }
  const std::string name(first);
  std::string echoname(first);
  std::string notices;
  bool file_exists = false;
  Route r;
  if (!route(platform, rootname, console, echoname, r, notices, file_exists, why)) return false;
  r.notices = std::move(notices);
  // A way whose message file is still to be made is kept once it is made.
  if (file_exists) cache.add(name, r, r.notices);
  out = std::move(r);
  return true;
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
