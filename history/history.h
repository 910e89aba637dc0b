// The Message-ID history of one root: which articles were stored (or filed
// in junk) in the last few weeks, so that a bag tossed again, an overlapping
// feed or an archive delivered twice stores nothing twice. It is a hash
// table of our own (ROOT/HISTORY.DB) beside a journal of the articles being
// stored (ROOT/HISTORY.JNL), both with 8.3 names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dosio/dosio.h"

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
// Until a commit the journal holds what a kill would take; remove() writes
// at once. Memory is one bucket, a run of 16 for commits, the keys added
// since the last commit and 128 bytes of summary per bucket (2 MiB at most,
// whatever the history's size).
class History {
 public:
  History() = default;
  ~History();
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Opens or creates ROOT_DIR/HISTORY.DB (ROOT_DIR is a host path).
  // remember_days is the window, 1 or more (with 0 the caller opens no
  // history). A missing history is started anew and a damaged one set aside
  // (renamed, never deleted) before a new one is started; each is told in a
  // line appended to `notes`. Returns "" or, when no history can be had at
  // all (the directory cannot be written, the file cannot be read), the
  // reason: the caller then stops.
  std::string open(const std::string& root_dir, int remember_days, std::vector<std::string>& notes);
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
  // Writes the keys added since the last commit into the file: after it, a
  // kill of the process loses none of them. "" or the first error met
  // since the last commit.
  std::string commit();
  // Drops the entries that arrived before now - remember_days days from
  // a part of the table: a few hundred buckets a run, going round, so no
  // run pays for the whole history. (Lookups never take such an entry for
  // a duplicate, dropped or not.)
  std::string compact(std::int64_t now);
  // Writes the changes to disk (power cuts) and closes.
  std::string close();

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

  // The header page is mapped; buckets are read and written whole, at
  // their offsets.
  dosio::MappedFile file_;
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
History::Stats inspect(const std::string& root_dir);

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
  std::string open(const std::string& root_dir, bool& unlocked);
  bool is_open() const { return file_.is_open(); }
  // True when the key is in the history and arrived within `days` days
  // before `now` (older entries the tosser takes for new articles).
  bool contains(std::uint64_t hash, std::int64_t now, int days);

 private:
  dosio::MappedFile file_;
  std::vector<std::uint8_t> page_;
};

// The journal of articles being stored: ROOT/HISTORY.JNL. The tosser appends
// a record before it adds an article to the history and writes its message
// to a base, and clears the journal at each commit of the history. After a
// crash it reads the records left and checks each against its base: the
// history keeps those whose message is whole in the base and forgets the
// others. A record with number 0 says that the article was given up (its
// store failed) after its earlier records.
struct JournalRecord {
  Key key;
  Kind kind = Kind::kStored;
  std::string base;          // the message file's path as gleaner names it ("NEWS/comp/lang/c")
  std::uint32_t number = 0;  // the message number the message gets; 0: given up
  std::int64_t offset = 0;   // byte offset of its message header in the message file
  bool last = true;          // the last message of its article (a long one takes several)

  bool operator==(const JournalRecord& o) const {
    return key.hash == o.key.hash && key.id == o.key.id && kind == o.kind && base == o.base &&
           number == o.number && offset == o.offset && last == o.last;
  }
};

class Journal {
 public:
  Journal() = default;
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Opens ROOT_DIR/HISTORY.JNL, creating it when missing, and reads the
  // records in it. "" or the error.
  std::string open(const std::string& root_dir);
  // The complete records found at open. A record cut by a crash ends the
  // list; torn_bytes() tells how many bytes were dropped. Appends and clears
  // later do not change this list.
  std::vector<JournalRecord> records() const { return records_; }
  std::uint64_t torn_bytes() const { return torn_bytes_; }
  // Appends one record, in the system's file cache at once (a kill can cut
  // only the record being copied, and then it is dropped at open). False
  // with errno set on failure (the file could not grow: the disk is full).
  bool append(const JournalRecord& r);
  // Empties the journal. False with errno set on failure.
  bool clear();
  void close();

 private:
  dosio::MappedFile file_;
  std::int64_t used_ = 0;    // where the next record goes
  std::uint64_t epoch_ = 0;  // counted up by clear(); in every record's CRC
  std::uint64_t seed_ = 0;   // of the checks of this epoch's records
  std::string line_;         // the record being written
  std::vector<JournalRecord> records_;
  std::uint64_t torn_bytes_ = 0;
};

// How a record is written, and read back ("" and false when `line` is no
// whole record), as in a journal of an older gleaner (a journal of this one
// takes its epoch into each record's CRC); exposed for the tests.
std::string encode_record(const JournalRecord& r);
bool decode_record(std::string_view line, JournalRecord& r);

}  // namespace history
