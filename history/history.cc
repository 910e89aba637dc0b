// The history database.
//
// Schema: entries are numbered in the order they arrive (seq, the rowid), so
// the table itself, with the Message-ID text a sysop reads with sqlite3, only
// ever grows at its end. The random part, the hash, lives in a narrow unique
// index that a lookup reads alone; the index on the arrival time is appended
// to in order as well and makes compaction cost a lookup per entry dropped.
// Measured against a table keyed by the hash itself (with the ID text and an
// index on the arrival time in it), this costs half as much per insert and no
// more per lookup: only one narrow tree takes random writes.
//
// Durability: WAL mode, exclusive locking (one writer: the tosser holds the
// root's lock), so no shared-memory file is made and the WAL index lives in
// the process. synchronous=NORMAL: a commit is in the WAL file when commit()
// returns, so a kill of the process loses nothing committed; the WAL is
// flushed to disk before each checkpoint copies it into HISTORY.DB, so a
// power cut in the middle of a run can cost the last commits but never
// leaves a database torn. (OFF would let a checkpoint write pages whose WAL
// frames never reached the disk; it saved about a quarter of the history's
// wall time in a toss, measured with bench/history_bench.) close()
// checkpoints and flushes.
#include "history/history.h"

#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "history/files.h"
#include "history/vfs83.h"

namespace history {
namespace {

constexpr const char* kDbName = "HISTORY.DB";
constexpr const char* kWalName = "HISTORY.WAL";
constexpr const char* kRollbackName = "HISTORY.DBJ";
constexpr int kAppId = 0x474c4e48;  // "GLNH": this program's history, not any SQLite file
constexpr int kFormat = 1;          // user_version: the layout below

// Exactly what a sound history's sqlite_schema holds, in order.
constexpr const char* kSchema[] = {
    "CREATE TABLE history(seq INTEGER PRIMARY KEY, hash INTEGER NOT NULL, "
    "arrived INTEGER NOT NULL, kind INTEGER NOT NULL, id TEXT)",
    "CREATE UNIQUE INDEX history_hash ON history(hash)",
    "CREATE INDEX history_arrived ON history(arrived)",
};

enum class Outcome { kOk, kDamaged, kFailed };
struct Verdict {
  Outcome outcome = Outcome::kOk;
  std::string text;
};

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

Verdict from_sqlite(sqlite3* db, int rc, const std::string& what) {
  const std::string text = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_FORMAT:
      return {Outcome::kDamaged, text};
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return {Outcome::kFailed, "in use by another program (" +
                                    std::string(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) +
                                    ")"};
    default:
      return {Outcome::kFailed, text};
  }
}

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// What the first 100 bytes of the file and its length show, before SQLite
// reads it: SQLite itself takes an empty file for a new database and reads
// the missing pages of a cut one as zeros. A file that cannot be read at
// all is no damaged history but an error (permissions, I/O).
Verdict check_header(const std::string& path) {
  if (!is_regular_file(path)) return {Outcome::kFailed, path + ": not a file"};
  const std::int64_t size = file_size(path);
  unsigned char h[100];
  std::ifstream in(path, std::ios::binary);
  if (size < 0 || !in) return {Outcome::kFailed, path + ": cannot be read"};
  if (size < 100) return {Outcome::kDamaged, "shorter than an SQLite header"};
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) {
    return {Outcome::kFailed, path + ": cannot be read"};
  }
  if (std::memcmp(h, "SQLite format 3", 16) != 0) {
    return {Outcome::kDamaged, "not an SQLite database"};
  }
  std::uint32_t page = (std::uint32_t{h[16]} << 8) | h[17];
  if (page == 1) page = 65536;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) {
    return {Outcome::kDamaged, "bad page size"};
  }
  // The page count is valid when the change counter matches its copy.
  const std::uint32_t pages = be32(h + 28);
  if (be32(h + 24) == be32(h + 92) && pages > 0 &&
      static_cast<std::uint64_t>(size) < std::uint64_t{pages} * page) {
    return {Outcome::kDamaged, "cut short: " + std::to_string(size) + " of " +
                                   std::to_string(std::uint64_t{pages} * page) + " bytes"};
  }
  return {};
}

int exec(sqlite3* db, const char* sql) {
  return sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
}

