// The unit of work: what a run stores between two barriers, written to the
// bases a few megabytes at a time and made durable together. A kill or a
// power cut at any moment costs at most the unit: the next run cuts every
// base it touched back to what it held at the barrier before, and tosses
// its articles again (gleaner/unit.cc has the argument).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "gleaner/journal.h"
#include "msgbase/base.h"
#include "textutil/problem.h"

namespace gleaner {

struct Run;

// Why an article was filed in `junk`.
enum JunkReason { kNoNewsgroup, kBadNewsgroup, kBaseError, kDamagedBase, kJunkReasons };

struct Counts {
  std::uint64_t bags_tossed = 0, bags_kept = 0, bags_set_aside = 0;
  std::uint64_t stored = 0;  // articles stored in their own group's base
  std::uint64_t new_bases = 0;
  std::uint64_t junk[kJunkReasons] = {};
  std::uint64_t duplicates = 0;
  std::uint64_t lost = 0;  // not stored at all (not even `junk` could take them)
  void add(const Counts& o) {
    bags_tossed += o.bags_tossed;
    bags_kept += o.bags_kept;
    bags_set_aside += o.bags_set_aside;
    stored += o.stored;
    new_bases += o.new_bases;
    for (int r = 0; r < kJunkReasons; ++r) junk[r] += o.junk[r];
    duplicates += o.duplicates;
    lost += o.lost;
  }
};

struct Unit {
  std::uint64_t id = 0;
  bool begun = false;  // its first record is in the journal
  Place start;         // where in the feed it began
  Place end;           // and where it ended, once it did
  struct Joined {
    bool made = false;                   // made in this unit
    msgbase::State mark;                 // what it held before the unit wrote to it
    std::vector<msgbase::State> states;  // what each of the unit's flushes left in it
  };
  std::map<std::string, Joined> bases;   // by the path the tosser built
  std::vector<std::string> made;         // bases made since the last flush
  std::int64_t groups_mark = -1;         // the groups list's length before the unit, once known
  std::string groups_lines;              // lines for the groups list, written at the next flush
  std::string sealed_lines;              // those the flush under way writes
  std::vector<JournalRecord::Key> keys;  // of the articles staged since the last flush
  std::vector<JournalRecord> bags;       // bags finished in it (W records)
  std::int64_t bytes = 0;                // written to bases in it
  std::uint64_t flushes = 0;
  // What it stored: the run's once it is done. The articles staged since
  // the last flush are counted apart, for the unit that writes them.
  Counts counts, staged, sealed_counts;
};

// Where the feed is, and what a crash before this run left to know.
struct Feed {
  BagId bag;                            // the bag being tossed (no name between bags)
  std::int64_t article = 0;             // where the article being read begins in it
  std::int64_t next = 0;                // where the article after the last one ended begins
  bool careful = false;                 // each article is journaled before it is read
  std::uint64_t careful_until = 0;      // the unit at whose end careful mode stops
  Place struck;                         // the article the last crash struck, when known
  std::int64_t tries = 0;               // how often in a row it did
  std::map<std::string, Place> resume;  // bags a done unit finished part of
};

// A few megabytes staged: written before the next article (and in the
// middle of an article only past the hard limit, or when no base can be
// closed to open another). Measured on 200,000 and 600,000 articles over
// 1,000 groups: 4 MiB with 2 MiB of room was no faster beyond the noise
// of the disk and peaked at 16.2 MB; this stage peaks at 13.7 MB.
inline constexpr std::size_t kStageBytes = 3 << 20;
inline constexpr std::size_t kStageHardBytes = 16 << 20;
// Room kept beyond the mark for the article that passes it.
inline constexpr std::size_t kStageSlack = 1 << 20;
// A unit ends, with its barrier, once it wrote this much (and at the end).
inline constexpr std::int64_t kUnitBytes = std::int64_t{64} << 20;
// Every this many units the run has a quiet one: it waits for its barrier,
// commits the history and clears the journal (the small unit that follows
// the due one, once that one's barrier is done); in between, a unit's
// barrier runs while the next unit is tossed.
inline constexpr int kQuietEvery = 1;

// Writes what is staged: its records into the journal, made durable, then
// the messages, index entries and numbers into the bases and the lines of
// the groups list. `at_article_end`: between two articles. Unless `wait`,
// the flush may end before its writes are made (on a disk whose syncs run
// in the background): the journal is made durable while the run goes on,
// and poll(), the next flush or anything else that needs it completes it.
Problem flush(Run& run, bool at_article_end, bool wait = true);
// Completes a flush under way: waits for its journal records to be
// durable, then writes what it sealed.
Problem complete_flush(Run& run);
// Ends the unit at the place where the feed is: writes what is staged and
// begins the barrier that makes it durable; once that is done the journal
// records it and the bags it finished are deleted (see poll()). `quiet`
// (and every few units): waits for the barrier, commits the history and
// clears the journal.
Problem end_unit(Run& run, bool quiet = false);
// Between articles: records the unit in flight done once its barrier is,
// and then ends a quiet unit when one is due.
Problem poll(Run& run);
// After a failure in the unit: every base it touched is cut back to what
// it held at the last barrier, what it made goes, the history forgets its
// keys. The bags of the unit are kept. What was taken back is returned.
Counts undo_unit(Run& run);
// Before anything else, after a run that was cut off: does what its
// journal says is left to do. False after an error line.
bool recover(Run& run);
// Before the first article: journals the first unit, so that a run that
// ends before its first flush leaves a unit without its end.
Problem begin_run(Run& run);
// Journals the article about to be read, in careful mode (after a crash):
// false when it is the one that ended the last two runs, and its bag is
// to be set aside.
bool attempt(Run& run);
// Reads which group owns which base from GROUPS.LST (after recovery, and
// after a unit is taken back); lines it cannot read are told.
void load_owners(Run& run);

}  // namespace gleaner
