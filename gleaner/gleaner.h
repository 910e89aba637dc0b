// GLEANER: tosses the .bag files of a directory into the message bases of
// their newsgroups. One run's state lives in one struct, passed down.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "charset/module.h"
#include "gleaner/batch.h"
#include "gleaner/route.h"
#include "history/history.h"
#include "msgbase/base.h"
#include "textutil/console.h"

namespace gleaner {

// Exit statuses.
inline constexpr int kDone = 0;
inline constexpr int kError = 1;
inline constexpr int kUsage = 2;
inline constexpr int kLocked = 75;  // EX_TEMPFAIL: another gleaner has the root
inline constexpr int kInterrupted = 130;

struct Options {
  bool quiet = false;
  bool cp437 = false;
  int remember_days = 60;  // 0: no history
  std::string sourcedir;
  std::string rootdir;  // as given, without a trailing '/'
  bool delete_bags = false;
};

// Why an article was filed in `junk`.
enum JunkReason { kNoNewsgroup, kBadNewsgroup, kBaseError, kDamagedBase, kJunkReasons };

struct Counts {
  std::uint64_t bags_tossed = 0, bags_kept = 0;
  std::uint64_t stored = 0;  // articles stored in their own group's base
  std::uint64_t new_bases = 0;
  std::uint64_t junk[kJunkReasons] = {};
  std::uint64_t duplicates = 0;
  std::uint64_t lost = 0;  // not stored at all (not even `junk` could take them)
};

// What procmsg keeps about the article being read; one per run, reset for
// every article.
struct Article {
  void reset();

  msgbase::Message msg;
  int numbytes = 0;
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
  std::string header;  // kept only for that hash
  history::Key key;
  bool keyed = false;  // added to the history

  msgbase::Base* base = nullptr;
  std::string host;  // its base's message file on the host
  msgbase::Append append;
  bool created = false;  // its base was made for it and holds nothing yet
  int written = 0;       // messages of the article written so far
  msgbase::Mark first;   // its base before the first of them
};

// Everything one run has once: the options, the console, the root, the
// open bases, the routes, the history, the counts.
struct Run {
  Options options;
  Console console;
  std::string rootname;  // the root followed by '/'
  msgbase::BaseTable bases;
  RouteCache routes;
  bool use_history = false;
  history::History history;
  history::Journal journal;
  std::int64_t now = 0;  // arrival time of this run's articles
  std::uint64_t uncommitted = 0;
  Counts counts;
  int status = kDone;
  msgbase::MessageBuffer buffer;  // the message being built
  dosio::AppendFile groups_list;  // GROUPS.LST, open from its first line on
  Article article;                // the article being read
  std::string line;               // the progress line being put together
  history::JournalRecord record;  // the journal record being written (its key's id stays empty)
  dosio::Module charset_module;   // loaded for --cp437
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

// Makes what was stored so far durable in the history and empties the
// journal. False after an error line.
bool commit_history(Run& run);

// Sets `run` up for `options` (already checked as the command line checks
// them): the root below which DOS names hold, the console, the history, the
// code page 437 conversion. False, with `error` set, when the conversion
// asked for cannot be loaded.
bool init_run(Run& run, const Options& options, std::string& error);

// Tosses every .bag of the source directory: takes the root's lock, opens
// the history and recovers from an interrupted run, tosses, prints the
// summary. Returns the exit status.
int toss(Run& run);

// The program: `gleaner [OPTIONS] SOURCEDIR ROOTDIR DELETEFLAG`; returns
// the exit status.
int gleaner_main(int argc, char** argv);

}  // namespace gleaner
