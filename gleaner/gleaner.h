// GLEANER: tosses the .bag files of a directory into the message bases of
// their newsgroups. One run's state lives in one struct, passed down.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "charset/module.h"
#include "dosio/dosio.h"
#include "gleaner/batch.h"
#include "gleaner/journal.h"
#include "gleaner/route.h"
#include "gleaner/unit.h"
#include "history/history.h"
#include "msgbase/base.h"
#include "textutil/console.h"
#include "textutil/problem.h"

namespace gleaner {

// Exit statuses.
inline constexpr int kExitDone = 0;
inline constexpr int kExitError = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitSetAside = 3;  // done, but a bag was set aside as NAME.bad
inline constexpr int kExitLocked = 75;   // EX_TEMPFAIL: another gleaner has the root
inline constexpr int kExitInterrupted = 130;

struct Options {
  bool quiet = false;
  bool cp437 = false;
  bool stats = false;      // barrier figures after the summary
  int remember_days = 60;  // 0: no history
  std::string sourcedir;
  std::string rootdir;  // as given, without a trailing '/'
  bool delete_bags = false;
};

// What procmsg keeps about the article being read; one per run, reset for
// every article.
struct Article {
  void reset();

  msgbase::Message msg;
  bool got_blank = false;
  bool put_header = false;
  bool have_newsgroups = false;
  Refusal refusal = Refusal::kNone;  // the first Newsgroups line that was refused
  Route route;
  bool in_junk = false;
  JunkReason junk_reason = kNoNewsgroup;

  // Its identity in the history: the Message-ID, or a hash of the header
  // lines (the ones each server changes left out) and the first message's
  // text.
  std::string message_id;
  std::string newsgroups;  // its Newsgroups line, for a message filed in junk
  std::string subject;     // whole, for the base's list of Message-IDs
  std::string header;      // kept only for that hash
  history::Key key;
  bool keyed = false;  // added to the history

  msgbase::Base* base = nullptr;
  std::string host;      // its base's message file on the host
  bool created = false;  // its base was made for it and holds nothing yet
  int written = 0;       // messages of the article appended so far
};

// Everything one run has once: the options, the console, the platform, the
// open bases, the routes, the history, the journal and the unit of work,
// the counts.
struct Run {
  explicit Run(dosio::Disk& disk = dosio::posix_disk())
      : platform(disk), bases(platform), routes(platform) {}

  Options options;
  Console console;
  dosio::Platform platform;
  std::string rootname;   // the root followed by '/'
  std::string host_root;  // the root on the host
  msgbase::BaseTable bases;
  RouteCache routes;
  BaseOwners owners;  // which group each base carries
  bool use_history = false;
  history::History history;
  Journal journal;
  Unit unit;                      // the work since the last barrier
  std::optional<Unit> in_flight;  // a unit whose barrier is under way
  int units_since_quiet = 0;
  bool quiet_due = false;  // the next poll() ends a quiet unit
  // A flush sealed, whose journal records are being made durable before
  // its writes (complete_flush()).
  bool sealed = false;
  // How much is staged before a flush, and written before a barrier (the
  // tests make them small, to have many of each in a small feed).
  std::size_t stage_bytes = kStageBytes;
  std::size_t stage_hard_bytes = kStageHardBytes;
  std::int64_t unit_bytes = kUnitBytes;
  dosio::Barrier barrier;  // what it wrote
  Feed feed;               // where the feed is
  std::int64_t now = 0;    // arrival time of this run's articles
  Counts counts;
  bool errors = false;                   // something went wrong, and a bag was kept for it
  msgbase::Draft draft;                  // the message being built
  dosio::AppendFile groups_list;         // GROUPS.LST, open from its first line on
  Article article;                       // the article being read
  std::string line;                      // the progress line being put together
  std::set<std::string> untrusted;       // bases found not to be trusted (reported once)
  dosio::Module charset_module;          // loaded for --cp437
  const CharsetModule* cp437 = nullptr;  // its entry points
};

// How an article ended.
enum class Outcome {
  kNext,     // go on with the next article
  kKeepBag,  // go on, but the bag must be kept (an article could not be stored)
  kFatal,    // a base could not be written: the report is printed, the run ends
  kBreak,    // a break: the article was given up, the run ends
};

// Converts the article that `source` delivers into one message (or, for a
// text longer than one message holds, several in the same base).
Outcome procmsg(Run& run, LineSource& source);

// The lines a problem makes on the console: the fatal report of a failed
// write, the texts of a base that cannot be made, opened or trusted.
void report(Run& run, const Problem& problem);

// Sets `run` up for `options` (already checked as the command line checks
// them): the root below which DOS names hold, the console, the history, the
// code page 437 conversion. False, with `error` set, when the conversion
// asked for cannot be loaded.
bool init_run(Run& run, const Options& options, std::string& error);

// How a toss ended, for the program to turn into its exit status.
struct Ended {
  enum How { kDone, kLocked, kFailed, kInterrupted };
  How how = kDone;
  bool errors = false;     // a bag was kept for an error
  bool set_aside = false;  // a bag was set aside
};

// Tosses every .bag of the source directory: takes the root's lock, opens
// the journal and the history and recovers from an interrupted run,
// tosses, prints the summary.
Ended toss(Run& run);

// The exit status of a toss.
int exit_status(const Ended& ended);

// The program: `gleaner [OPTIONS] SOURCEDIR ROOTDIR DELETEFLAG`; returns
// the exit status.
int gleaner_main(int argc, char** argv);

}  // namespace gleaner
