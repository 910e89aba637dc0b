/*
 * Fetches new articles of the carried groups over NNTP and stores them as rnews batches in the bag
 * directory. Fetcher::run() locks the root, loads the state, tidies the bag directory, opens the
 * history, connects and then takes the groups one after the other. For a group, overview() picks
 * the article numbers worth having, fetch_articles() writes the articles into the open bag, and
 * commit() delivers the bag and records how far the group has been read. A Stop that tests true
 * ends the run and carries its exit status; an empty one means go on.
 */
#include "uplink/fetch.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <ostream>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "dosio/fsops.h"

#include "dosio/dosio.h"
#include "history/history.h"
#include "uplink/session.h"
#include "uplink/state.h"

namespace uplink {
namespace {

constexpr long kOverChunk = 1000;    // article numbers asked about in one OVER
constexpr std::size_t kWindow = 32;  // ARTICLE commands in flight

// Reads the number at the start of s and ignores what follows, so "1234-2.tmp" gives 1234. -1
// stands for no number or one too large for a long.
long to_long(std::string_view s) {
  long v = -1;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() ? v : -1;
}

// Empty fields are kept, so positions stay fixed, and there is at least one field even for an
// empty s. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// The run: configuration, connection, state and the bag being written.
class Fetcher {
 public:
  // Members are set up in the order they are declared: session_ has to stay above server_, which
  // is taken from it. The configuration, disk and streams are held by reference and must outlive
  // the Fetcher.
  Fetcher(const Config& c, dosio::Disk& disk, std::ostream& out, std::ostream& err)
      : c_(c),
        disk_(disk),
        platform_(disk),
        out_(out),
        err_(err),
        session_(c, err),
        server_(session_.server()) {}
  int run();

 private:
  // Messages.
  Stop fail(int status, const std::string& text) { return session_.fail(status, text); }
  Stop local(const std::string& text) { return fail(kLocalError, text); }

  // The server.
  Stop command(const std::string& line, Reply& r) { return session_.command(line, r); }
  Stop read_reply(Reply& r) { return session_.read_reply(r); }
  // To be called only after a reply that brings a block (215, 224 and 220 here) and then without
  // fail, or the next read_reply() would meet the lines of the block.
  Stop read_block(std::string& into) { return session_.read_block(into); }
  Stop list_groups(std::vector<std::string>& groups);
  Stop fetch_group(const std::string& group);
  Stop overview(long first, long last, std::vector<long>& wanted, const std::string& group);
  Stop fetch_articles(const std::vector<long>& wanted, const std::string& group);

  // Bags.
  Stop prepare_bag_dir();
  Stop add_to_bag(const std::string& article);
  Stop commit(const std::string& group, long last);
  void discard_bag();

  const Config& c_;
  dosio::Disk& disk_;
  dosio::Platform platform_;
  std::ostream& out_;
  std::ostream& err_;
  Session session_;
  const std::string server_;
  State state_;
  history::Lookup history_;
  // This and over_command_ record what the server turned out to support; once changed they hold
  // for the rest of the run.
  bool have_over_ = true;
  std::string over_command_ = "OVER";
  std::string article_;                            // the article being read
  std::string record_;                             // what goes into the bag for it
  std::unordered_set<std::uint64_t> cross_posts_;  // IDs of cross-posts fetched in this run

  // The bag being written.
  dosio::WriteOnlyFile bag_;
  std::string bag_temp_;  // its temporary name in the bag directory, empty: none open
  std::uint64_t bag_bytes_ = 0;
  long bag_articles_ = 0;
  // Counts up over the whole run and numbers both the temporary and the final name of a bag.
  long bag_seq_ = 0;
  // Set by prepare_bag_dir(), which must therefore run before the first commit().
  std::string run_stamp_;

