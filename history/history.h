// The Message-ID history of one root: which articles were stored (or filed
// in junk) in the last few weeks, so that a bag tossed again, an overlapping
// feed or an archive delivered twice stores nothing twice. It is a hash
// table of our own (ROOT/HISTORY.DB, an 8.3 name).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dosio/dosio.h"
#include "textutil/problem.h"

namespace history {

// Identifies an article: a 64-bit hash that is the same on every build and
// machine (FNV-1a 64) and, for an article with a Message-ID, the ID's text.
// The top bit tells the two kinds apart: clear for a Message-ID, set for the
// hash of an article without one, so the two can never name each other.
struct Key {
  std::uint64_t hash = 0;
  std::string id;
};

// The key of a Message-ID as it stands in the header; blanks (and a line
// end) around it are trimmed, the rest is taken byte for byte.
Key key_of_message_id(std::string_view message_id);
// Its hash alone (the tosser's per-article path: no copy of the ID).
std::uint64_t hash_of_message_id(std::string_view message_id);

// The key of an article without Message-ID: the caller feeds its header
// lines and text (control lines left out); the key's id stays empty.
class Hasher {
 public:
  void add(std::string_view bytes);
  Key key() const;

 private:
  std::uint64_t h_ = 0xcbf29ce484222325ULL;  // the FNV-1a 64 offset basis
};

enum class Kind : int { kStored = 0, kJunk = 1 };

// The history of one root. One writer at a time: the tosser holds its own
// lock on the root, and the file a lock of its own.
//
// The file is a hash table of 4 KiB buckets on disk. A lookup reads one
// bucket, unless a summary in memory of what the bucket holds rules the
// key out (a new article's key, mostly); the keys added are kept in memory
// and written at commit(), each bucket whole and about once per commit, so
// a toss of new articles reads each bucket about once, and few writes.
// Until a commit the caller's journal holds what a kill or a power cut
// would take; remove() writes at once. Memory is one bucket, a run of 16
// for commits, the keys added since the last commit and 128 bytes of
// summary per bucket (2 MiB at most, whatever the history's size).
class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens or creates ROOT_DIR/HISTORY.DB (ROOT_DIR is a host path) on
  // `disk`. remember_days is the window, 1 or more (with 0 the caller opens
  // no history). A missing history is started anew and a damaged one set
  // aside (renamed, never deleted) before a new one is started; each is
  // told in a line appended to `notes`. A problem when no history can be
  // had at all (the directory cannot be written, the file cannot be read):
  // the caller then stops.
  Problem open(dosio::Disk& disk, const std::string& root_dir, int remember_days,
               std::vector<std::string>& notes);
  bool is_open() const { return file_.is_open(); }

  // True when the key is known (committed or added since) and arrived
  // within the window before `now`.
  bool contains(const Key& key, std::int64_t now);
  // Records the key as arrived at `now` (seconds since the epoch); false
  // when it was known already, so one call looks up and inserts. A key
  // known from before the window is taken as new. Written at the next
  // commit(); a failure of the store there (the disk is full) is reported
  // by it, and the keys stay to be written by the one after.
  bool add(const Key& key, Kind kind, std::int64_t now);
  // Forgets a key (the store of its article failed, or a crash cut it off).
  void remove(const Key& key);
  // Forgets every key added since the last commit (their articles were
  // taken back).
  void forget_added();
  // Writes the keys added since the last commit into the file and makes
  // it durable: after it, neither a kill nor a power cut loses any of them.
  // The first problem met since the last commit, if any.
  Problem commit();
  // Drops the entries that arrived before now - remember_days days from
  // a part of the table: a few hundred buckets a run, going round, so no
  // run pays for the whole history. (Lookups never take such an entry for
  // a duplicate, dropped or not.) Then commits.
  Problem compact(std::int64_t now);
  // Commits and closes.
  Problem close();

  struct Stats {
    std::uint64_t entries = 0;
    std::int64_t oldest = 0, newest = 0;  // arrival times; 0 when empty
    std::uint64_t oldest_key = 0, newest_key = 0;
    bool sound = false;
    std::string problem;           // why not sound
    std::uint64_t file_bytes = 0;  // HISTORY.DB
    std::uint64_t buckets = 0;
  };
  // Counts and checks the whole history (reads every page: for reports,
  // not for every run).
  Stats stats();

