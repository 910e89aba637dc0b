#include "arcfeed/feeder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "arcfeed/extract.h"
#include "arcfeed/staging.h"
#include "arcfeed/substr.h"
#include "dosio/dosio.h"
#include "textutil/textutil.h"

namespace arcfeed {
namespace {

void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// A command is echoed as text, without a line end, and shown before its own output.
void echo(std::string_view command) {
  put(command);
  std::fflush(stdout);
}

// The search pattern that finds `todir` itself. A trailing slash would leave
// the search no name to look for; "dir/." finds the directory "dir".
std::string target_pattern(const std::string& todir) {
  return !todir.empty() && todir.back() == '/' ? todir + "." : todir;
}

}  // namespace

std::string archive_path(const std::string& fromskel, const std::string& found) {
  const int foundpos = rat("/", fromskel);
  if (foundpos < 0) return found;
  std::string fromdir = arcfeed::substr(fromskel, 0, foundpos);
  // A directory part that the copy cuts short (bytes of 128 and above, over
  // 200 characters) would name another path: it is taken whole.
  if (fromdir.size() != static_cast<std::size_t>(foundpos)) fromdir = fromskel.substr(0, foundpos);
  return fromdir + "/" + found;
}

int feed(const std::string& fromskel, const std::string& todir) {
  dosio::DirSearch search;
  if (!search.first(target_pattern(todir), dosio::kDirectory)) {
    std::printf("Error, to directory %s does not exist\n", todir.c_str());
    return kNotFound;
  }
  if (!search.first(fromskel, 0)) {
    std::printf("%s not found\n", fromskel.c_str());
    return kNotFound;
  }
  const std::string archive = archive_path(fromskel, search.found().name);

  echo("pkunzip -o " + archive + " " + todir);
  put("\n");
  std::vector<std::string> placed;
  const std::string err = extract_archive(archive, todir, placed);
  for (const std::string& name : placed) put("  inflating: " + join_path(todir, name) + "\n");
  if (!err.empty()) {
    put("  error: " + err + "\n");
    put("Error extracting " + archive + ", archive kept\n");
    std::fflush(stdout);
    return kExtractFailed;
  }

  echo("del " + archive);
  if (dosio::remove_file(archive) != 0) {
    put("\n  error: " + std::string(std::strerror(errno)) + "\n");
    put("Error deleting " + archive + "\n");
    std::fflush(stdout);
    return kDeleteFailed;
  }
  put("\n");
  std::fflush(stdout);
  return kUnpacked;
}

int run(int argc, const char* const* argv) {
  if (argc != 3) {
    put("Usage: ARCFEED fromskel todir\n");
    put("Example: ARCFEED E:\\BRAMBLENEWSGRP\\*.* F:\\PKTS2\n");
    std::fflush(stdout);
    return kUsage;
  }
  return feed(argv[1], argv[2]);
}

}  // namespace arcfeed
