// The Message-ID history of one root: which articles were stored (or filed
// in junk) in the last few weeks, so that a bag tossed again, an overlapping
// feed or an archive delivered twice stores nothing twice. It is an SQLite
// database (ROOT/HISTORY.DB) beside a journal of the articles being stored
// (ROOT/HISTORY.JNL), all with 8.3 names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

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
// lock on the root, and the database is opened in exclusive locking mode.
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
  // all (the directory cannot be written, the database is in use), the
  // reason: the caller then stops.
  std::string open(const std::string& root_dir, int remember_days, std::vector<std::string>& notes);
  bool is_open() const { return db_ != nullptr; }

  // SQLite's page cache, set before open(). 1 MB: lookups in a big history
  // go to the system's file cache anyway, and gleaner's whole memory budget
  // is 8 MB. A bigger cache makes a toss faster (bench/history_bench
  // measures how much) at the cost of as much memory.
  static constexpr int kDefaultCacheKib = 1024;
  void set_cache_size(int kib) { cache_kib_ = kib; }

  // True when the key is known: added in an earlier run or in this one,
  // committed or not.
  bool contains(const Key& key);
  // Records the key as arrived at `now` (seconds since the epoch); false
  // when it was known already, so one call looks up and inserts. Nothing is
  // durable until commit(). A failure of the store makes it return true
  // (the article is stored rather than lost) and is reported by commit().
  bool add(const Key& key, Kind kind, std::int64_t now);
  // Forgets a key added since the last commit (the store of its article
  // failed). Keys committed earlier are left alone.
  void remove(const Key& key);
  // Makes everything added so far durable against a kill of the process,
  // then begins the next transaction. "" or the error (also one met by
  // contains, add or remove since the last commit).
  std::string commit();
  // Drops the entries that arrived before now - remember_days days. Costs
  // a lookup per entry dropped, whatever the history's size.
  std::string compact(std::int64_t now);
  // Commits, writes everything back into HISTORY.DB, flushes it to disk
  // (power cuts) and closes; the WAL file is gone afterwards.
  std::string close();

  struct Stats {
    std::uint64_t entries = 0;
    std::int64_t oldest = 0, newest = 0;  // arrival times; 0 when empty
    std::string oldest_id, newest_id;     // empty for articles without Message-ID
    bool sound = false;
    std::string problem;           // why not sound
    std::uint64_t file_bytes = 0;  // HISTORY.DB
    std::uint64_t wal_bytes = 0;   // HISTORY.WAL (0 when there is none)
  };
  // Counts and checks the whole history (reads every page: for reports,
  // not for every run).
  Stats stats();

 private:
  std::string fail(const std::string& what);  // closes, returns the text with the cause
  std::string start(bool created);
  void note_error(const char* what);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* lookup_ = nullptr;
  sqlite3_stmt* forget_ = nullptr;
  std::string root_, path_;
  int remember_days_ = 0;
  int cache_kib_ = kDefaultCacheKib;
  std::int64_t committed_seq_ = 0;  // the highest entry number committed
  std::string error_;               // the first failure since the last commit
  bool damaged_ = false;            // why start() failed: the database, not the system
};

// Reads the history under ROOT_DIR without changing or creating anything
// (for msgscan): a missing, damaged or busy history comes back not sound,
// with the reason.
History::Stats inspect(const std::string& root_dir);

// The journal of articles being stored: ROOT/HISTORY.JNL. The tosser appends
// a record before it writes an article's message to a base, and clears the
// journal after History::commit() has made those articles durable. After a
// crash it reads the records left, checks each against its base, and adds to
// the history those whose message is whole in the base.
struct JournalRecord {
  Key key;
  Kind kind = Kind::kStored;
  std::string base;          // the message file's path as gleaner names it ("NEWS/comp/lang/c")
  std::uint32_t number = 0;  // the message number the message gets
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
  // The complete records found at open. A record cut by a crash, or any
  // other piece that is no whole record, is dropped and the records after
  // it kept; torn_bytes() tells how many bytes were dropped. Appends and clears later do not change
  // this list.
  std::vector<JournalRecord> records() const { return records_; }
  std::uint64_t torn_bytes() const { return torn_bytes_; }
  // Appends one record with one write(): a kill of the process cannot tear
  // it. False with errno set on failure (a partial write is cut off again).
  bool append(const JournalRecord& r);
  // Empties the journal. False with errno set on failure.
  bool clear();
  void close();

 private:
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::vector<JournalRecord> records_;
  std::uint64_t torn_bytes_ = 0;
};

// How a record is written, and read back ("" and false when `line` is no
// whole record); exposed for the tests.
std::string encode_record(const JournalRecord& r);
bool decode_record(std::string_view line, JournalRecord& r);

}  // namespace history