  // Counts.
  long fetched_ = 0, known_ = 0, too_large_ = 0, gone_ = 0, bags_ = 0, groups_ = 0;
  bool skipped_group_ = false;
};

// Plain names are taken from the configuration without asking; whether they exist shows later in
// the answer to GROUP. Wildcards are expanded by the server. The set drops groups named by several
// patterns and sorts the rest, so groups come in the same order in each run.
Stop Fetcher::list_groups(std::vector<std::string>& groups) {
  std::set<std::string> found;
  std::vector<std::string> wild;
  for (const GroupPattern& g : c_.carry) {
    if (g.refuse) continue;
    if (is_plain_group(g.wildmat)) {
      // A plain entry may be refused by a later one: with "a.b, !a.*" the group a.b is not
      // fetched.
      if (carried(c_.carry, g.wildmat)) found.insert(g.wildmat);
    } else {
      wild.push_back(g.wildmat);
    }
  }
  std::string block;
  for (const std::string& w : wild) {
    Reply r;
    if (Stop s = command("LIST ACTIVE " + w, r)) return s;
    if (r.code == 480)
      return fail(kLoginRefused,
                  server_ + ": the server wants a login (set user and password): " + r.line);
    if (r.code != 215)
      return fail(kServerFailed, server_ + ": LIST ACTIVE " + w + " refused: " + r.line);
    if (Stop s = read_block(block)) return s;
    long n = 0;
    for (std::string_view l : split(block, '\n')) {
      // A line of LIST ACTIVE starts with the group name, up to the first blank. The newline that
      // ends the block leaves an empty last piece, skipped below.
      const std::string_view name = l.substr(0, l.find(' '));
      if (name.empty()) continue;
      ++n;
      // The server knows only this one pattern, so the whole carry list decides again, including
      // its '!' entries.
      if (carried(c_.carry, name)) found.insert(std::string(name));
    }
    if (n == 0) out_ << "No group on the server matches " << w << "\n";
  }
  groups.assign(found.begin(), found.end());
  return {};
}

// Needs the loaded state, and runs before a bag of this run is opened. It first finishes the bag
// recorded as pending, then removes leftover temporary files, then takes the time stamp for the
// names of new bags.
Stop Fetcher::prepare_bag_dir() {
  dosio::FileInfo info;
  if (!dosio::file_info(disk_, c_.bags, info, true) || info.type != dosio::FileType::kDirectory)
    return fail(kUsage, c_.bags + ": the bag directory does not exist (bags in [board] of " +
                            c_.path + ")");
  // A bag committed by a run that was cut off before its rename: finished now.
  if (!state_.pending_temp().empty()) {
    const std::string temp = c_.bags + "/" + state_.pending_temp();
    // A missing temporary file means the rename was done after all; the state may still name it,
    // and there is nothing to finish.
    if (dosio::file_info(disk_, temp, info) && info.type == dosio::FileType::kFile) {
      std::string final_name = state_.pending_final();
      for (int i = 2; dosio::rename_no_replace(disk_, temp, c_.bags + "/" + final_name) != 0; ++i) {
        if (errno != EEXIST || i > 99)
          return local("cannot rename " + temp + ": " + std::strerror(errno));
        final_name = state_.pending_final().substr(0, state_.pending_final().size() - 4) + "-" +
                     std::to_string(i) + ".bag";
      }
      if (dosio::sync_directory(disk_, c_.bags) != 0)
        return local("cannot flush " + c_.bags + ": " + std::strerror(errno));
      out_ << "Finished " << final_name << ", left by an interrupted run\n";
    }
  }
  // Bags left half written by runs that are gone: their articles are fetched again.
  std::vector<std::string> names;
  if (!dosio::list_directory(disk_, c_.bags, names))
    return local("cannot read " + c_.bags + ": " + std::strerror(errno));
  for (const std::string& n : names) {
    // ".uplink-" has 8 characters and ".tmp" 4, hence the 12; the process id starts at position 8.
    if (n.rfind(".uplink-", 0) != 0 || n.size() < 12 || n.compare(n.size() - 4, 4, ".tmp") != 0)
      continue;
    const long pid = to_long(std::string_view(n).substr(8));
    // Signal 0 sends nothing and only asks whether the process exists. Any error but ESRCH counts
    // as alive. The lock covers one root, while uplinks for other roots may share the bag
    // directory. A file with our own process id comes from an earlier process, as this run has not
    // opened one yet.
    if (pid > 0 && pid != static_cast<long>(::getpid()) &&
        (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH))
      continue;  // another uplink is writing it
    if (dosio::remove_entry(disk_, c_.bags + "/" + n) != 0)
      return local("cannot remove " + c_.bags + "/" + n + ": " + std::strerror(errno));
  }
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  // In UTC, so a change of the local clock to or from summer time does not repeat a stamp.
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::gmtime(&now));
  run_stamp_ = stamp;
  return {};
}

// Opens a bag when none is open, so a group without articles leaves no file behind.
Stop Fetcher::add_to_bag(const std::string& article) {
  if (bag_temp_.empty()) {
    bag_temp_ = ".uplink-" + std::to_string(::getpid()) + "-" + std::to_string(++bag_seq_) + ".tmp";
    if (!bag_.create(disk_, c_.bags + "/" + bag_temp_)) {
      const std::string err =
          "cannot create " + c_.bags + "/" + bag_temp_ + ": " + std::strerror(errno);
      // Cleared because no file was made: a name in bag_temp_ means an open bag to the other
      // methods.
      bag_temp_.clear();
      return local(err);
    }
    bag_bytes_ = 0;
    bag_articles_ = 0;
  }
  // The header line gives the size of the article in bytes, by which a reader finds the next
  // record. An article of 1500 bytes gets "#! rnews 1500", which with its newline adds 14, so
  // bag_bytes_ grows by 1514.
  record_ = "#! rnews " + std::to_string(article.size()) + "\n";
  record_ += article;
  if (!bag_.write(record_.data(), record_.size())) {
    const std::string err =
        "cannot write " + c_.bags + "/" + bag_temp_ + ": " + std::strerror(errno);
    discard_bag();
    return local(err);
  }
  bag_bytes_ += record_.size();
  ++bag_articles_;
  return {};
}

// Without an open bag this does nothing, so error paths may call it freely.
void Fetcher::discard_bag() {
  if (bag_temp_.empty()) return;
  bag_.close();
  dosio::remove_entry(disk_, c_.bags + "/" + bag_temp_);
  bag_temp_.clear();
}

// Delivers the open bag (if any) and records `last` as the group's last
// article dealt with.
Stop Fetcher::commit(const std::string& group, long last) {
  // The order of steps carries the run over an interruption. The bag is flushed first, then the
  // state is saved with the pending names and the new number together, and then the bag is
  // renamed. Cut off before the save, the old number stands and the articles are fetched again.
  // Cut off between save and rename, the next run finds the pending name and finishes the rename
  // in prepare_bag_dir().
  std::string final_name;
  if (!bag_temp_.empty()) {
    const std::string temp = c_.bags + "/" + bag_temp_;
    if (!bag_.sync() || !bag_.close()) {
      const std::string err = "cannot write " + temp + ": " + std::strerror(errno);
      discard_bag();
      return local(err);
    }
    char seq[16];
    std::snprintf(seq, sizeof seq, "%04ld", bag_seq_);
    final_name = "uplink-" + run_stamp_ + "-" + seq + ".bag";
    state_.set_pending(bag_temp_, final_name);
  }
  state_.set_last(server_, group, last);
  if (const std::string err = state_.save(); !err.empty()) {
    // The number was not saved, so the bag must go; otherwise its articles would be there twice
    // after the next run.
    discard_bag();
    return local(err);
  }
  // No bag was open: the group had nothing to store, and saving the number was all there was to
  // do.
  if (final_name.empty()) return {};
  const std::string temp = c_.bags + "/" + bag_temp_;
  std::string shown = final_name;
  // Never replaces an existing bag. After the plain name it tries -2, -3 and so on up to -99
  // before ".bag", then gives up.
  for (int i = 2; dosio::rename_no_replace(disk_, temp, c_.bags + "/" + shown) != 0; ++i) {
    // A bag of the same second by an earlier run still waits: another name.
    if (errno != EEXIST || i > 99)
      return local("cannot rename " + temp + ": " + std::strerror(errno));
    shown = final_name.substr(0, final_name.size() - 4) + "-" + std::to_string(i) + ".bag";
  }
  bag_temp_.clear();
  // Flushes the directory, as the new name is an entry there and not part of the file already
  // synced.
  if (dosio::sync_directory(disk_, c_.bags) != 0)
    return local("cannot flush " + c_.bags + ": " + std::strerror(errno));
  ++bags_;
  out_ << "Bag " << shown << ": " << bag_articles_ << " articles, " << bag_bytes_ << " bytes\n";
  return {};
}

// The articles of [first, last] worth fetching: not known to the history,
// not too large, no cross-post fetched already in this run.
Stop Fetcher::overview(long first, long last, std::vector<long>& wanted, const std::string& group) {
  wanted.clear();
  if (!have_over_) {
    // Without an overview every number is wanted; fetch_articles() still drops what is gone or too
    // large.
    for (long n = first; n <= last; ++n) wanted.push_back(n);
    return {};
  }
  Reply r;
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  if (Stop s = command(over_command_ + " " + range, r)) return s;
  // Older servers know the command as XOVER. The switch is made once and kept for later ranges.
  if ((r.code == 500 || r.code == 501) && over_command_ == "OVER") {
    over_command_ = "XOVER";
    if (Stop s = command(over_command_ + " " + range, r)) return s;
  }
  if (r.code == 423) return {};  // none in the range
  if (r.code != 224) {
    if (r.code >= 500) {
      out_ << "The server gives no overview (" << r.line
           << "): every article is fetched without looking at the history\n";
      have_over_ = false;
      // Goes round once more at most: with have_over_ false the call takes the branch at the top.
      return overview(first, last, wanted, group);
    }
    return fail(kServerFailed, server_ + ": " + over_command_ + " " + range + " in " + group +
                                   " refused: " + r.line);
  }
  std::string block;
  if (Stop s = read_block(block)) return s;
  const std::int64_t now = std::time(nullptr);
  for (std::string_view l : split(block, '\n')) {
    if (l.empty()) continue;
    const std::vector<std::string_view> f = split(l, '\t');
    const long n = to_long(f[0]);
    // An unreadable number is -1 and falls out here too, since first is at least 1.
    if (n < first || n > last) continue;
    // Overview fields are fixed up to 7: field 4 is the Message-ID and field 6 the size in bytes.
    // Optional ones such as Xref follow from 8 on.
    if (f.size() > 4) {
      const std::uint64_t h = history::hash_of_message_id(f[4]);
      if (!f[4].empty() && history_.is_open() && history_.contains(h, now, c_.remember)) {
        ++known_;
        continue;
      }
      // A cross-post is fetched in the first carried group met.
      bool seen = false;
      for (std::size_t i = 8; i < f.size() && !seen; ++i) {
        // An Xref field has one colon after its name and one per group, so more than two means at
        // least two groups: "Xref: HOST a.b:12 a.c:40" has three. The insert both asks and
        // records: it fails when the article was met in an earlier group.
        const bool cross_post = f[i].size() > 6 &&
                                (f[i].substr(0, 6) == "Xref: " || f[i].substr(0, 6) == "xref: ") &&
                                std::count(f[i].begin(), f[i].end(), ':') > 2;
        seen = cross_post && !cross_posts_.insert(h).second;
      }
      if (seen) {
        ++known_;
        continue;
      }
    }
    if (f.size() > 6) {
      const long bytes = to_long(f[6]);
      // A missing or unreadable size lets the article through; fetch_articles() measures it after
      // reading.
      if (bytes > 0 && static_cast<std::uint64_t>(bytes) > c_.max_article) {
        ++too_large_;
        continue;
      }
    }
    wanted.push_back(n);
  }
  return {};
}

// Fetches the wanted articles in order, ARTICLE commands kWindow ahead.
Stop Fetcher::fetch_articles(const std::vector<long>& wanted, const std::string& group) {
  std::size_t sent = 0;
  std::string batch;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (dosio::break_requested()) return Stop{kInterrupted};
    // Keeps up to kWindow commands unanswered, so that a round trip is not spent on each article.
    // At i = 0 the batch holds up to 32 commands; after that each answer makes room for one more.
    if (sent < wanted.size() && sent < i + kWindow) {
      batch.clear();
      while (sent < wanted.size() && sent < i + kWindow)
        batch += "ARTICLE " + std::to_string(wanted[sent++]) + "\r\n";
      if (Stop s = session_.send(batch, "sending ARTICLE")) return s;
    }
    Reply r;
    // Answers come in the order of the commands, so this one belongs to wanted[i].
    if (Stop s = read_reply(r)) return s;
    // No article with this number any more: it was cancelled or expired since the overview. No
    // block follows such an answer.
    if (r.code == 423 || r.code == 430) {
      ++gone_;
      continue;
    }
    if (r.code != 220)
      return fail(kServerFailed, server_ + ": ARTICLE " + std::to_string(wanted[i]) + " in " +
                                     group + " refused: " + r.line);
    if (Stop s = read_block(article_)) return s;
    // Measured again on the article itself, since the overview may be absent or give no size. The
    // block has been read by now, so the next answer is in place.
    if (article_.size() > c_.max_article) {
      ++too_large_;
      continue;
    }
    // A full bag is delivered before this article goes into the next.
    if (!bag_temp_.empty() && bag_bytes_ + article_.size() > c_.bag_size) {
      // Records the number before this article, which is not in the delivered bag. With a bag-size
      // of 4194304 and 4190000 bytes held, an article of 5000 would make 4195000, so the bag goes
      // out first. An article larger than bag-size still gets a bag to itself.
      if (Stop s = commit(group, wanted[i] - 1)) return s;
    }
    if (Stop s = add_to_bag(article_)) return s;
    ++fetched_;
  }
  return {};
}

