#include <cstdio>

#include "dosio/dosio.h"
#include "gleaner/gleaner.h"

namespace {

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

void make_level(const std::string& dirwork2) {
  say("Creating directory %s\n", dirwork2.c_str());
  if (dosio::make_dir(dirwork2) != 0) say("Error creating directory!\n");
  route_dir_made(dirwork2);
}

}  // namespace

std::string crtdirs(std::string_view echoname, std::string_view rootname) {
  std::string done;  // the levels handled so far, renamed ones renamed
  std::size_t pos = 0;
  for (std::size_t slash; (slash = echoname.find('/', pos)) != std::string_view::npos;
       pos = slash + 1) {
    std::string level(echoname.substr(pos, slash - pos));
    std::string dirwork2 = std::string(rootname) + done + level;
    dosio::DirSearch search;
    if (!search.first(dirwork2, dosio::kDirectory)) {
      make_level(dirwork2);
    } else if ((search.found().attrib & dosio::kDirectory) == 0) {
      // The level is the message file of a parent group: its child groups
      // live under the renamed level, the same on every run.
      level = renamed(level);
      dirwork2 = std::string(rootname) + done + level;
      say("Directory collision, new name is %s\n", dirwork2.c_str());
      if (!search.first(dirwork2, dosio::kDirectory)) make_level(dirwork2);
    }
    done += level;
    done += '/';
  }
  done += echoname.substr(pos);
  return done;
}