 private:
  struct Pending {
    std::uint64_t key = 0;
    std::uint32_t arrived = 0;
    std::uint32_t kind = 0;    // kGone: removed again
    std::uint64_t bucket = 0;  // where it goes: worked out once, for the sort in flush()
  };
  static constexpr std::uint32_t kGone = 0xffffffff;
  std::uint64_t bucket_of(std::uint64_t key) const;
  bool in_table(std::uint64_t key, std::int64_t before);  // written, arrived at `before` or later
  bool load(std::uint64_t b, std::uint8_t* page);
  bool store(std::uint64_t b, const std::uint8_t* page);
  bool load_run(std::uint64_t first, std::uint64_t n, std::uint8_t* pages);
  bool store_run(std::uint64_t first, std::uint64_t n, const std::uint8_t* pages);
  std::uint8_t* cached(std::uint64_t b);
  template <typename Drop>
  int compact_bucket(std::uint8_t* bk, std::uint64_t b, bool dedupe, Drop drop) const;
  int purge(std::uint8_t* bk, std::uint64_t b, std::int64_t now);
  void count(std::int64_t change);
  bool split();
  void repair_last_split();
  bool flush(std::int64_t now);
  void index_pending();
  Pending* find_pending(std::uint64_t key);
  void note_error(const char* what);
  std::string start();
  bool grow(std::int64_t size);
  bool make_durable();
  static Problem problem_of(const std::string& err);

  // Buckets are read and written whole, at their offsets; the header page
  // is kept here and written at each commit, after the buckets.
  dosio::Disk* disk_ = nullptr;
  dosio::RandomFile file_;
  std::uint8_t header_[4096] = {};
  std::int64_t size_ = 0;
  std::uint64_t durable_shape_ = 0;  // the shape the header on disk holds
  std::uint64_t salt_ = 0;
  bool dirty_ = false;  // written since the last commit
  std::string root_, path_;
  int remember_days_ = 0;
  // Keys added since the last flush: in the journal already, written into
  // their buckets at commit() a bucket at a time. slots_ indexes them.
  std::vector<Pending> pending_;
  std::vector<std::uint32_t> slots_;
  // One bucket as it stands in the file (cached_ says which; -1: none):
  // every write of a bucket goes through store(), which keeps it true.
  std::unique_ptr<std::uint8_t[]> cache_;
  std::int64_t cached_ = -1;
  // The buckets a commit reads and writes together (kRun pages).
  static constexpr std::uint64_t kRun = 16;
  std::unique_ptr<std::uint8_t[]> run_;
  // What the first kSummarised buckets hold, in short: a Bloom filter per
  // bucket, made from its bytes when this process reads or writes it whole.
  // A lookup of a key that its bucket's summary rules out reads nothing, so
  // a toss of new articles reads each bucket about once. Rule: every write
  // of a bucket goes through store(), which remakes its summary (or drops
  // it when the write failed); no other process writes the file while we
  // hold its lock.
  struct Summary {
    std::uint64_t bits[16] = {};
  };
  static constexpr std::uint64_t kSummarised = 16384;  // 2 MiB of summaries at most
  static constexpr std::uint64_t kBlock = 256;         // summaries allocated together
  void summarise(std::uint64_t b, const std::uint8_t* page);
  bool ruled_out(std::uint64_t b, std::uint64_t key, std::uint64_t salt) const;
  void forget_summaries();
  std::vector<std::unique_ptr<Summary[]>> summaries_;  // blocks of kBlock, made when first needed
  std::vector<bool> summarised_;                       // kSummarised flags
  std::string error_;                                  // the first failure since the last commit
};

// Reads the history under ROOT_DIR without changing or creating anything
// (for msgscan): a missing, damaged or busy history comes back not sound,
// with the reason.
History::Stats inspect(dosio::Disk& disk, const std::string& root_dir);

// A read-only look into the history of a root, for a program that asks
// before it fetches an article whether it is stored already. Nothing is
// changed or created. It holds a shared lock; while a toss holds the
// history it reads without one (a lookup may then miss a key being written:
// the article is fetched, and the tosser skips it as a duplicate).
class Lookup {
 public:
  // "" when the history can be read; otherwise why not (missing, damaged,
  // unreadable): the caller then looks nothing up. `unlocked` tells that a
  // toss held the history and it is read without a lock.
  std::string open(dosio::Disk& disk, const std::string& root_dir, bool& unlocked);
  bool is_open() const { return file_.is_open(); }
  // True when the key is in the history and arrived within `days` days
  // before `now` (older entries the tosser takes for new articles).
  bool contains(std::uint64_t hash, std::int64_t now, int days);

 private:
  dosio::RandomFile file_;
  std::vector<std::uint8_t> page_;
};

}  // namespace history
