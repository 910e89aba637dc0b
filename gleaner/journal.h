// The journal of a run (ROOT/GLEANER.JNL): what the next run needs to know
// when this one is cut off by a kill, a crash or a power cut. Before any
// base is written, the journal says which bases a unit of work touches and
// what each held before (so that they can be cut back), and which articles
// the unit stores (so that the history gets them); when the unit is durable
// it says so, and which bags it finished. gleaner/unit.cc writes it and
// says why the order of writes and syncs makes that enough.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dosio/dosio.h"
#include "msgbase/base.h"
#include "textutil/problem.h"

namespace gleaner {

// A bag as it was when it was read: a bag of that name that differs is
// another bag.
struct BagId {
  std::string name;
  std::int64_t size = -1;
  std::int64_t mtime_ns = 0;
  std::uint64_t inode = 0;
  bool same(const BagId& o) const {
    return name == o.name && size == o.size && mtime_ns == o.mtime_ns && inode == o.inode;
  }
};

// A place in the feed: the article that begins at `offset` (bytes, in the
// batch as it reads unpacked) of a bag. An empty name: before the next bag.
struct Place {
  BagId bag;
  std::int64_t offset = 0;
};

struct JournalRecord {
  enum Type : char {
    kUnit = 'U',     // a unit begins at `place`
    kGroups = 'G',   // the groups list was `number` bytes long before the unit wrote to it
    kBase = 'B',     // the base `name` joins the unit: what it held before (`state`); `flag`: made
                     // in the unit
    kState = 'S',    // what the base `name` holds once the writes of a flush are done (`state`)
    kKeys = 'K',     // keys of articles the unit stores: `keys`
    kBag = 'W',      // the unit tossed the bag `place.bag` whole; `flag`: it is to be deleted
    kDone = 'D',     // the unit is durable; the next one begins at `place`
    kAttempt = 'A',  // an article is being tossed (`place`), the `number`th time in a row
  };
  Type type = kUnit;
  std::uint64_t unit = 0;
  std::string name;
  bool flag = false;
  std::int64_t number = 0;
  msgbase::State state;
  Place place;
  struct Key {
    std::uint64_t hash = 0;
    int kind = 0;  // 0 stored, 1 filed in junk
  };
  std::vector<Key> keys;
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens ROOT_DIR/GLEANER.JNL (a host path), creating it when missing, and
  // reads the records of its current epoch: a record cut by a crash, or
  // one that is not whole, ends the list.
  Problem open(dosio::Disk& disk, const std::string& root_dir);
  const std::vector<JournalRecord>& records() const { return records_; }
  // Adds a record; it reaches the file with the next write() or sync().
  void add(const JournalRecord& r);
  // Writes what was added: in the system's file cache, so a crash of this
  // process loses none of it, a power cut may.
  Problem write();
  // Writes what was added and makes the journal durable.
  Problem sync();
  // The same, with the wait for the disk on a thread of its own when
  // `background` (the run goes on meanwhile): end_sync() waits for it and
  // tells how it went; sync_done() asks without waiting. Every other call
  // that writes the journal waits for it first.
  Problem begin_sync(bool background);
  bool sync_done() const { return !syncing_ || finished_; }
  Problem end_sync();
  // Starts a new epoch: every record written so far counts no more. Made
  // durable at once.
  Problem clear();
  const std::string& path() const { return path_; }

 private:
  dosio::RandomFile file_;
  std::string path_;
  std::uint64_t epoch_ = 0;
  std::uint64_t seed_ = 0;
  std::int64_t used_ = 0;  // where the next record goes
  std::string pending_;    // records added, not yet written
  std::vector<JournalRecord> records_;
  // A sync under way on its own thread, and how it ended.
  std::thread thread_;
  bool syncing_ = false;
  std::atomic<bool> finished_{false};
  bool synced_ = true;
  int sync_err_ = 0;
};

// A record as a line of the journal (with its check), and back: the
// record's length, or 0 when `text` does not begin with a whole one.
// For the tests and the fuzzer.
void encode(const JournalRecord& r, std::uint64_t seed, std::string& out);
std::size_t decode(std::string_view text, std::uint64_t seed, JournalRecord& r);

}  // namespace gleaner