// Works out the range of numbers still to read, takes it in chunks and commits at the end, so a
// bag does not reach over two groups.
Stop Fetcher::fetch_group(const std::string& group) {
  Reply r;
  if (Stop s = command("GROUP " + group, r)) return s;
  if (r.code == 411) {
    skipped_group_ = true;
    err_ << "uplink: " << server_ << ": no group " << group << " on the server (" << r.line
         << "): skipped\n";
    return {};
  }
  if (r.code == 480)
    return fail(kLoginRefused,
                server_ + ": the server wants a login (set user and password): " + r.line);
  if (r.code != 211)
    return fail(kServerFailed, server_ + ": GROUP " + group + " refused: " + r.line);
  const std::vector<std::string_view> f = split(r.line, ' ');
  // The answer reads "211 COUNT LOW HIGH GROUP", so the bounds are fields 2 and 3.
  const long low = f.size() > 2 ? to_long(f[2]) : -1, high = f.size() > 3 ? to_long(f[3]) : -1;
  if (low < 0 || high < 0)
    return fail(kServerFailed, server_ + ": GROUP " + group + ": unreadable answer: " + r.line);
  ++groups_;
  const long before = state_.last(server_, group);
  // A group without a recorded number starts new_group_articles back: with high 5000 and 200 that
  // is 4801. A known one goes on behind its last number.
  long first = before < 0 ? std::max(low, high - c_.new_group_articles + 1) : before + 1;
  // Skips numbers the server has already dropped, and 0, which is no article number.
  first = std::max(first, std::max(low, 1L));
  // With first 4801, high 20000 and a limit of 5000, last is 9800 and 10200 articles wait for
  // later runs.
  const long last = std::min(high, first + c_.articles_per_group - 1);
  const long was_fetched = fetched_, was_known = known_, was_large = too_large_, was_gone = gone_;
  if (first > last) {
    out_ << group << ": nothing new\n";
    if (before < 0) {
      // A new group: remembered, so that its next articles start here.
      if (Stop s = commit(group, std::max(high, first - 1))) return s;
    }
    return {};
  }
  std::vector<long> wanted;
  for (long from = first; from <= last; from += kOverChunk) {
    const long to = std::min(last, from + kOverChunk - 1);
    if (Stop s = overview(from, to, wanted, group)) return s;
    if (Stop s = fetch_articles(wanted, group)) return s;
  }
  // Covers the numbers skipped as known, gone or too large as well, so they are not asked about
  // again.
  if (Stop s = commit(group, last)) return s;
  out_ << group << ": articles " << first << "-" << last << ": " << fetched_ - was_fetched
       << " fetched, " << known_ - was_known << " known, " << too_large_ - was_large
       << " too large, " << gone_ - was_gone << " gone";
  if (last < high) out_ << "; " << high - last << " left for the next run";
  out_ << "\n";
  out_.flush();
  return {};
}

