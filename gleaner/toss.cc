// The command line, the lock, the recovery and the scan of the .bag files.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

#include "gleaner/gleaner.h"
#include "textutil/textutil.h"
#include "version.h"

namespace gleaner {

namespace {

#define GLEANER_SYNOPSIS \
  "gleaner [-q] [--cp437] [--remember DAYS] [--stats] SOURCEDIR ROOTDIR DELETEFLAG"

constexpr const char* kHelp =
    "Usage: " GLEANER_SYNOPSIS
    "\n"
    "Tosses every .bag file (rnews batch) of SOURCEDIR into the message bases\n"
    "below ROOTDIR (a directory of at most 8 characters in the current directory).\n"
    "DELETEFLAG y deletes each .bag once it is tossed whole, n keeps it.\n"
    "\n"
    "  -q               print only bag names, errors and the summary\n"
    "  --cp437          convert MIME, encoded headers and charsets to code page 437\n"
    "  --remember DAYS  keep Message-IDs this many days to skip duplicates\n"
    "                   (default 60; 0 turns the history off)\n"
    "  --stats          after the summary, how long making the writes durable took\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 done, 1 an error (a bag kept), 2 wrong usage, 3 done but a bag\n"
    "was set aside as NAME.bad, 75 the root is being tossed by another gleaner,\n"
    "130 interrupted.\n";

// A usage error on standard error, as every Debian tool says it: what is
// wrong, the synopsis --help begins with, where to read more.
int usage_error(const std::string& why) {
  std::fflush(stdout);
  std::fprintf(stderr,
               "gleaner: %s\nUsage: " GLEANER_SYNOPSIS
               "\nTry 'gleaner --help' for more information.\n",
               why.c_str());
  return kExitUsage;
}

// The board's own usage lines on standard output, then the error.
int usage(const char* const* lines, const char* why) {
  for (; *lines != nullptr; ++lines) std::printf("%s\n", *lines);
  return usage_error(why);
}

bool parse_days(const char* s, int& days) {
  if (s == nullptr || *s == '\0') return false;
  long v = 0;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + (*p - '0');
    if (v > 100000) return false;
  }
  days = static_cast<int>(v);
  return true;
}

// A LineSource over an article held in memory (one converted for the
// board): pieces of at most 298 characters, as a batch gives them.
class MemorySource : public LineSource {
 public:
  explicit MemorySource(std::string text) : text_(std::move(text)) {
    // As in a batch, a NUL reads as a blank.
    for (char& c : text_)
      if (c == '\0') c = ' ';
  }

 private:
  bool more(std::string_view& piece) override {
    if (pos_ >= text_.size()) return false;
    std::string_view rest = std::string_view(text_).substr(pos_);
    std::size_t n = std::min(rest.size(), kLinePiece);
    const std::size_t nl = rest.substr(0, n).find('\n');
    if (nl != std::string_view::npos) n = nl + 1;
    piece = rest.substr(0, n);
    pos_ += n;
    return true;
  }