// Runs a statement that returns one integer (or text) in its first row.
int query(sqlite3* db, const char* sql, std::int64_t* number, std::string* text = nullptr) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return rc;
  rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) {
    if (number) *number = sqlite3_column_int64(st, 0);
    if (text) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      *text = t ? reinterpret_cast<const char*>(t) : "";
    }
    rc = SQLITE_OK;
  } else if (rc == SQLITE_DONE) {
    rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  return rc;
}

// The pragmas every connection sets before it reads anything.
Verdict configure(sqlite3* db, int cache_kib) {
  // Exclusive locking before WAL is first used: no -shm file is ever made.
  int rc = exec(db, "PRAGMA locking_mode=EXCLUSIVE");
  if (rc == SQLITE_OK) {
    rc = exec(db, ("PRAGMA cache_size=-" + std::to_string(cache_kib)).c_str());
  }
  if (rc != SQLITE_OK) return from_sqlite(db, rc, "cannot configure");
  // Reading takes the lock: a history a tosser holds open is busy.
  std::int64_t n = 0;
  rc = query(db, "SELECT count(*) FROM sqlite_schema", &n);
  return rc == SQLITE_OK ? Verdict{} : from_sqlite(db, rc, "cannot read");
}

// Switches a history that was found sound (or was just made) to WAL mode.
Verdict to_wal(sqlite3* db) {
  std::string mode;
  int rc = query(db, "PRAGMA journal_mode=WAL", nullptr, &mode);
  if (rc != SQLITE_OK) return from_sqlite(db, rc, "cannot switch to WAL mode");
  if (mode != "wal") return {Outcome::kFailed, "cannot switch to WAL mode (" + mode + ")"};
  rc = exec(db, "PRAGMA synchronous=NORMAL");
  // A checkpoint every 10,000 pages (a WAL of up to 40 MB) rather than
  // every 1,000: each costs two flushes to disk, and a page changed again
  // and again is copied once. The WAL index this needs in memory is 32 KB
  // per 4,096 pages.
  if (rc == SQLITE_OK) rc = exec(db, "PRAGMA wal_autocheckpoint=10000");
  if (rc != SQLITE_OK) return from_sqlite(db, rc, "cannot set synchronous mode");
  return {};
}

// The schema, the marks and the far ends of each tree: enough to refuse
// another program's database, an older layout or a cut file at once,
// without reading a big history whole. (PRAGMA quick_check reads every
// page: 0.3 s for 200,000 entries, more than a tenth of the toss of that
// many articles, so it is left to msgscan --history.)
Verdict check_cheaply(sqlite3* db) {
  std::int64_t app = 0, version = 0;
  int rc = query(db, "PRAGMA application_id", &app);
  if (rc == SQLITE_OK) rc = query(db, "PRAGMA user_version", &version);
  if (rc != SQLITE_OK) return from_sqlite(db, rc, "cannot read");
  if (app != kAppId)
    return {Outcome::kDamaged, "not a history (application id " + std::to_string(app) + ")"};
  if (version != kFormat) {
    return {Outcome::kDamaged, "unknown layout " + std::to_string(version)};
  }
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_schema ORDER BY rowid", -1, &st, nullptr);
  if (rc != SQLITE_OK) return from_sqlite(db, rc, "cannot read the schema");
  std::size_t i = 0;
  bool same = true;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* sql = sqlite3_column_text(st, 0);
    if (i >= std::size(kSchema) || sql == nullptr ||
        std::strcmp(reinterpret_cast<const char*>(sql), kSchema[i]) != 0) {
      same = false;
    }
    ++i;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return from_sqlite(db, rc, "cannot read the schema");
  if (!same || i != std::size(kSchema)) return {Outcome::kDamaged, "wrong schema"};
  std::int64_t n = 0;
  for (const char* probe : {"SELECT max(seq) FROM history", "SELECT min(seq) FROM history",
                            "SELECT max(hash) FROM history", "SELECT min(hash) FROM history",
                            "SELECT max(arrived) FROM history"}) {
    rc = query(db, probe, &n);
    if (rc != SQLITE_OK) return from_sqlite(db, rc, "cannot read");
  }
  return {};
}

