// Units of work, barriers and recovery.
//
// A run stores its articles in units. Messages are put together and staged
// in memory; a flush writes a few megabytes of them at a time; a unit ends
// (about every 64 MB, and at the end of the run) with a barrier that makes
// everything it wrote durable. Power cuts drop what is not durable in no
// promised order, and kills cut a run anywhere: the invariants below are
// what makes either cost no more than the unit, with nothing lost and
// nothing stored twice.
//
//  I1. A base changes only in a flush, and only after the journal records
//      of that flush are durable: for each base the unit writes, what it
//      held before the unit first wrote it (B: its mark, and whether the
//      unit made it) and what it holds once the flush is done (S). So
//      whenever a base holds a byte a unit wrote, the journal says durably
//      how to take it back.
//  I2. Within a flush a base gets its messages, then their index entries,
//      then its numbers, each with one write (msgbase/base.h); a kill in
//      between leaves it as a power cut may: cut back by I1.
//  I3. The groups list is written only in a flush too, after its length
//      before the unit (G) is durable.
//  I4. A unit is done (D) only after a barrier made every file and
//      directory it wrote durable; D itself is made durable before anything
//      relies on it.
//  I5. Keys are journaled (K) only for whole articles, in the flush that
//      writes their last message; the history is committed (and made
//      durable) only when a unit is done and nothing is staged, so it never
//      holds a key whose article is not durable in its base.
//  I6. A bag is deleted only after the D of the unit that finished it is
//      durable, and the journal is cleared only after those deletions and
//      the history's commit are durable.
//
// Recovery (recover()): the journal holds at most one unit without D, the
// last. Every base it names is cut back to its mark, or removed when the
// unit made it, unless its numbers are neither the mark's nor one the unit
// left (S), or it is longer than the unit made it: then another program
// (the board) wrote it since, and it is left as it is, never cut back past
// what the board wrote. The groups list is cut back to G. The unit's bags
// were not deleted (I6), so the run tosses them again. A unit with D had
// its bases durable (I4): its keys go into the history, and its bags still
// there as they were go as it said. Where the last unit began (U) or the
// last done one ended (D) tells a run where a bag begun in a done unit goes
// on, so that even without a history nothing is stored twice.
//
// After recovery every base is as it was at a barrier, and every article of
// the feed is either in a done unit (durable, in the history, its bag gone
// or gone on from) or in a bag the run reads again: stored exactly once.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "gleaner/gleaner.h"
#include "history/journal.h"
#include "msgbase/reader.h"