  std::string text_;
  std::size_t pos_ = 0;
};

// The whole article the bag delivers, as its bytes.
std::string collect(Bag& bag) {
  std::string text;
  std::string_view piece;
  while (bag.next(piece)) text.append(piece);
  return text;
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void summary(Run& run) {
  const Counts& c = run.counts;
  std::uint64_t junk = 0;
  for (std::uint64_t j : c.junk) junk += j;
  std::string line = "Summary: " + plural(c.bags_tossed, "bag", "bags") + " tossed, " +
                     std::to_string(c.bags_kept) + " kept";
  if (c.bags_set_aside > 0) line += ", " + std::to_string(c.bags_set_aside) + " set aside";
  line += "; " + plural(c.stored, "article", "articles") + " stored, " +
          plural(c.new_bases, "new base", "new bases") + ", " + std::to_string(junk) +
          " filed in junk";
  if (junk > 0) {
    static const char* const kNames[] = {"no newsgroup", "bad newsgroup", "base error",
                                         "damaged base"};
    std::string reasons;
    for (int r = 0; r < kJunkReasons; ++r) {
      if (c.junk[r] == 0) continue;
      if (!reasons.empty()) reasons += ", ";
      reasons += std::to_string(c.junk[r]) + " " + kNames[r];
    }
    line += " (" + reasons + ")";
  }
  line += ", " + plural(c.duplicates, "duplicate", "duplicates") + " skipped";
  if (c.lost > 0) line += ", " + plural(c.lost, "article", "articles") + " not stored";
  run.console.always(line + "\n");
  if (run.options.stats) {
    const dosio::Barrier& b = run.barrier;
    run.console.alwaysf(
        "Barriers: %llu, %llu system calls, %.2f s making writes durable, %.2f s waited for\n",
        static_cast<unsigned long long>(b.count()), static_cast<unsigned long long>(b.calls()),
        b.spent(), b.waited());
  }
}

// Sets a bag aside as NAME.bad (or NAME.bad2 ... when taken), so that the
// feed goes on without it and the sysop can look at it.
void set_aside(Run& run, const std::string& name, const char* why) {
  const std::string from = run.options.sourcedir + "/" + name;
  std::string to;
  for (int i = 1; i <= 9 && to.empty(); ++i) {
    const std::string candidate = from + ".bad" + (i == 1 ? "" : std::to_string(i));
    dosio::EntryInfo e;
    if (run.platform.disk().info(candidate, e, false) && e.type == dosio::EntryType::kMissing)
      to = candidate;
  }
  if (to.empty() || !run.platform.disk().rename(from, to) ||
      !run.platform.disk().sync_dir(run.options.sourcedir)) {
    run.console.alwaysf("%s %s, and it cannot be set aside: %s; kept\n", from.c_str(), why,
                        to.empty() ? "NAME.bad to NAME.bad9 are all taken" : std::strerror(errno));
    ++run.counts.bags_kept;
    run.errors = true;
    return;
  }
  run.console.alwaysf("%s %s: set aside as %s\n", from.c_str(), why, to.c_str());
  ++run.counts.bags_set_aside;
}

enum class BagEnd { kNext, kStop };

// Tosses one bag. kStop when the run must end (`end` says how).
BagEnd toss_bag(Run& run, const std::string& name, Ended::How& end) {
  const std::string inbag = run.options.sourcedir + "/" + name;
  run.console.always(inbag + "\n");
  Bag bag;
  std::string why;
  switch (bag.open(run.platform, inbag, why)) {
    case Bag::Opened::kOk:
      break;
    case Bag::Opened::kCannotOpen:
      run.console.alwaysf("Error opening %s\n", name.c_str());
      end = Ended::kFailed;
      return BagEnd::kStop;
    case Bag::Opened::kNoBatch:
      run.console.alwaysf("%s %s\n", inbag.c_str(), why.c_str());
      set_aside(run, name, "holds no articles");
      return BagEnd::kNext;
  }
  Feed& feed = run.feed;
  feed.bag = BagId{name, bag.id().size, bag.id().mtime_ns, bag.id().inode};
  feed.next = 0;
  bool resumed = false;
  if (const auto it = feed.resume.find(name); it != feed.resume.end()) {
    if (it->second.bag.same(feed.bag)) {
      resumed = true;
      run.console.alwaysf("%s: going on at byte %lld, where an interrupted run stopped\n",
                          inbag.c_str(), static_cast<long long>(it->second.offset));
      bag.go_on_at(it->second.offset);
      feed.next = it->second.offset;
    }
    feed.resume.erase(it);
  }
  if (run.unit.flushes == 0 && !run.unit.begun && run.unit.start.bag.name.empty())
    run.unit.start = Place{feed.bag, feed.next};
  bool keep = false;
  while (bag.next_article()) {
    if (dosio::break_requested()) {
      end = Ended::kInterrupted;
      return BagEnd::kStop;
    }
    feed.article = bag.article_start();
    if (feed.careful && !attempt(run)) {
      // The article that ended the last two runs: the rest of the bag waits
      // for the sysop.
      char why_set_aside[160];
      std::snprintf(why_set_aside, sizeof why_set_aside,
                    "ended the last two runs at its article at byte %lld (a crash, an abort or "
                    "no memory left)",
                    static_cast<long long>(feed.article));
      if (Problem p = end_unit(run, true)) {
        report(run, p);
        end = Ended::kFailed;
        return BagEnd::kStop;
      }
      set_aside(run, name, why_set_aside);
      feed.bag = BagId{};
      return BagEnd::kNext;
    }
    Outcome o;
    if (run.options.cp437) {
      std::string text = collect(bag);
      std::size_t n = 0;
      if (!run.cp437->is_plain(text.data(), text.size())) {
        const char* converted = run.cp437->to_cp437(text.data(), text.size(), &n);
        text.assign(converted, n);
      } else {
        // Plain text stays as it is; only the sender and addressee are
        // reduced to their names, which is a matter of the header alone.
        std::size_t body = text.find("\n\n");
        const std::size_t crlf = text.find("\r\n\r\n");
        if (crlf != std::string::npos && crlf < body) body = crlf;
        const std::size_t header_len = body == std::string::npos ? text.size() : body + 1;
        const char* converted = run.cp437->to_cp437(text.data(), header_len, &n);
        text.replace(0, header_len, converted, n);
      }
      MemorySource article(std::move(text));
      o = procmsg(run, article);
    } else {
      o = procmsg(run, bag);
    }
    if (o == Outcome::kKeepBag) keep = true;
    if (o == Outcome::kFatal) {
      end = Ended::kFailed;
      return BagEnd::kStop;
    }
    if (o == Outcome::kBreak) {
      end = Ended::kInterrupted;
      return BagEnd::kStop;
    }
    bag.skip_article();
    feed.next = bag.next_start();
    Problem p = poll(run);
    // Bytes staged since the flush under way sealed what it writes.
    const std::size_t staged = run.bases.staged_bytes() - run.bases.sealed_bytes();
    if (p) {
    } else if (run.unit.bytes + static_cast<std::int64_t>(staged) >= run.unit_bytes) {
      p = end_unit(run);
    } else if (staged >= run.stage_bytes) {
      p = flush(run, true, false);
    } else if (run.sealed && run.bases.staged_bytes() >= run.stage_bytes + kStageSlack) {
      // The stage holds no more than that: the flush under way is waited for.
      p = complete_flush(run);
    }
    if (p) {
      report(run, p);
      end = Ended::kFailed;
      return BagEnd::kStop;
    }
  }
  if (dosio::break_requested()) {  // a .bag cut short is kept
    end = Ended::kInterrupted;
    return BagEnd::kStop;
  }
  feed.next = 0;
  feed.bag = BagId{};
  if (bag.articles() == 0 && !bag.empty() && !resumed) {
    set_aside(run, name, "holds no articles");
    return BagEnd::kNext;
  }
  if (keep) {
    run.console.alwaysf("%s kept: an article could not be stored\n", inbag.c_str());
  } else if (bag.changed(run.platform)) {
    run.console.alwaysf("%s changed while it was read, kept\n", inbag.c_str());
    keep = true;
  }
  if (keep) {
    ++run.counts.bags_kept;
    return BagEnd::kNext;
  }
  ++run.unit.counts.bags_tossed;
  // Deleted once the unit that stored its articles is durable.
  JournalRecord w;
  w.type = JournalRecord::kBag;
  w.unit = run.unit.id;
  w.flag = run.options.delete_bags;
  w.place.bag = BagId{name, bag.id().size, bag.id().mtime_ns, bag.id().inode};
  run.unit.bags.push_back(w);
  return BagEnd::kNext;
}

// Ends the run: the last unit made durable (or, after a failure, taken
// back), the history tidied and closed, the summary.
Ended finish(Run& run, Ended::How how) {
  if (how == Ended::kDone || how == Ended::kInterrupted) {
    // What was stored before a break is kept: whole articles only.
    if (Problem p = end_unit(run, true)) {
      report(run, p);
      how = Ended::kFailed;
    }
  }
  if (how == Ended::kFailed) {
    // What the unit stored is taken back (and the one in flight, when its
    // barrier failed); the bags they finished stay.
    run.counts.bags_kept += undo_unit(run).bags_tossed;
  }
  if (how == Ended::kInterrupted) run.console.always("Interrupted\n");
  if (run.use_history) {
    if (how == Ended::kDone) {
      if (Problem p = run.history.compact(run.now)) {
        run.console.alwaysf("Error tidying the history: %s\n", p.text().c_str());
        run.errors = true;
      }
    }
    if (Problem p = run.history.close()) {
      run.console.alwaysf("Error closing the history: %s\n", p.text().c_str());
      if (how == Ended::kDone) how = Ended::kFailed;
    }
  }
  summary(run);
  std::fflush(stdout);
  return Ended{how, run.errors, run.counts.bags_set_aside > 0};
}

}  // namespace

// True for a file name that a run tosses or has set aside: NAME.bag,
// NAME.bad, NAME.bad2 ..., in any case.
bool bag_or_set_aside(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "bag") return true;
  if (!ext.starts_with("bad")) return false;
  return ext.find_first_not_of("0123456789", 3) == std::string::npos;
}