// Counts, ends and a full check (quick_check reads every page).
History::Stats stats_of(sqlite3* db, const std::string& root) {
  History::Stats s;
  const std::int64_t db_bytes = file_size(join(root, kDbName));
  const std::int64_t wal_bytes = file_size(join(root, kWalName));
  s.file_bytes = db_bytes > 0 ? static_cast<std::uint64_t>(db_bytes) : 0;
  s.wal_bytes = wal_bytes > 0 ? static_cast<std::uint64_t>(wal_bytes) : 0;
  const Verdict v = check_cheaply(db);
  if (v.outcome != Outcome::kOk) {
    s.problem = v.text;
    return s;
  }
  std::string check;
  int rc = query(db, "PRAGMA quick_check", nullptr, &check);
  if (rc != SQLITE_OK) {
    s.problem = from_sqlite(db, rc, "cannot check").text;
    return s;
  }
  if (check != "ok") {
    s.problem = check;
    return s;
  }
  std::int64_t entries = 0;
  rc = query(db, "SELECT count(*) FROM history", &entries);
  s.entries = static_cast<std::uint64_t>(entries);
  if (rc == SQLITE_OK) {
    rc = query(db, "SELECT arrived FROM history ORDER BY arrived, seq LIMIT 1", &s.oldest);
  }
  if (rc == SQLITE_OK) {
    rc = query(db, "SELECT id FROM history ORDER BY arrived, seq LIMIT 1", nullptr, &s.oldest_id);
  }
  if (rc == SQLITE_OK) {
    rc =
        query(db, "SELECT arrived FROM history ORDER BY arrived DESC, seq DESC LIMIT 1", &s.newest);
  }
  if (rc == SQLITE_OK) {
    rc = query(db, "SELECT id FROM history ORDER BY arrived DESC, seq DESC LIMIT 1", nullptr,
               &s.newest_id);
  }
  if (rc != SQLITE_OK) {
    s.problem = from_sqlite(db, rc, "cannot read").text;
    return s;
  }
  s.sound = true;
  return s;
}

// Renames the damaged database (and a WAL that belongs to it: replayed into
// a new database it would bring back old pages) to the first free pair of
// HISTORY.BAD/HISTORY.BWL, HISTORY.BD1/HISTORY.BW1, ... HISTORY.BD9/.BW9.
// Nothing is deleted. "" or the error; `shown` names where it went.
std::string set_aside(const std::string& root, std::string& shown) {
  const std::string db = join(root, kDbName), wal = join(root, kWalName);
  const std::string rollback = join(root, kRollbackName);
  for (int i = 0; i < 10; ++i) {
    const std::string n = i == 0 ? "" : std::to_string(i);
    const std::string bad_db =
        join(root, (i == 0 ? std::string("HISTORY.BAD") : "HISTORY.BD" + n).c_str());
    const std::string bad_wal =
        join(root, (i == 0 ? std::string("HISTORY.BWL") : "HISTORY.BW" + n).c_str());
    const std::string bad_rb =
        join(root, (i == 0 ? std::string("HISTORY.BRJ") : "HISTORY.BR" + n).c_str());
    if (file_exists(bad_db) || file_exists(bad_wal) || file_exists(bad_rb)) continue;
    std::string err;
    shown.clear();
    if (file_exists(db)) {
      err = rename_new(db, bad_db);
      shown = bad_db;
    }
    if (err.empty() && file_exists(wal)) {
      err = rename_new(wal, bad_wal);
      shown += (shown.empty() ? "" : " and ") + bad_wal;
    }
    if (err.empty() && file_exists(rollback)) {
      err = rename_new(rollback, bad_rb);
      shown += (shown.empty() ? "" : " and ") + bad_rb;
    }
    if (err.empty()) err = sync_dir(root.empty() ? "." : root);
    return err;
  }
  return "cannot set the damaged " + db +
         " aside: HISTORY.BAD and HISTORY.BD1 to HISTORY.BD9 are all taken (remove old ones)";
}

}  // namespace

History::~History() {
  if (db_ != nullptr) close();
}

std::string History::fail(const std::string& what) {
  sqlite3_finalize(insert_);
  sqlite3_finalize(lookup_);
  sqlite3_finalize(forget_);
  insert_ = lookup_ = forget_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  return what;
}

