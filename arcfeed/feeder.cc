#include "arcfeed/feeder.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arcfeed/staging.h"
#include "dosio/dosio.h"
#include "dosio/fsops.h"
#include "version.h"

namespace arcfeed {
namespace {

constexpr int kMaxBadNames = 999;

void put(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

// An error line: the program, the file it concerns, what is wrong.
void error_line(const std::string& file, const std::string& what) {
  std::fflush(stdout);
  const std::string line = "arcfeed: " + visible(file) + ": " + visible(what) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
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

bool same_inode(const dosio::FileInfo& a, const dosio::FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

// True while `path` still names the file held open in `file` (an archive
// may be a symbolic link to it).
bool still_named(const std::string& path, const dosio::ReadOnlyFile& file) {
  dosio::FileInfo held, named;
  return file.info(held) && held.links > 0 && dosio::file_info(file.disk(), path, named, true) &&
         same_inode(held, named);
}

// Opens and locks the first match that no other run holds. Empty when
// every match is gone or held; `open_error` is set when the archive chosen
// cannot be opened.
std::string take_archive(dosio::Platform& platform, const std::string& fromskel,
                         dosio::ReadOnlyFile& file, dosio::FileInfo& taken, int& open_error) {
  dosio::DirSearch search;
  open_error = 0;
  if (!search.first(platform, fromskel, 0)) return {};
  do {
    const std::string& name = search.found().name;
    if (is_bad_name(name)) continue;
    const std::string path = archive_path(fromskel, name);
    if (!file.open(platform.disk(), path)) {
      if (errno == ENOENT) continue;  // taken and deleted by another run
      open_error = errno;
      return path;
    }
    // Where locks do not work at all (ENOLCK), the run goes on unlocked.
    if (!file.try_lock() && errno == EWOULDBLOCK) continue;
    // Another run may have finished with it between our search and lock.
    if (!still_named(path, file) || !file.info(taken)) continue;
    return path;
  } while (search.next());
  file.close();
  return {};
}

// Renames a failed archive out of the queue: NAME.bad, or NAME.bad2 ...
// when taken. Empty when it could not be renamed (`error` then set).
std::string rename_bad(dosio::Disk& disk, const std::string& path, int& error) {
  error = 0;
  for (int n = 1; n <= kMaxBadNames; ++n) {
    const std::string to = path + ".bad" + (n == 1 ? std::string() : std::to_string(n));
    if (dosio::rename_no_replace(disk, path, to) == 0) return to;
    if (errno != EEXIST) break;
  }
  error = errno;
  return {};
}

int left_for_later(const std::string& what) {
  put(what + ", left for later\n");
  std::fflush(stdout);
  return kLater;
}

int failed(const std::string& archive, const dosio::ReadOnlyFile& file,
           const dosio::FileInfo& taken, const Problem& problem) {
  if (problem.kind == Problem::Kind::kInterrupted) {
    error_line(archive, "interrupted; the archive is kept");
    return kInterrupted;
  }
  // The uploader is still at work, or may be: the next run looks again.
  if (problem.kind == Problem::Kind::kChanged)
    return left_for_later(archive + " changed while it was read");
  if (problem.kind == Problem::Kind::kDamaged &&
      recently_modified(taken.mtime_ns, dosio::now_seconds()))
    return left_for_later(archive + " is incomplete or damaged (" + visible(problem.text) +
                          ") and was modified within the last minute");
  error_line(archive, problem.text);
  if (archive_at_fault(problem) && still_named(archive, file)) {
    int err = 0;
    const std::string bad = rename_bad(file.disk(), archive, err);
    if (!bad.empty()) {
      put("Error extracting " + archive + ", archive kept as " + bad + "\n");
      std::fflush(stdout);
      return kExtractFailed;
    }
    error_line(archive, "cannot rename it out of the queue: " + std::string(std::strerror(err)));
  }
  put("Error extracting " + archive + ", archive kept\n");
  std::fflush(stdout);
  return kExtractFailed;
}

void print_usage() {
  put("Usage: ARCFEED fromskel todir\n");
  put("Example: ARCFEED E:\\BRAMBLENEWSGRP\\*.* F:\\PKTS2\n");
  std::fflush(stdout);
}

int usage_error(const std::string& what) {
  print_usage();
  std::fprintf(stderr, "arcfeed: %s; try 'arcfeed --help'\n", what.c_str());
  return kUsage;
}

void print_help() {
  put("Usage: arcfeed [--max-size SIZE] FROMSKEL TODIR\n"
      "Unpacks the first archive matching FROMSKEL (wildcards * and ? in its last\n"
      "component) into the directory TODIR, then deletes it. Each run takes one archive.\n"
      "\n"
      "  --max-size SIZE  refuse an archive that unpacks to more than SIZE bytes\n"
      "                   (suffixes K, M, G; default 4G)\n"
      "  --help           show this help and exit\n"
      "  --version        show the version and exit\n"
      "\n"
      "An archive that is damaged or refused is renamed NAME.bad (NAME.bad2, ...) and\n"
      "never taken again; rename it back to retry it. A damaged one modified within\n"
      "the last minute, or one that changes while it is read, may still be arriving:\n"
      "it is left for a later run (status 5).\n"
      "\n"
      "Exit status: 0 one archive unpacked and deleted; 1 no archive matches;\n"
      "2 usage error or TODIR missing; 3 the archive could not be unpacked;\n"
      "4 unpacked but not deleted; 5 the archive is empty or still arriving, left\n"
      "for later; 130 interrupted.\n");
}

}  // namespace

bool recently_modified(std::int64_t mtime_ns, std::int64_t now) {
  constexpr std::int64_t kNs = 1000000000;
  return mtime_ns > (now - kSettleSeconds) * kNs && mtime_ns < (now + kSettleSeconds) * kNs;
}

std::string visible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0) {
      out += "\\0";
    } else if (byte < 0x20 || byte == 0x7f) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string archive_path(const std::string& fromskel, const std::string& found) {
  const std::size_t slash = fromskel.rfind('/');
  if (slash == std::string::npos) return found;
  return fromskel.substr(0, slash) + "/" + found;
}

bool is_bad_name(std::string_view name) {
  std::size_t end = name.size();
  while (end > 0 && name[end - 1] >= '0' && name[end - 1] <= '9') --end;
  if (end < 4) return false;
  // A number follows only from 2 on: NAME.bad, NAME.bad2 ...
  if (end < name.size() && (name[end] == '0' || name.substr(end) == "1")) return false;
  return dosio::same_name(name.substr(end - 4, 4), ".bad");
}

bool parse_size(std::string_view text, std::uint64_t& bytes) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == 0 || value == 0) return false;
  int shift = 0;
  if (i + 1 == text.size()) {
    switch (text[i]) {
      case 'K':
      case 'k':
        shift = 10;
        break;
      case 'M':
      case 'm':
        shift = 20;
        break;
      case 'G':
      case 'g':
        shift = 30;
        break;
      default:
        return false;
    }
  } else if (i != text.size()) {
    return false;
  }
  if (value > (UINT64_MAX >> shift)) return false;
  bytes = value << shift;
  return true;
}

int feed(const Options& options, dosio::Disk& disk) {
  const std::string& todir = options.todir;
  dosio::Platform platform(disk);  // no root: arcfeed's paths are host paths
  dosio::DirSearch search;
  if (!search.first(platform, target_pattern(todir), dosio::kDirectory) ||
      (search.found().attrib & dosio::kDirectory) == 0) {
    put("Error, to directory " + todir + " does not exist\n");
    error_line(todir, "no such directory");
    return kUsage;
  }
  // A break stops the run between steps, removing what it staged; a write
  // past the file size limit fails like one on a full disk.
  dosio::install_break_handler();
  dosio::ignore_file_size_signal();

  for (const std::string& left : remove_leftovers(disk, todir))
    put("Removed " + left + ", left by an interrupted run\n");

  dosio::ReadOnlyFile file;
  dosio::FileInfo taken;
  int open_error = 0;
  const std::string archive = take_archive(platform, options.fromskel, file, taken, open_error);
  if (archive.empty()) {
    put(options.fromskel + " not found\n");
    std::fflush(stdout);
    return kNotFound;
  }

  echo("pkunzip -o " + archive + " " + todir);
  put("\n");
  Extraction x;
  if (open_error != 0) {
    x.problem = archive_problem(std::strerror(open_error));
  } else {
    x = extract_archive(archive, file, taken, todir, options.limits);
  }
  if (x.empty) return left_for_later(archive + " is empty");
  if (x.problem) return failed(archive, file, taken, x.problem);
  for (const std::string& name : x.placed) put("  inflating: " + join_path(todir, name) + "\n");

  echo("del " + archive);
  if (!platform.remove_file(archive)) {
    const int err = errno;
    put("\n");
    error_line(archive, std::string("cannot delete: ") + std::strerror(err));
    put("Error deleting " + archive + "\n");
    std::fflush(stdout);
    return kDeleteFailed;
  }
  put("\n");
  std::fflush(stdout);
  return kUnpacked;
}

int run(int argc, const char* const* argv) {
  Options options;
  std::vector<std::string> operands;
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (options_done || arg.size() < 2 || arg[0] != '-') {
      operands.emplace_back(arg);
    } else if (arg == "--") {
      options_done = true;
    } else if (arg == "--help") {
      print_help();
      return kUnpacked;
    } else if (arg == "--version") {
      put(std::string("arcfeed ") + kVersion + "\n");
      return kUnpacked;
    } else if (arg == "--max-size" || arg.starts_with("--max-size=")) {
      std::string_view value;
      if (arg == "--max-size") {
        if (i + 1 == argc) return usage_error("option '--max-size' needs a SIZE");
        value = argv[++i];
      } else {
        value = arg.substr(std::strlen("--max-size="));
      }
      if (!parse_size(value, options.limits.max_size))
        return usage_error("invalid size '" + std::string(value) + "' for --max-size");
    } else {
      return usage_error("unknown option '" + std::string(arg) + "'");
    }
  }
  if (operands.size() != 2) return usage_error("expected FROMSKEL and TODIR");
  options.fromskel = operands[0];
  options.todir = operands[1];
  return feed(options);
}

}  // namespace arcfeed