// A fetcher's batch under another name (batch, batch1, news.txt ...) would
// lie in SOURCEDIR for good: each is named in a line. A batch begins with
// "#! rnews N" or, compressed, with a line such as "#! cunbatch".
void warn_of_unnamed_batches(Run& run) {
  dosio::DirSearch files;
  for (bool found = files.first(run.platform, run.options.sourcedir + "/*", 0); found;
       found = files.next()) {
    const std::string& name = files.found().name;
    if (bag_or_set_aside(name)) continue;
    const std::string path = run.options.sourcedir + "/" + name;
    dosio::RandomFile f;
    char head[32] = {};
    if (!f.open(run.platform.disk(), run.platform.host_path(path), false)) continue;
    const std::string_view line(head, f.read_at(0, head, sizeof head));
    const std::string_view word = line.substr(0, line.find_first_of(" \n", 3));
    if (line.starts_with("#! rnews ") || (word.starts_with("#! ") && word.ends_with("unbatch")))
      run.console.alwaysf("%s looks like a batch of news but is not named NAME.bag: not tossed\n",
                          path.c_str());
  }
}

Ended toss(Run& run) {
  const std::string& root = run.options.rootdir;
  dosio::LockFile lock;
  long holder = 0;
  switch (lock.lock(run.platform, run.rootname + "GLEANER.LCK", holder)) {
    case dosio::LockFile::kLocked:
      break;
    case dosio::LockFile::kBusy:
      run.console.alwaysf("%s is being tossed by another gleaner (pid %ld)\n", root.c_str(),
                          holder);
      std::fflush(stdout);
      return Ended{Ended::kLocked};
    case dosio::LockFile::kError:
      run.console.alwaysf("Error locking %s: %s\n", root.c_str(), std::strerror(errno));
      std::fflush(stdout);
      return Ended{Ended::kFailed};
  }
  run.now = static_cast<std::int64_t>(std::time(nullptr));
  run.host_root = run.platform.host_path(root);
  // Room for what is staged and the article that passes the mark, once:
  // a stage that grew by doubling would hold twice that at its peak.
  run.bases.reserve_stage(run.stage_bytes + 2 * kStageSlack);
  if (run.use_history) {
    std::vector<std::string> notes;
    // A root that holds no base yet has no older articles to warn about.
    bool has_bases = false;
    dosio::DirSearch entries;
    for (bool found = entries.first(run.platform, run.rootname + "*", dosio::kDirectory);
         found && !has_bases; found = entries.next()) {
      const std::string& n = entries.found().name;
      has_bases =
          n != "GLEANER.LCK" && n != "GLEANER.JNL" && n.rfind("HISTORY.", 0) != 0 && n[0] != '.';
    }
    const bool had_history = file(run.platform, run.rootname + "HISTORY.DB") != 0;
    const Problem p =
        run.history.open(run.platform.disk(), run.host_root, run.options.remember_days, notes);
    for (const std::string& n : notes)
      if (had_history || has_bases) run.console.always(n + "\n");
    if (p) {
      run.console.alwaysf("Error opening the history of %s: %s\n", root.c_str(), p.text().c_str());
      std::fflush(stdout);
      return Ended{Ended::kFailed};
    }
  }
  if (const Problem p = run.journal.open(run.platform.disk(), run.host_root)) {
    run.console.alwaysf("Error opening the journal of %s: %s\n", root.c_str(), p.text().c_str());
    std::fflush(stdout);
    return Ended{Ended::kFailed};
  }
  if (!recover(run)) {
    std::fflush(stdout);
    if (run.use_history) run.history.close();
    return Ended{Ended::kFailed};
  }
  load_owners(run);
  if (const Problem p = begin_run(run)) {
    report(run, p);
    return finish(run, Ended::kFailed);
  }

  const std::string bagskel = run.options.sourcedir + "/*.bag";
  run.console.progressf("Beginning to toss .bag files for %s\n", bagskel.c_str());
  warn_of_unnamed_batches(run);
  dosio::DirSearch bags;
  for (bool found = bags.first(run.platform, bagskel, 0); found; found = bags.next()) {
    if (dosio::break_requested()) return finish(run, Ended::kInterrupted);
    Ended::How end = Ended::kDone;
    if (toss_bag(run, bags.found().name, end) == BagEnd::kStop) {
      ++run.counts.bags_kept;  // the bag the run ended in stays
      return finish(run, end);
    }
  }
  return finish(run, Ended::kDone);
}