namespace gleaner {
namespace {

// The directories from the root down to the one holding `path` (a host
// path below the root): a base made in the unit may have made any of them.
void note_dirs(Run& run, const std::string& host) {
  for (std::size_t slash = host.rfind('/'); slash != std::string::npos && slash > 0;
       slash = host.rfind('/', slash - 1)) {
    const std::string dir = host.substr(0, slash);
    run.barrier.changed_dir(dir);
    if (dir.size() <= run.host_root.size()) break;
  }
}

JournalRecord record(JournalRecord::Type type, std::uint64_t unit) {
  JournalRecord r;
  r.type = type;
  r.unit = unit;
  return r;
}

// A unit whose barrier is done: its D record (with the bags it finished)
// made durable, then those bags deleted. From here on nothing of it is
// taken back, whatever fails.
Problem record_done(Run& run, const Unit& done, bool& recorded) {
  if (!done.begun) {
    JournalRecord r = record(JournalRecord::kUnit, done.id);
    r.place = done.start;
    run.journal.add(r);
  }
  for (const JournalRecord& w : done.bags) run.journal.add(w);
  JournalRecord d = record(JournalRecord::kDone, done.id);
  d.place = done.end;
  run.journal.add(d);
  if (Problem p = run.journal.sync()) return p;
  recorded = true;
  run.counts.add(done.counts);
  bool deleted = false;
  for (const JournalRecord& w : done.bags) {
    if (!w.flag) continue;
    const std::string bag = run.options.sourcedir + "/" + w.place.bag.name;
    if (!run.platform.remove_file(bag)) {
      run.console.alwaysf("Error deleting %s: %s\n", bag.c_str(), std::strerror(errno));
      run.errors = true;
      continue;
    }
    deleted = true;
  }
  if (deleted && !run.platform.disk().sync_dir(run.options.sourcedir))
    return disk_problem("BARRIER", run.options.sourcedir, errno);
  return {};
}

// Waits for the barrier of the unit in flight, if any, and records it
// done. A problem leaves it in flight, to be taken back.
Problem settle(Run& run) {
  if (!run.in_flight) return {};
  std::string failed;
  if (!run.barrier.wait(failed)) return disk_problem("BARRIER", failed, errno);
  bool recorded = false;
  const Problem p = record_done(run, *run.in_flight, recorded);
  // Not recorded done, it is not done: a crash now would take it back, so
  // a failure does too.
  if (recorded) run.in_flight.reset();
  return p;
}

// Ends the unit where the feed is: its barrier begun (on a thread of its
// own where the disk allows it: the next unit goes on meanwhile), the next
// unit begun. `quiet`: the barrier is waited for, and with nothing else in
// flight the history is committed and the journal cleared.
Problem close_unit(Run& run, bool quiet) {
  if (Problem p = settle(run)) return p;
  Unit& u = run.unit;
  const Place end{run.feed.bag, run.feed.next};
  const bool anything = u.begun || !u.bags.empty();
  Unit done = std::move(u);
  u = Unit{};
  u.id = done.id + 1;
  u.start = end;
  done.end = end;
  if (run.feed.careful && run.feed.careful_until < u.id) run.feed.careful = false;
  if (anything) {
    run.barrier.begin(run.platform.disk(), run.host_root);
    run.in_flight = std::move(done);
    if (!quiet) return {};
    if (Problem p = settle(run)) return p;
  }
  if (!quiet) return {};
  if (run.use_history) {
    if (Problem p = run.history.commit()) {
      run.console.alwaysf("Error writing the history: %s\n", p.text().c_str());
      return p;
    }
  }
  if (Problem p = run.journal.clear()) return p;
  // Where the next unit begins, should it be cut off before its first
  // flush: a bag gone on with in the middle is not read again from its
  // start.
  if (!u.start.bag.name.empty() && u.start.offset > 0) {
    JournalRecord r = record(JournalRecord::kUnit, u.id);
    r.place = u.start;
    run.journal.add(r);
    u.begun = true;
    if (Problem p = run.journal.write()) return p;
  }
  return {};
}

// Takes back what a unit wrote: every base it touched cut back to what it
// held before, what it made removed, the groups list cut back.
}  // namespace

void load_owners(Run& run) {
  std::vector<std::string> notes;
  run.owners.load(run.platform, run.rootname, notes);
  for (const std::string& n : notes) run.console.always(n + "\n");
}

namespace {

void take_back(Run& run, const Unit& u) {
  for (const auto& [path, j] : u.bases) {
    if (j.made) {
      msgbase::remove_base(run.bases, path);
      continue;
    }
    bool left = false;
    if (Problem p = msgbase::cut_back(run.platform, path, j.mark, j.states, left)) report(run, p);
  }
  for (const std::string& path : u.made) msgbase::remove_base(run.bases, path);
  if (u.groups_mark >= 0)
    run.groups_list.truncate(run.platform, run.rootname + "GROUPS.LST", u.groups_mark);
  load_owners(run);  // the bases taken back are no group's any more
}

}  // namespace

Problem complete_flush(Run& run) {
  if (!run.sealed) return {};
  Unit& u = run.unit;
  run.sealed = false;
  // The journal's records of it durable first (I1, I3, I5).
  if (Problem p = run.journal.end_sync()) return p;
  if (Problem p = run.bases.write_sealed()) return p;
  if (!u.sealed_lines.empty()) {
    const std::string list = run.rootname + "GROUPS.LST";
    if (!run.groups_list.append(run.platform, list, u.sealed_lines)) {
      run.console.alwaysf("Error writing %s: %s\n", list.c_str(), std::strerror(errno));
      return disk_problem("GROUPS", list, errno);
    }
    run.barrier.wrote(run.platform.host_path(list));
    run.barrier.changed_dir(run.host_root);
    u.sealed_lines.clear();
  }
  ++u.flushes;
  u.counts.add(u.sealed_counts);
  u.sealed_counts = Counts{};
  return {};
}

Problem flush(Run& run, bool at_article_end, bool wait) {
  Unit& u = run.unit;
  msgbase::BaseTable& bases = run.bases;
  if (Problem p = complete_flush(run)) return p;
  if (bases.staged().empty() && u.groups_lines.empty() && u.keys.empty()) return {};
  std::vector<msgbase::Base*> changed;
  if (Problem p = bases.prepare(changed)) return p;
  for (msgbase::Base* b : changed) {
    run.console.alwaysf(
        "%s was changed by another program while it was tossed: its new "
        "messages follow what it holds now\n",
        b->path().c_str());
  }
  // A base of this unit that another program changed since the unit's last
  // flush could not be cut back past that change: the unit ends before
  // this flush (what it wrote is made durable), and a new one begins with
  // the base as it is now. Only between articles: a unit holds whole ones.
  const bool rejoin = std::any_of(changed.begin(), changed.end(),
                                  [&](msgbase::Base* b) { return u.bases.count(b->path()) != 0; });
  if (rejoin && at_article_end) {
    std::vector<std::string> made = std::move(u.made);
    std::string lines = std::move(u.groups_lines);
    std::vector<JournalRecord::Key> keys = std::move(u.keys);
    const Counts staged = u.staged;
    u.staged = Counts{};
    if (Problem p = close_unit(run, false)) return p;
    u.made = std::move(made);
    u.groups_lines = std::move(lines);
    u.keys = std::move(keys);
    u.staged = staged;
  }
  // The journal first (I1, I3, I5).
  if (!u.begun) {
    JournalRecord r = record(JournalRecord::kUnit, u.id);
    r.place = u.start;
    run.journal.add(r);
    u.begun = true;
  }
  if (!u.groups_lines.empty() && u.groups_mark < 0) {
    const std::int64_t size = run.groups_list.size(run.platform, run.rootname + "GROUPS.LST");
    if (size < 0) return disk_problem("GROUPS", run.rootname + "GROUPS.LST", errno);
    u.groups_mark = size;
    JournalRecord r = record(JournalRecord::kGroups, u.id);
    r.number = size;
    run.journal.add(r);
  }
  std::int64_t bytes = 0;
  for (msgbase::Base* b : bases.staged()) {
    auto [it, joined] = u.bases.try_emplace(b->path());
    Unit::Joined& j = it->second;
    if (joined) {
      j.made = std::find(u.made.begin(), u.made.end(), b->path()) != u.made.end();
      j.mark = b->on_disk();
      JournalRecord r = record(JournalRecord::kBase, u.id);
      r.flag = j.made;
      r.name = b->path();
      r.state = j.mark;
      run.journal.add(r);
      if (j.made) note_dirs(run, b->host());
      // The unit's barrier makes its three files durable.
      run.barrier.wrote(b->host());
      run.barrier.wrote(run.platform.host_path(b->path() + ".ndx"));
      run.barrier.wrote(run.platform.host_path(msgbase::ids_path(b->path())));
    }
    j.states.push_back(b->after_write());
    JournalRecord s = record(JournalRecord::kState, u.id);
    s.name = b->path();
    s.state = j.states.back();
    run.journal.add(s);
    bytes += j.states.back().msg_len - b->on_disk().msg_len;
  }
  u.made.clear();
  for (std::size_t i = 0; i < u.keys.size(); i += 256) {
    JournalRecord k = record(JournalRecord::kKeys, u.id);
    k.keys.assign(u.keys.begin() + static_cast<std::ptrdiff_t>(i),
                  u.keys.begin() + static_cast<std::ptrdiff_t>(std::min(u.keys.size(), i + 256)));
    run.journal.add(k);
  }
  u.keys.clear();
  // What is staged now is what this flush writes, once the journal says
  // how to take it back; where the disk allows, the run goes on staging
  // the next articles while the journal is made durable.
  bases.seal();
  u.sealed_lines = std::move(u.groups_lines);
  u.groups_lines.clear();
  u.sealed_counts = u.staged;
  u.staged = Counts{};
  u.bytes += bytes;
  run.sealed = true;
  // (On a disk whose syncs are made where they are asked for, as the test
  // disks', the journal is made durable here and the writes still wait
  // for the next poll(): the same order of changes, on every run.)
  const bool background = !wait && run.platform.disk().syncs_in_background();
  if (Problem p = run.journal.begin_sync(background)) return p;
  if (!wait) return {};
  return complete_flush(run);
}

Problem end_unit(Run& run, bool quiet) {
  if (Problem p = flush(run, true)) return p;
  // Every few units, and at the end, one with nothing else in flight: the
  // history is committed then and the journal cleared. Waiting for the
  // barrier of a whole unit would stall the run for as long as the disk
  // takes to write it; so the unit that is due ends as any other, and the
  // quiet one is the small unit after it, ended as soon as that barrier
  // is done (poll()).
  if (quiet) {
    run.units_since_quiet = 0;
    run.quiet_due = false;
  } else if (++run.units_since_quiet >= kQuietEvery) {
    run.quiet_due = true;
  }
  return close_unit(run, quiet);
}

Problem poll(Run& run) {
  if (run.sealed && run.journal.sync_done())
    if (Problem p = complete_flush(run)) return p;
  if (run.in_flight) {
    if (!run.barrier.done()) return {};
    if (Problem p = complete_flush(run)) return p;
    if (Problem p = settle(run)) return p;
  }
  if (run.quiet_due) return end_unit(run, true);
  return {};
}

Counts undo_unit(Run& run) {
  // A flush under way goes with the rest: its journal records are
  // durable or not, and either way say how to take it back.
  run.journal.end_sync();
  run.sealed = false;
  run.unit.sealed_counts = Counts{};
  run.bases.discard();
  // The unit in flight is done if its barrier held; else it goes too,
  // after the unit that followed it.
  const bool flight_failed = run.in_flight && settle(run);
  Counts back = run.unit.counts;
  take_back(run, run.unit);
  if (flight_failed) {
    take_back(run, *run.in_flight);
    back.add(run.in_flight->counts);
  }
  run.in_flight.reset();
  if (run.use_history) run.history.forget_added();
  const std::uint64_t id = run.unit.id;
  const Place start = run.unit.start;
  run.unit = Unit{};
  run.unit.id = id;
  run.unit.start = start;
  return back;
}

namespace {

// What a cut-off run's journal says, unit by unit.
struct Found {
  struct Base {
    bool made = false;
    msgbase::State mark;
    std::vector<msgbase::State> states;
  };
  std::uint64_t id = 0;
  Place start;
  std::map<std::string, Base> bases;
  std::int64_t groups_mark = -1;
  std::vector<JournalRecord::Key> keys;
  std::vector<JournalRecord> bags;
  bool done = false;
  Place end;
};

// A bag of the source directory as it is now.
bool bag_now(Run& run, const std::string& name, BagId& id) {
  dosio::EntryInfo e;
  if (!run.platform.disk().info(run.options.sourcedir + "/" + name, e, true) ||
      e.type != dosio::EntryType::kFile)
    return false;
  id.name = name;
  id.size = static_cast<std::int64_t>(e.size);
  id.mtime_ns = e.mtime_ns;
  id.inode = e.inode;
  return true;
}

// The journal of a gleaner before units (HISTORY.JNL): each article whose
// message is whole in its base keeps its key; one cut off in the middle of
// a long text loses the messages it left at the end of its base.
bool recover_old(Run& run, std::uint64_t& recorded, std::uint64_t& removed) {
  const history::OldJournal old = history::read_old_journal(run.platform.disk(), run.host_root);
  if (!old.error.empty()) {
    run.console.alwaysf("Error recording the articles of an interrupted run: %s\n",
                        old.error.c_str());
    return false;
  }
  if (!old.found) return true;
  std::map<std::uint64_t, std::vector<const history::JournalRecord*>> articles;
  std::vector<std::uint64_t> order;
  for (const auto& r : old.records) {
    auto& v = articles[r.key.hash];
    if (v.empty()) order.push_back(r.key.hash);
    v.push_back(&r);
  }
  for (std::uint64_t hash : order) {
    const auto& recs = articles[hash];
    const history::JournalRecord& last = *recs.back();
    const history::JournalRecord& first = *recs.front();
    // Opened as the toss opens a base: checked, and repaired when an append
    // was cut off. A base that cannot be opened proves nothing: its
    // articles are forgotten, to be stored again rather than lost.
    msgbase::Base* base = nullptr;
    msgbase::OpenNotes notes;
    bool full = false;
    const std::string host = run.platform.host_path(last.base);
    if (run.bases.pcbopen(last.base, host, base, notes, full) || base == nullptr) {
      if (run.use_history) run.history.remove(last.key);
      continue;
    }
    if (!notes.repaired.empty())
      run.console.alwaysf("Repaired %s: %s\n", last.base.c_str(), notes.repaired.c_str());
    msgbase::Reader reader;
    const bool readable = reader.open(run.platform, last.base);
    // A message is there when its header, with its number, starts at the
    // recorded place and the base counts it.
    const auto whole = [&](const history::JournalRecord& r) {
      msgbase::Item item;
      return readable && static_cast<std::int64_t>(r.number) <= base->high() &&
             r.offset + 128 <= base->on_disk().msg_len && reader.message_at(r.offset, item) &&
             item.number() == r.number && item.block_count() != 0;
    };
    if (last.number != 0 && last.last && whole(last)) {
      if (run.use_history && run.history.add(last.key, last.kind, run.now)) ++recorded;
      continue;
    }
    if (run.use_history) run.history.remove(last.key);
    // Cut off in the middle of a long text: its messages go when they end
    // the base.
    if (last.number == 0 || !whole(first) || base->high() != static_cast<std::int32_t>(last.number))
      continue;
    const msgbase::State now = base->on_disk();
    msgbase::State mark = now;
    const auto gone = static_cast<std::int32_t>(last.number - first.number + 1);
    mark.msg_len = first.offset;
    msgbase::set_numbers(mark, static_cast<std::int32_t>(first.number) - 1,
                         std::max<std::int32_t>(0, now.active() - gone));
    run.bases.drop(base);
    bool left = false;
    if (!msgbase::cut_back(run.platform, last.base, mark, std::span(&now, 1), left) && !left)
      removed += static_cast<std::uint64_t>(gone);
  }
  run.bases.discard();
  if (run.use_history) {
    if (Problem p = run.history.commit()) {
      run.console.alwaysf("Error recording the articles of an interrupted run: %s\n",
                          p.text().c_str());
      return false;
    }
  }
  if (!run.platform.disk().remove(old.path) && errno != ENOENT) {
    run.console.alwaysf("Error removing %s: %s\n", old.path.c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

bool recover(Run& run) {
  std::uint64_t recorded = 0, removed = 0;
  if (!recover_old(run, recorded, removed)) return false;
  // The units the journal speaks of, in the order they began. Their
  // records interleave: the next unit is written while the barrier of the
  // one before runs, whose bag and done records come after.
  std::vector<Found> units;
  std::map<std::uint64_t, std::size_t> unit_at;
  for (const JournalRecord& r : run.journal.records()) {
    if (r.type == JournalRecord::kAttempt) {
      run.feed.struck = r.place;
      run.feed.tries = r.number;
      continue;
    }
    const auto [at, fresh] = unit_at.try_emplace(r.unit, units.size());
    if (fresh) {
      units.emplace_back();
      units.back().id = r.unit;
    }
    Found& u = units[at->second];
    switch (r.type) {
      case JournalRecord::kUnit:
        u.start = r.place;
        break;
      case JournalRecord::kGroups:
        if (u.groups_mark < 0) u.groups_mark = r.number;
        break;
      case JournalRecord::kBase: {
        Found::Base& b = u.bases[r.name];
        b.made = r.flag;
        b.mark = r.state;
        break;
      }
      case JournalRecord::kState:
        u.bases[r.name].states.push_back(r.state);
        break;
      case JournalRecord::kKeys:
        u.keys.insert(u.keys.end(), r.keys.begin(), r.keys.end());
        break;
      case JournalRecord::kBag:
        u.bags.push_back(r);
        break;
      case JournalRecord::kDone:
        u.done = true;
        u.end = r.place;
        break;
      case JournalRecord::kAttempt:
        break;
    }
  }
  std::uint64_t last_id = 0;
  std::uint64_t kept = 0, undone_bases = 0, made_gone = 0, deleted = 0;
  bool crashed = false;
  Place resume;
  // The units not done (the last, and the one whose barrier was under way
  // before it) go back as one: each base to its mark in the first of them.
  std::map<std::string, Found::Base> back;
  std::int64_t groups_mark = -1;
  bool undone = false;
  for (const Found& u : units) {
    last_id = std::max(last_id, u.id);
    if (u.done) {
      for (const JournalRecord::Key& k : u.keys) {
        if (run.use_history &&
            run.history.add(history::Key{k.hash, {}},
                            k.kind == 1 ? history::Kind::kJunk : history::Kind::kStored, run.now))
          ++kept;
      }
      for (const JournalRecord& w : u.bags) {
        BagId now;
        if (!w.flag || !bag_now(run, w.place.bag.name, now) || !now.same(w.place.bag)) continue;
        const std::string bag = run.options.sourcedir + "/" + now.name;
        if (run.platform.remove_file(bag))
          ++deleted;
        else
          run.console.alwaysf("Error deleting %s: %s\n", bag.c_str(), std::strerror(errno));
      }
      if (!undone) resume = u.end;
      continue;
    }
    if (!undone) resume = u.start;
    undone = true;
    // Even one that wrote nothing: a run journals its first unit before it
    // reads an article, so an article that ends a run before its first
    // flush is read carefully the next time too.
    crashed = true;
    if (groups_mark < 0) groups_mark = u.groups_mark;
    for (const auto& [path, b] : u.bases) {
      auto [it, first] = back.try_emplace(path, b);
      if (first) continue;
      // Joined an earlier unit not done: what this one found is ours too.
      it->second.states.push_back(b.mark);
      it->second.states.insert(it->second.states.end(), b.states.begin(), b.states.end());
    }
  }
  for (const auto& [path, b] : back) {
    if (b.made) {
      msgbase::remove_base(run.bases, path);
      ++made_gone;
      continue;
    }
    bool left = false;
    if (Problem p = msgbase::cut_back(run.platform, path, b.mark, b.states, left)) {
      report(run, p);
      return false;
    }
    if (left) {
      run.console.alwaysf(
          "%s was changed by another program after an interrupted run wrote to it: left as it "
          "is\n",
          path.c_str());
      continue;
    }
    ++undone_bases;
    run.barrier.wrote(run.platform.host_path(path));
    run.barrier.wrote(run.platform.host_path(path + ".ndx"));
    run.barrier.wrote(run.platform.host_path(msgbase::ids_path(path)));
  }
  if (groups_mark >= 0) {
    const std::string list = run.rootname + "GROUPS.LST";
    if (run.groups_list.size(run.platform, list) > groups_mark) {
      run.groups_list.truncate(run.platform, list, groups_mark);
      run.barrier.wrote(run.platform.host_path(list));
    }
  }
  run.unit.id = last_id + 1;
  if (!resume.bag.name.empty() && resume.offset > 0) run.feed.resume[resume.bag.name] = resume;
  if (crashed) {
    // The articles of the unit that was cut off are read again with care:
    // one that ends a run again sets its bag aside.
    run.feed.careful = true;
    run.feed.careful_until = run.unit.id;
  }
  if (units.empty() && recorded == 0 && removed == 0 && run.feed.struck.bag.name.empty())
    return true;
  std::string failed;
  if (!run.barrier.sync(run.platform.disk(), run.host_root, failed)) {
    run.console.alwaysf("Error writing %s: %s\n", failed.c_str(), std::strerror(errno));
    return false;
  }
  if (run.use_history) {
    if (Problem p = run.history.commit()) {
      run.console.alwaysf("Error recording the articles of an interrupted run: %s\n",
                          p.text().c_str());
      return false;
    }
  }
  if (Problem p = run.journal.clear()) {
    report(run, p);
    return false;
  }
  if (recorded > 0 || removed > 0)
    run.console.alwaysf(
        "Recovered from an interrupted run: %llu articles found stored, %llu unfinished "
        "messages removed\n",
        static_cast<unsigned long long>(recorded), static_cast<unsigned long long>(removed));
  if (crashed || kept > 0 || deleted > 0)
    run.console.alwaysf(
        "Recovered from an interrupted run: %llu bases put back as they were at its last "
        "barrier, %llu bases it made removed, %llu articles recorded, %llu bags deleted\n",
        static_cast<unsigned long long>(undone_bases), static_cast<unsigned long long>(made_gone),
        static_cast<unsigned long long>(kept), static_cast<unsigned long long>(deleted));
  return true;
}

Problem begin_run(Run& run) {
  Unit& u = run.unit;
  if (u.begun) return {};
  JournalRecord r = record(JournalRecord::kUnit, u.id);
  r.place = u.start;
  run.journal.add(r);
  u.begun = true;
  return run.journal.write();
}

bool attempt(Run& run) {
  Feed& f = run.feed;
  const Place here{f.bag, f.article};
  // The last run ended while tossing it for the `tries`th time in a row.
  const bool again = f.struck.bag.same(here.bag) && f.struck.offset == here.offset;
  if (again && f.tries >= 2) return false;
  const std::int64_t tries = again ? f.tries + 1 : 1;
  JournalRecord a = record(JournalRecord::kAttempt, 0);
  a.place = here;
  a.number = tries;
  run.journal.add(a);
  // In the file cache: a crash of this process does not lose it.
  if (Problem p = run.journal.write()) report(run, p);
  return true;
}

}  // namespace gleaner