std::string History::open(const std::string& root_dir, int remember_days,
                          std::vector<std::string>& notes) {
  if (db_ != nullptr) return "the history is open already";
  if (remember_days < 1) return "a history needs a window of 1 day or more";
  root_ = root_dir;
  path_ = join(root_, kDbName);
  remember_days_ = remember_days;
  error_.clear();
  const std::string later =
      ", a new history is started; duplicates of older articles may pass once";

  if (!file_exists(path_)) {
    std::string note = path_ + " missing:" + later.substr(1);
    if (file_exists(join(root_, kWalName)) || file_exists(join(root_, kRollbackName))) {
      std::string shown;
      const std::string err = set_aside(root_, shown);
      if (!err.empty()) return err;
      notes.push_back(path_ + " missing and files of an old one found: set aside as " + shown +
                      later);
      return start(true);
    }
    const std::string err = start(true);
    if (err.empty()) notes.push_back(note);
    return err;
  }

  Verdict v = check_header(path_);
  if (v.outcome == Outcome::kOk) {
    v.text = start(false);
    if (!v.text.empty()) v.outcome = damaged_ ? Outcome::kDamaged : Outcome::kFailed;
  }
  if (v.outcome == Outcome::kOk) return "";
  if (v.outcome == Outcome::kFailed) return v.text;
  std::string shown;
  const std::string err = set_aside(root_, shown);
  if (!err.empty()) return err;
  notes.push_back(path_ + " is damaged (" + v.text + "): set aside as " + shown + later);
  return start(true);
}

// Opens the database (a new one when `created`), checks it and prepares the
// statements. damaged_ tells a damaged database from any other failure.
std::string History::start(bool created) {
  damaged_ = false;
  int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs83());
  if (rc != SQLITE_OK) return fail(from_sqlite(db_, rc, "cannot open " + path_).text);
  sqlite3_extended_result_codes(db_, 1);
  // An existing database is checked before anything is written to it: a
  // damaged one is set aside as it was found.
  Verdict v = configure(db_, cache_kib_);
  if (v.outcome == Outcome::kOk && !created) v = check_cheaply(db_);
  if (v.outcome == Outcome::kOk) v = to_wal(db_);
  if (v.outcome == Outcome::kOk && created) {
    const std::string sql = "BEGIN; PRAGMA application_id=" + std::to_string(kAppId) +
                            "; PRAGMA user_version=" + std::to_string(kFormat) + "; " + kSchema[0] +
                            "; " + kSchema[1] + "; " + kSchema[2] + "; COMMIT";
    rc = exec(db_, sql.c_str());
    if (rc != SQLITE_OK) v = from_sqlite(db_, rc, "cannot create " + path_);
    if (v.outcome == Outcome::kOk) {
      const std::string err = sync_dir(root_.empty() ? "." : root_);
      if (!err.empty()) v = {Outcome::kFailed, err};
    }
  }
  if (v.outcome == Outcome::kOk) {
    rc = sqlite3_prepare_v3(db_,
                            "INSERT OR IGNORE INTO history(hash, arrived, kind, id) "
                            "VALUES(?1, ?2, ?3, ?4)",
                            -1, SQLITE_PREPARE_PERSISTENT, &insert_, nullptr);
    if (rc == SQLITE_OK) {
      rc = sqlite3_prepare_v3(db_, "SELECT 1 FROM history WHERE hash=?1", -1,
                              SQLITE_PREPARE_PERSISTENT, &lookup_, nullptr);
    }
    if (rc == SQLITE_OK) {
      rc = sqlite3_prepare_v3(db_, "DELETE FROM history WHERE hash=?1 AND seq>?2", -1,
                              SQLITE_PREPARE_PERSISTENT, &forget_, nullptr);
    }
    if (rc == SQLITE_OK) rc = query(db_, "SELECT max(seq) FROM history", &committed_seq_);
    if (rc == SQLITE_OK) rc = exec(db_, "BEGIN");
    if (rc != SQLITE_OK) v = from_sqlite(db_, rc, "cannot read " + path_);
  }
  if (v.outcome == Outcome::kOk) return "";
  damaged_ = v.outcome == Outcome::kDamaged;
  return fail(damaged_ ? v.text : path_ + ": " + v.text);
}

void History::note_error(const char* what) {
  if (error_.empty()) error_ = path_ + ": " + what + ": " + sqlite3_errmsg(db_);
}

bool History::contains(const Key& key) {
  if (db_ == nullptr) return false;
  sqlite3_bind_int64(lookup_, 1, std::bit_cast<std::int64_t>(key.hash));
  const int rc = sqlite3_step(lookup_);
  sqlite3_reset(lookup_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) note_error("lookup failed");
  return false;
}