int exit_status(const Ended& e) {
  switch (e.how) {
    case Ended::kLocked:
      return kExitLocked;
    case Ended::kInterrupted:
      return kExitInterrupted;
    case Ended::kFailed:
      return kExitError;
    case Ended::kDone:
      break;
  }
  if (e.errors) return kExitError;
  if (e.set_aside) return kExitSetAside;
  return kExitDone;
}

bool init_run(Run& run, const Options& options, std::string& error) {
  run.options = options;
  run.platform.set_root(options.rootdir);
  run.rootname = options.rootdir + "/";
  run.console = Console(options.quiet);
  run.use_history = options.remember_days > 0;
  if (options.cp437) {
    // Installed in lib/gleaner beside bin/, or in the build tree.
    dosio::Module& module = run.charset_module;
    const std::string dir = dosio::program_dir();
    std::string why;
    for (const std::string& path : {dir + "/../lib/gleaner/" + kCharsetModuleName,
                                    dir + "/../charset/" + kCharsetModuleName}) {
      if (!module.open(path, why)) continue;
      const auto entry =
          reinterpret_cast<const CharsetModule* (*)()>(module.symbol("gleaner_cp437_module"));
      if (entry != nullptr) run.cp437 = entry();
      break;
    }
    if (run.cp437 == nullptr) {
      error = std::string("the code page 437 conversion (") + kCharsetModuleName +
              ") cannot be loaded: " + why;
      return false;
    }
  }
  return true;
}

