// The Newsgroups step: the article's first newsgroup becomes the path of its
// message file below the root directory.
#include <cstdarg>
#include <cstdio>
#include <unordered_map>

#include "gleaner/gleaner.h"
#include "msgbase/globals.h"
#include "textutil/textutil.h"

namespace {

// Device names that a message file may not bear.
constexpr std::string_view kDevices[] = {"aux", "lpt1", "prn"};

// The way of a Newsgroups value, as worked out the last time it came, and
// the notices it printed then. Only a way that made nothing is kept. It stays
// good until a directory is made where its message file would go (the file
// would then collide with it); anything removed below the root forgets all.
struct Route {
  std::string oldecho, echoname, echo_fname, notices;
  std::string file_host;  // the host path searched for a collision
};
std::unordered_map<std::string, Route> g_routes;
std::uint64_t g_routes_generation = 0;
std::uint64_t g_dirs_made = 0;
std::string g_file_host;  // file_host of the way being worked out
// A route takes about 300 bytes: 2,048 of them keep a feed of many groups
// within the memory goal; a feed of more first groups works some out again.
constexpr std::size_t kRoutesMax = 2048;
std::string* g_notices = nullptr;  // where say() records, while a way is worked out

bool route(std::string& oldecho);

}  // namespace

void say(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  const std::size_t len =
      static_cast<std::size_t>(n) < sizeof text ? static_cast<std::size_t>(n) : sizeof text - 1;
  std::fwrite(text, 1, len, stdout);
  if (g_notices != nullptr) g_notices->append(text, len);
}

void route_dir_made(std::string_view path) {
  ++g_dirs_made;
  const std::string host = dosio::host_path(path);
  std::erase_if(g_routes, [&](const auto& r) { return r.second.file_host == host; });
}

bool newsgroups(std::string_view line, std::string& oldecho) {
  if (g_routes_generation != dosio::fs_generation() || g_routes.size() >= kRoutesMax) {
    g_routes.clear();
    g_routes_generation = dosio::fs_generation();
  }
  // The first newsgroup: what follows "Newsgroups: ", cut at its first comma.
  echoname = substr(line, 12, kEchoTake);
  rtrim(echoname);
  const int foundpos = at(",", echoname);
  if (foundpos > 0) echoname.erase(static_cast<std::size_t>(foundpos));

  if (const auto it = g_routes.find(echoname); it != g_routes.end()) {
    const Route& r = it->second;
    if (!r.notices.empty()) std::fwrite(r.notices.data(), 1, r.notices.size(), stdout);
    oldecho = r.oldecho;
    echoname = r.echoname;
    echo_fname = r.echo_fname;
    return true;
  }
  Route r;
  g_notices = &r.notices;
  const std::uint64_t dirs_before = g_dirs_made;
  const std::string name = echoname;
  const bool ok = route(oldecho);
  g_notices = nullptr;
  // Only a way that made nothing is the same the next time.
  if (ok && g_dirs_made == dirs_before && g_routes_generation == dosio::fs_generation()) {
    r.file_host = g_file_host;
    r.oldecho = oldecho;
    r.echoname = echoname;
    r.echo_fname = echo_fname;
    g_routes.emplace(name, std::move(r));
  }
  return ok;
}

namespace {

// The rest of the step, on the first newsgroup in echoname.
bool route(std::string& oldecho) {
  if (echoname.size() > static_cast<std::size_t>(kEchoNameMax)) {
    say("Error, echoname %s greater than 35 characters\n", echoname.c_str());
    return false;
  }
  oldecho = echoname;
  replchr(echoname, '.', '/');
  echoname = crtdirs(echoname, rootname);
  if (rootname.size() + echoname.size() > static_cast<std::size_t>(kEchoPathMax)) {
    say("Error, %s + %s greater than 40 characters\n", rootname.c_str(), echoname.c_str());
    return false;
  }
  echo_fname = rootname + echoname;

  const int slash = rat("/", echo_fname);
  const int testlen = static_cast<int>(echo_fname.size()) - slash - 1;
  const std::string_view fname_test = std::string_view(echo_fname).substr(slash + 1);
  bool device = false;
  for (std::string_view d : kDevices) device = device || fname_test == d;
  if (device) echo_fname += '2';
  if (testlen > 8) echo_fname.erase(static_cast<std::size_t>(slash + 1 + 8));  // keep 8 characters

  // A message file may not take the name of a directory.
  g_file_host = dosio::host_path(echo_fname);
  dosio::DirSearch search;
  if (search.first(echo_fname, dosio::kDirectory) && search.found().attrib == dosio::kDirectory) {
    if (testlen >= 8)
      echo_fname.back() = '2';
    else
      echo_fname += '2';
    say("Directory collision, new name is %s\n", echo_fname.c_str());
  }
  return true;
}

}  // namespace
