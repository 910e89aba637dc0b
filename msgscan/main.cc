// msgscan: lists, prints and checks message bases.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "msgscan/check.h"
#include "msgscan/groups.h"
#include "msgscan/history_report.h"
#include "msgscan/listing.h"
#include "version.h"

namespace {

constexpr const char* kUsage =
    "usage: msgscan [--utf8] BASE       list the messages of a base\n"
    "       msgscan [--utf8] --text N BASE  print the text of message N\n"
    "       msgscan --check PATH...     check bases; a directory: every base under it\n"
    "       msgscan --history ROOT      show the Message-ID history of a root\n"
    "       msgscan --groups ROOT       list the bases gleaner created under ROOT\n"
    "       msgscan --help              show this text\n"
    "       msgscan --version           show the version\n"
    "BASE is a message file; its index is BASE.ndx beside it. --utf8 shows the\n"
    "board's code page 437 as UTF-8.\n"
    "Exit status: 0 done (with --check: every base sound), 1 a base unsound or\n"
    "unreadable (--groups: the list missing, unreadable or with a malformed line),\n"
    "2 wrong usage.\n";

// Returns the exit status, so that a caller can report and leave in one return statement.
int usage_error(const std::string& why) {
  std::fprintf(stderr, "msgscan: %s\n%s", why.c_str(), kUsage);
  return 2;
}

// Takes decimal digits only, with no sign or spaces; `out` is written only on success.
bool parse_number(std::string_view s, std::uint32_t& out) {
  // 4294967295 has ten digits, and ten digits cannot overflow the 64-bit sum. Leading zeros count
  // towards the ten.
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too many: 4294967296 is refused here.
  if (v > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// A lone "-" is no option and so names a base. "--" does count as one, which is why main exempts
// it.
bool is_option(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-';
}

// One summary is passed along for all paths, so the closing line and the exit status cover them
// together.
int run_check(dosio::Platform& platform, const std::vector<std::string>& paths) {
  msgscan::Summary summary;
  const msgscan::LineSink emit = [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
  };
  for (const std::string& path : paths) msgscan::check_path(platform, path, summary, emit);
  std::printf("%s\n", msgscan::summary_line(summary).c_str());
  return summary.all_sound() ? 0 : 1;
}

int run_version(const std::vector<std::string>& args) {
  if (args.size() != 1) return usage_error("--version takes no arguments");
  std::printf("msgscan %s\n", kVersion);
  return 0;
}

int run_groups(dosio::Platform& platform, const std::vector<std::string>& args) {
  if (args.size() != 2) return usage_error("--groups needs one root directory");
  return msgscan::list_groups(platform, args[1], stdout, stderr);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --utf8 goes with a listing or a text, before or after --text N.
  bool utf8 = false;
  // The search stops at "--", so a base really named --utf8 can be given after it. After an erase
  // `i` stays put, because the next argument has moved into its place.
  for (std::size_t i = 0; i < args.size() && args[i] != "--";) {
    if (args[i] == "--utf8") {
      utf8 = true;
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Tested after --utf8 is taken out, so that `msgscan --utf8` alone ends here too and args[0]
  // below exists.
  if (args.empty()) return usage_error("no base given");
  for (const std::string& a : args)
    if (a.empty()) return usage_error("an empty name names no base");
  // Refers into `args`, which must not be changed from here on; the branches below edit copies.
  const std::string& first = args[0];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // No root: msgscan takes every path as given.
  dosio::Platform platform;
  // --help has already returned, so it alone among these tolerates --utf8.
  if (utf8 &&
      (first == "--version" || first == "--groups" || first == "--check" || first == "--history"))
    return usage_error("--utf8 goes with a listing or --text");
  if (first == "--version") return run_version(args);
  if (first == "--groups") return run_groups(platform, args);
  if (first == "--check") {
    std::vector<std::string> paths(args.begin() + 1, args.end());
    // Only the first "--" is dropped; a later one is a path like the others.
    if (!paths.empty() && paths[0] == "--") paths.erase(paths.begin());
    if (paths.empty()) return usage_error("--check needs a base or a directory");
    return run_check(platform, paths);
  }
  if (first == "--history") {
    if (args.size() != 2) return usage_error("--history needs one root directory");
    return msgscan::report_history(platform, args[1], stdout);
  }
  if (first == "--text") {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    std::uint32_t number = 0;
    // The count is tested first, so rest[0] is read only when it exists. "--" gets no special
    // treatment here: `--text 5 -- BASE` has three arguments left and is refused.
    if (rest.size() != 2 || !parse_number(rest[0], number))
      return usage_error("--text needs a message number and a base");
    return msgscan::print_text(platform, rest[1], number, stdout, stderr, utf8);
  }
  if (is_option(first) && first != "--") return usage_error("unknown option " + first);
  std::vector<std::string> rest = args;
  // Lets a base whose name begins with a dash be listed: `msgscan -- -x` opens "-x".
  if (rest[0] == "--") rest.erase(rest.begin());
  if (rest.size() != 1) return usage_error("give one base to list");
  return msgscan::list_base(platform, rest[0], stdout, stderr, utf8);
}