int gleaner_main(int argc, char** argv) {
  // Progress goes out in large pieces; the key waits and the error reports
  // flush it first, so a terminal shows every line in order. The buffer is
  // given: without one the C library keeps its own size (4 KiB, sixteen
  // times the writes). It lives as long as stdout does, to the very end.
  static char out_buffer[1 << 16];
  std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);

  auto run = std::make_unique<Run>();
  Options o;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--help") {
      std::fputs(kHelp, stdout);
      return kExitDone;
    }
    if (arg == "--version") {
      std::printf("gleaner %s\n", kVersion);
      return kExitDone;
    }
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--cp437") {
      o.cp437 = true;
    } else if (arg == "--stats") {
      o.stats = true;
    } else if (arg == "--remember" || arg.starts_with("--remember=")) {
      const char* value = arg == "--remember" ? (i + 1 < argc ? argv[++i] : nullptr)
                                              : argv[i] + std::strlen("--remember=");
      if (!parse_days(value, o.remember_days)) {
        return usage_error("--remember needs a number of days");
      }
    } else {
      return usage_error(std::string("unknown option ") + argv[i]);
    }
  }
  const int args = argc - i;
  char** arg = argv + i;
  if (args != 3) {
    static const char* const kUsageLines[] = {
        "Usage: GLEANER sourcedir rootdir deleteflag", "sourcedir = where all the .bag files are",
        "rootdir = base directory for newsgroup message files",
        "deleteflag = 'y' if you want to delete the .BAG file when done", nullptr};
    return usage(kUsageLines, "expected SOURCEDIR, ROOTDIR and DELETEFLAG");
  }
  if (std::strlen(arg[1]) > 8) {
    static const char* const kUsageLines[] = {
        "Usage: GLEANER rootdir", "Where rootdir = base directory for newsgroup message files",
        "Error: rootdir has a maximum length of 8 characters", nullptr};
    return usage(kUsageLines, "ROOTDIR has more than 8 characters");
  }
  std::string rootname = arg[1];
  if (!rootname.empty() && rootname.back() == '/') rootname.pop_back();
  run->platform.set_root(rootname);
  dosio::DirSearch root_search;
  // The search also finds ordinary files; a file named like the root is no
  // root (every base would fail to be made while the .bag files were deleted).
  if (rootname.empty() || !root_search.first(run->platform, rootname, dosio::kDirectory) ||
      (root_search.found().attrib & dosio::kDirectory) == 0) {
    std::printf("Usage: GLEANER rootdir deleteflag\n");
    std::printf("Where rootdir = base directory for newsgroup message files\n");
    std::printf("Error: rootdir %s does not exist\n", rootname.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "gleaner: %s: no such directory\n", rootname.c_str());
    return kExitUsage;
  }
  const char flag = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[2][0])));
  if (flag != 'Y' && flag != 'N') {
    static const char* const kUsageLines[] = {"Usage: GLEANER rootdir deleteflag",
                                              "Error: deleteflag must be Y or N", nullptr};
    return usage(kUsageLines, "DELETEFLAG must be y or n");
  }
  o.sourcedir = arg[0];
  while (o.sourcedir.size() > 1 && o.sourcedir.back() == '/') o.sourcedir.pop_back();
  if (!run->platform.is_readable_dir(o.sourcedir)) {
    std::printf("Error: sourcedir %s does not exist or cannot be read\n", o.sourcedir.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "gleaner: %s: %s\n", o.sourcedir.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  o.rootdir = rootname;
  o.delete_bags = flag == 'Y';
  std::string error;
  if (!init_run(*run, o, error)) {
    std::fprintf(stderr, "gleaner: %s\n", error.c_str());
    return kExitError;
  }
  dosio::install_break_handler();
  return exit_status(toss(*run));
}

}  // namespace gleaner