bool History::add(const Key& key, Kind kind, std::int64_t now) {
  if (db_ == nullptr) return true;
  sqlite3_bind_int64(insert_, 1, std::bit_cast<std::int64_t>(key.hash));
  sqlite3_bind_int64(insert_, 2, now);
  sqlite3_bind_int(insert_, 3, static_cast<int>(kind));
  if (key.id.empty()) {
    sqlite3_bind_null(insert_, 4);
  } else {
    sqlite3_bind_text(insert_, 4, key.id.data(), static_cast<int>(key.id.size()), SQLITE_STATIC);
  }
  const int rc = sqlite3_step(insert_);
  sqlite3_reset(insert_);
  sqlite3_clear_bindings(insert_);
  if (rc != SQLITE_DONE) {
    note_error("cannot record an article");
    return true;
  }
  return sqlite3_changes(db_) > 0;
}

void History::remove(const Key& key) {
  if (db_ == nullptr) return;
  sqlite3_bind_int64(forget_, 1, std::bit_cast<std::int64_t>(key.hash));
  sqlite3_bind_int64(forget_, 2, committed_seq_);
  const int rc = sqlite3_step(forget_);
  sqlite3_reset(forget_);
  if (rc != SQLITE_DONE) note_error("cannot forget an article");
}

std::string History::commit() {
  if (db_ == nullptr) return "the history is not open";
  std::string err = error_;
  int rc = exec(db_, "COMMIT");
  if (rc != SQLITE_OK) {
    if (err.empty()) err = path_ + ": cannot commit: " + sqlite3_errmsg(db_);
    return err;
  }
  error_.clear();
  rc = query(db_, "SELECT max(seq) FROM history", &committed_seq_);
  if (rc == SQLITE_OK) rc = exec(db_, "BEGIN");
  if (rc != SQLITE_OK && err.empty()) err = path_ + ": " + sqlite3_errmsg(db_);
  return err;
}

std::string History::compact(std::int64_t now) {
  if (db_ == nullptr) return "the history is not open";
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "DELETE FROM history WHERE arrived<?1", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(st, 1, now - std::int64_t{remember_days_} * 86400);
    rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) rc = SQLITE_OK;
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_OK) note_error("cannot drop old entries");
  return commit();
}

std::string History::close() {
  if (db_ == nullptr) return "";
  std::string err = error_;
  if (sqlite3_get_autocommit(db_) == 0 && exec(db_, "COMMIT") != SQLITE_OK && err.empty()) {
    err = path_ + ": cannot commit: " + sqlite3_errmsg(db_);
  }
  sqlite3_finalize(insert_);
  sqlite3_finalize(lookup_);
  sqlite3_finalize(forget_);
  insert_ = lookup_ = forget_ = nullptr;
  // Everything into HISTORY.DB, flushed (synchronous=NORMAL flushes the WAL
  // before and the database after a checkpoint); closing then removes the
  // empty WAL.
  if (exec(db_, "PRAGMA wal_checkpoint(TRUNCATE)") != SQLITE_OK && err.empty()) {
    err = path_ + ": cannot write back: " + sqlite3_errmsg(db_);
  }
  if (sqlite3_close(db_) != SQLITE_OK && err.empty()) err = path_ + ": cannot close";
  db_ = nullptr;
  const std::string synced = sync_dir(root_.empty() ? "." : root_);
  if (err.empty()) err = synced;
  return err;
}

History::Stats History::stats() {
  if (db_ == nullptr) {
    Stats s;
    s.problem = "the history is not open";
    return s;
  }
  return stats_of(db_, root_);
}

History::Stats inspect(const std::string& root_dir) {
  History::Stats s;
  const std::string path = join(root_dir, kDbName);
  if (!file_exists(path)) {
    s.problem = "missing";
    return s;
  }
  if (const Verdict v = check_header(path); v.outcome != Outcome::kOk) {
    s.file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(file_size(path), 0));
    s.problem = v.text;
    return s;
  }
  // Opened for writing all the same: a read-only connection cannot read a
  // WAL without a shared-memory file. Nothing is written: reading does not
  // write, and the checkpoint at close is switched off, so a WAL left by a
  // killed run stays as it was. One that opening made is removed again.
  const std::string wal = join(root_dir, kWalName);
  const bool had_wal = file_exists(wal);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, vfs83());
  if (rc == SQLITE_OK) rc = sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  Verdict v;
  if (rc != SQLITE_OK) {
    v = from_sqlite(db, rc, "cannot open");
  } else {
    v = configure(db, History::kDefaultCacheKib);
  }
  if (v.outcome == Outcome::kOk) {
    s = stats_of(db, root_dir);
  } else {
    s.problem = v.text;
  }
  sqlite3_close(db);
  if (!had_wal && file_size(wal) == 0) std::remove(wal.c_str());
  return s;
}

}  // namespace history