int Fetcher::run() {
  const std::string root = c_.root_dir();
  dosio::FileInfo info;
  // Checked before locking, because the lock file lies in the root.
  if (!dosio::file_info(disk_, root, info, true) || info.type != dosio::FileType::kDirectory)
    return fail(kUsage,
                root + ": the root does not exist (dir and root in [board] of " + c_.path + ")")
        .status;
  dosio::LockFile lock;
  long holder = 0;
  // Taken before the state is read, so that two runs on one root cannot both start from the same
  // numbers.
  switch (lock.lock(platform_, root + "/UPLINK.LCK", holder)) {
    case dosio::LockFile::kLocked:
      break;
    case dosio::LockFile::kBusy:
      err_ << "uplink: " << root << " is being fetched into by another uplink (pid " << holder
           << ")\n";
      return kBusy;
    case dosio::LockFile::kError:
      return local("cannot lock " + root + "/UPLINK.LCK: " + std::strerror(errno)).status;
  }
  if (const std::string e = state_.load(disk_, root); !e.empty()) return local(e).status;
  if (Stop s = prepare_bag_dir()) return s.status;
  bool unlocked = false;
  // Doing without the history is no error: the fetch goes on and merely skips fewer articles.
  if (const std::string why = history_.open(disk_, root, unlocked); !why.empty()) {
    out_ << "No history to look in (" << why << "): every new article is fetched\n";
  } else if (unlocked) {
    out_ << "The history is held by a running gleaner: looked up without its lock\n";
  }
  if (Stop s = session_.connect()) return s.status;
  std::vector<std::string> groups;
  if (Stop s = list_groups(groups)) return s.status;
  // Groups finished before a Stop stay delivered and recorded; the next run continues from their
  // saved numbers.
  for (const std::string& g : groups) {
    if (Stop s = fetch_group(g)) {
      discard_bag();
      return s.status;
    }
  }
  session_.quit();
  out_ << "Summary: " << groups_ << " groups, " << fetched_ << " articles fetched into " << bags_
       << " bags, " << known_ << " known, " << too_large_ << " too large, " << gone_ << " gone\n";
  // Missing groups do not stop the others, they only change the exit status at the end.
  return skipped_group_ ? kGroupsSkipped : kDone;
}

}  // namespace

int fetch(const Config& config, std::ostream& out, std::ostream& err, dosio::Disk& disk) {
  Fetcher f(config, disk, out, err);
  const int status = f.run();
  // An interruption travels as a bare status without a text, so its message is written here.
  if (status == kInterrupted) err << "uplink: interrupted\n";
  return status;
}

}  // namespace uplink
