// The command line, the lock, the crash recovery and the scan of the .bag
// files.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>

#include "gleaner/gleaner.h"
#include "msgbase/mbf.h"
#include "textutil/textutil.h"
#include "version.h"

namespace gleaner {

namespace {

constexpr const char* kHelp =
    "Usage: gleaner [-q] [--cp437] [--remember DAYS] SOURCEDIR ROOTDIR DELETEFLAG\n"
    "Tosses every .bag file (rnews batch) of SOURCEDIR into the message bases\n"
    "below ROOTDIR (a directory of at most 8 characters in the current directory).\n"
    "DELETEFLAG y deletes each .bag once it is tossed whole, n keeps it.\n"
    "\n"
    "  -q               print only bag names, errors and the summary\n"
    "  --cp437          convert MIME, encoded headers and charsets to code page 437\n"
    "  --remember DAYS  keep Message-IDs this many days to skip duplicates\n"
    "                   (default 60; 0 turns the history off)\n"
    "  --help           show this text\n"
    "  --version        show the version\n"
    "\n"
    "Exit status: 0 done, 1 an error (a bag kept), 2 wrong usage, 75 the root is\n"
    "being tossed by another gleaner, 130 interrupted.\n";

// Articles between two commits of the history, which write the keys of
// the articles stored since into their buckets and then clear the journal.
// Many at once, so that each bucket is written about once per commit; a
// crash repeats the check of at most this many journal records.
constexpr std::uint64_t kCommitEvery = 16384;

int usage(const char* const* lines, const char* why) {
  for (; *lines != nullptr; ++lines) std::printf("%s\n", *lines);
  std::fflush(stdout);
  std::fprintf(stderr, "gleaner: %s; try 'gleaner --help'\n", why);
  return kUsage;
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
  explicit MemorySource(std::string text) : text_(std::move(text)) {}

 private:
  bool more(std::string_view& piece) override {
    if (pos_ >= text_.size()) return false;
    std::string_view rest = std::string_view(text_).substr(pos_);
    std::size_t n = std::min(rest.size(), kLinePiece);
    const std::size_t nl = rest.substr(0, n).find('\n');
    if (nl != std::string_view::npos) n = nl + 1;
    piece = rest.substr(0, n);
    pos_ += n;
    piece = piece.substr(0, piece.find('\0'));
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
                     std::to_string(c.bags_kept) + " kept; " +
                     plural(c.stored, "article", "articles") + " stored, " +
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
}

// After a crash: the journal's records say which articles were being
// stored. Those whose message is whole in its base (after the repair that
// opening it does) are in the history; the others are not, and the
// messages of an article cut off in the middle of a long text are removed
// again. A base that cannot be opened now proves nothing: its articles are
// forgotten, so that they are stored again rather than lost.
void recover(Run& run) {
  const std::vector<history::JournalRecord> records = run.journal.records();
  if (records.empty()) return;
  const Console quiet(true);
  std::uint64_t recorded = 0, removed = 0;
  // The records of one article, in the order they were written.
  std::map<std::uint64_t, std::vector<const history::JournalRecord*>> articles;
  std::vector<std::uint64_t> order;
  for (const auto& r : records) {
    auto& v = articles[r.key.hash];
    if (v.empty()) order.push_back(r.key.hash);
    v.push_back(&r);
  }
  for (std::uint64_t hash : order) {
    const auto& recs = articles[hash];
    msgbase::Base* base = nullptr;
    std::string why;
    msgbase::Failure failure;
    if (msgbase::pcbopen(recs.front()->base, run.bases, quiet, base, why, failure) !=
        msgbase::OpenResult::kOpen) {
      run.history.remove(recs.back()->key);
      continue;
    }
    // A message is there when its header, with its number, starts at the
    // recorded place and the base counts it.
    const auto whole = [&](const history::JournalRecord& r) {
      std::uint8_t header[layout::kBlock];
      return static_cast<std::int64_t>(r.number) <= base->high &&
             r.offset + layout::kBlock <= base->msg_len &&
             base->msg_file.read_at(r.offset, header, sizeof header) == sizeof header &&
             mbf_exact(header + layout::kNumberAt) &&
             mbf_value(header + layout::kNumberAt) == r.number && header[layout::kBlocksAt] != 0;
    };
    const history::JournalRecord& last = *recs.back();
    if (last.number != 0 && last.last && whole(last)) {
      if (run.history.add(last.key, last.kind, run.now)) ++recorded;
      continue;
    }
    // Not stored: given up, or cut off in the middle of a long text (its
    // messages go when they end the base). Its key goes either way.
    run.history.remove(last.key);
    const history::JournalRecord& first = *recs.front();
    if (last.number == 0 || !whole(first) ||
        base->high != static_cast<std::int32_t>(recs.back()->number))
      continue;
    msgbase::Mark m = msgbase::mark(*base);
    const auto gone = static_cast<std::int32_t>(base->high - first.number + 1);
    m.msg_len = first.offset;
    m.high = static_cast<std::int32_t>(first.number) - 1;
    const auto high = mbf_bytes(static_cast<std::uint32_t>(m.high));
    const auto active = mbf_bytes(static_cast<std::uint32_t>(std::max(0, base->active - gone)));
    std::memcpy(m.numbers + layout::kHighAt, high.data(), 4);
    std::memcpy(m.numbers + layout::kActiveAt, active.data(), 4);
    if (msgbase::cut_back(*base, m, true)) removed += static_cast<std::uint64_t>(gone);
  }
  const std::string err = run.history.commit();
  if (!err.empty() || !run.journal.clear()) {
    run.console.alwaysf("Error recording the articles of an interrupted run: %s\n",
                        err.empty() ? std::strerror(errno) : err.c_str());
    run.status = kError;
    return;
  }
  run.console.alwaysf(
      "Recovered from an interrupted run: %llu articles found stored, %llu unfinished "
      "messages removed\n",
      static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(removed));
}

// Tosses one bag. False when the run must end (`end` holds its status).
bool toss_bag(Run& run, const std::string& name, int& end) {
  const std::string inbag = run.options.sourcedir + "/" + name;
  run.console.always(inbag + "\n");
  Bag bag;
  std::string why;
  switch (bag.open(inbag, why)) {
    case Bag::Opened::kOk:
      break;
    case Bag::Opened::kCannotOpen:
      run.console.alwaysf("Error opening %s\n", name.c_str());
      end = kError;
      return false;
    case Bag::Opened::kNoBatch:
      run.console.alwaysf("%s %s\n", inbag.c_str(), why.c_str());
      run.console.alwaysf("no articles found in %s, kept\n", inbag.c_str());
      ++run.counts.bags_kept;
      run.status = kError;
      return true;
  }
  bool keep = false;
  while (bag.next_article()) {
    if (dosio::break_requested()) {
      end = kInterrupted;
      return false;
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
      end = kError;
      return false;
    }
    if (o == Outcome::kBreak) {
      end = kInterrupted;
      return false;
    }
    if (run.uncommitted >= kCommitEvery && !commit_history(run)) {
      end = kError;
      return false;
    }
  }
  if (dosio::break_requested()) {  // a .bag cut short is kept
    end = kInterrupted;
    return false;
  }
  if (bag.articles() == 0 && !bag.empty()) {
    run.console.alwaysf("no articles found in %s, kept\n", inbag.c_str());
    run.status = kError;
    keep = true;
  } else if (keep) {
    run.console.alwaysf("%s kept: an article could not be stored\n", inbag.c_str());
  } else if (bag.changed()) {
    run.console.alwaysf("%s changed while it was read, kept\n", inbag.c_str());
    keep = true;
  }
  if (keep) {
    ++run.counts.bags_kept;
    return true;
  }
  ++run.counts.bags_tossed;
  if (run.options.delete_bags) {
    // The bag may go before the history's next commit: its articles are
    // whole in their bases, and the journal, cleared only by a commit,
    // holds their records, so that the run after a crash finds each of
    // them stored and records its key.
    if (dosio::remove_file(inbag) != 0) {
      run.console.alwaysf("Error deleting %s: %s\n", inbag.c_str(), std::strerror(errno));
      run.status = kError;
    }
  }
  return true;
}

// Ends the run: the history made durable and tidied, the summary.
int finish(Run& run, int status) {
  if (status == kInterrupted) run.console.always("Interrupted\n");
  if (run.use_history) {
    // The bases on disk before the history that claims their articles: a
    // power cut after the run then finds both as they were left.
    dosio::sync_all();
    if (!commit_history(run) && status != kInterrupted) status = kError;
    if (status == kDone) {
      const std::string err = run.history.compact(run.now);
      if (!err.empty()) {
        run.console.alwaysf("Error tidying the history: %s\n", err.c_str());
        run.status = kError;
      }
    }
    const std::string err = run.history.close();
    if (!err.empty()) {
      run.console.alwaysf("Error closing the history: %s\n", err.c_str());
      if (status == kDone) status = kError;
    }
  }
  summary(run);
  std::fflush(stdout);
  if (status == kDone) status = run.status;
  return status;
}

}  // namespace

int toss(Run& run) {
  const std::string& root = run.options.rootdir;
  dosio::LockFile lock;
  long holder = 0;
  switch (lock.lock(run.rootname + "GLEANER.LCK", holder)) {
    case dosio::LockFile::kLocked:
      break;
    case dosio::LockFile::kBusy:
      run.console.alwaysf("%s is being tossed by another gleaner (pid %ld)\n", root.c_str(),
                          holder);
      std::fflush(stdout);
      return kLocked;
    case dosio::LockFile::kError:
      run.console.alwaysf("Error locking %s: %s\n", root.c_str(), std::strerror(errno));
      std::fflush(stdout);
      return kError;
  }
  run.now = static_cast<std::int64_t>(std::time(nullptr));
  if (run.use_history) {
    std::vector<std::string> notes;
    const std::string host_root = dosio::host_path(root);
    // A root that holds no base yet has no older articles to warn about.
    bool has_bases = false;
    dosio::DirSearch entries;
    for (bool found = entries.first(run.rootname + "*", dosio::kDirectory); found && !has_bases;
         found = entries.next()) {
      const std::string& n = entries.found().name;
      has_bases = n != "GLEANER.LCK" && n.rfind("HISTORY.", 0) != 0 && n[0] != '.';
    }
    const bool had_history = file(run.rootname + "HISTORY.DB") != 0;
    std::string err = run.history.open(host_root, run.options.remember_days, notes);
    for (const std::string& n : notes)
      if (had_history || has_bases) run.console.always(n + "\n");
    if (err.empty()) err = run.journal.open(host_root);
    if (!err.empty()) {
      run.console.alwaysf("Error opening the history of %s: %s\n", root.c_str(), err.c_str());
      std::fflush(stdout);
      return kError;
    }
    recover(run);
  }

  const std::string bagskel = run.options.sourcedir + "/*.bag";
  run.console.progressf("Beginning to toss .bag files for %s\n", bagskel.c_str());
  dosio::DirSearch bags;
  for (bool found = bags.first(bagskel, 0); found; found = bags.next()) {
    if (dosio::break_requested()) return finish(run, kInterrupted);
    int end = kDone;
    if (!toss_bag(run, bags.found().name, end)) {
      ++run.counts.bags_kept;  // the bag the run ended in stays
      return finish(run, end);
    }
  }
  return finish(run, kDone);
}

bool init_run(Run& run, const Options& options, std::string& error) {
  run.options = options;
  dosio::set_dos_root(options.rootdir);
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

bool commit_history(Run& run) {
  if (!run.use_history) return true;
  run.uncommitted = 0;
  const std::string err = run.history.commit();
  if (!err.empty() || !run.journal.clear()) {
    run.console.alwaysf("Error writing the history: %s\n",
                        err.empty() ? std::strerror(errno) : err.c_str());
    run.status = kError;
    return false;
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
      return kDone;
    }
    if (arg == "--version") {
      std::printf("gleaner %s\n", kVersion);
      return kDone;
    }
    if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--cp437") {
      o.cp437 = true;
    } else if (arg == "--remember" || arg.starts_with("--remember=")) {
      const char* value = arg == "--remember" ? (i + 1 < argc ? argv[++i] : nullptr)
                                              : argv[i] + std::strlen("--remember=");
      if (!parse_days(value, o.remember_days)) {
        std::fprintf(stderr, "gleaner: --remember needs a number of days; try 'gleaner --help'\n");
        return kUsage;
      }
    } else {
      std::fprintf(stderr, "gleaner: unknown option %s; try 'gleaner --help'\n", argv[i]);
      return kUsage;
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
  dosio::set_dos_root(rootname);
  dosio::DirSearch root_search;
  // The search also finds ordinary files; a file named like the root is no
  // root (every base would fail to be made while the .bag files were deleted).
  if (rootname.empty() || !root_search.first(rootname, dosio::kDirectory) ||
      (root_search.found().attrib & dosio::kDirectory) == 0) {
    std::printf("Usage: GLEANER rootdir deleteflag\n");
    std::printf("Where rootdir = base directory for newsgroup message files\n");
    std::printf("Error: rootdir %s does not exist\n", rootname.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "gleaner: %s: no such directory\n", rootname.c_str());
    return kUsage;
  }
  const char flag = static_cast<char>(std::toupper(static_cast<unsigned char>(arg[2][0])));
  if (flag != 'Y' && flag != 'N') {
    static const char* const kUsageLines[] = {"Usage: GLEANER rootdir deleteflag",
                                              "Error: deleteflag must be Y or N", nullptr};
    return usage(kUsageLines, "DELETEFLAG must be y or n");
  }
  o.sourcedir = arg[0];
  while (o.sourcedir.size() > 1 && o.sourcedir.back() == '/') o.sourcedir.pop_back();
  if (!dosio::is_readable_dir(o.sourcedir)) {
    std::printf("Error: sourcedir %s does not exist or cannot be read\n", o.sourcedir.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "gleaner: %s: %s\n", o.sourcedir.c_str(), std::strerror(errno));
    return kUsage;
  }
  o.rootdir = rootname;
  o.delete_bags = flag == 'Y';
  std::string error;
  if (!init_run(*run, o, error)) {
    std::fprintf(stderr, "gleaner: %s\n", error.c_str());
    return kError;
  }
  dosio::install_break_handler();
  return toss(*run);
}

}  // namespace gleaner
