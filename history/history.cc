// The history file, HISTORY.DB: a hash table on disk that grows one bucket
// at a time (linear hashing).
//
//   page 0       the header: "GLNHIST1", then little-endian numbers:
//                format (4 bytes, 1), bucket size (4, 4096), shape (8: the
//                level in the top 16 bits, the split pointer below),
//                entries (8), salt (8), sweep cursor (8), created (8)
//   page 1 + b   bucket b: 256 tag bytes, then 240 entries of 16 bytes;
//                the used ones first, each with a tag (1 to 255, from the
//                key's hash) that marks it used, 0 after the last
//   entry        key (8 bytes), arrival (4, seconds since 1970), kind (4)
//
// A key lives in bucket mix(key ^ salt) mod 2^level, or mod 2^(level + 1)
// when that bucket lies below the split pointer (it was split this round).
// The salt is drawn when the file is made, so no feed can aim many keys at
// one bucket. The table splits one bucket whenever it is more than 40%
// full; a bucket that has not been split yet this round then holds at most
// about 192 entries on average, below its 240. A lookup reads the bucket
// and searches its tags (memchr), comparing only the entries whose tag
// matches.
//
// Why our own format and not an embedded database: a toss looks up and
// adds one key per article, at random places. Through a B-tree with its
// own page cache that cost 5 to 10 microseconds per article and grew the
// toss by 2.5 times. Here a lookup is at most one read of a bucket (the
// header is the only page mapped: on the machines we measured, a page
// fault costs far more than a read), and the keys added are written at
// commit, a bucket at a time. A Bloom filter per bucket, made in memory
// from what this process read and wrote, spares the read for most keys
// that are not there, so a toss of new articles reads each bucket about
// once a run. Memory is a bucket, the keys since the last commit and the
// filters.
//
// Kills: a bucket is written whole, alone or in a run of neighbours with
// one write; a kill stops a write between two pages, never inside one (the
// pages come from memory the process has just read into or written). A
// split writes the new bucket, then the shape (one 8-byte store into the
// mapped header) that makes it count, then the old bucket without the
// entries that moved; a kill in between leaves stale copies in the bucket
// split last, which opening cleans. A kill while the file grows can leave
// part of a page of zeros past the buckets, which opening cuts off. Keys not yet written are
// in the journal, which the tosser clears only after a commit succeeded.
// Power cuts: close() writes the file to disk; the tosser syncs the bases
// before it.
#include "history/history.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "history/bytes.h"
#include "history/files.h"

namespace history {
namespace {

constexpr const char* kDbName = "HISTORY.DB";
constexpr const char* kWalName = "HISTORY.WAL";       // left by an older gleaner
constexpr const char* kRollbackName = "HISTORY.DBJ";  // left by an older gleaner
constexpr char kMagic[] = "GLNHIST1";
constexpr std::uint32_t kFormat = 1;
constexpr std::int64_t kPage = 4096;  // a bucket, and the header
constexpr int kSlots = 240;           // entries in a bucket
constexpr int kTags = 256;            // the tag bytes before them; those past kSlots stay 0
constexpr int kEntry = 16;
constexpr int kFirstLevel = 4;  // 16 buckets in a new history
constexpr int kMaxLevel = 40;   // 2^40 buckets: far beyond any disk

// Header fields.
constexpr int kFormatAt = 8, kBucketAt = 12, kShapeAt = 16, kEntriesAt = 24, kSaltAt = 32,
              kCursorAt = 40, kCreatedAt = 48;

// A key's bits in its bucket's summary: kBloomProbes fields of 10 bits of
// a hash of its own (the bucket's keys agree in the low bits of mix()).
constexpr int kBloomProbes = 4;
std::uint64_t bloom_hash(std::uint64_t key, std::uint64_t salt) {
  return mix(key ^ salt ^ 0x9e3779b97f4a7c15ULL);
}
// Probe j's bit of the 1,024 in a summary.
unsigned bloom_bit(std::uint64_t hash, int j) {
  return static_cast<unsigned>(hash >> (j * 10)) & 1023;
}

std::uint8_t tag_of(std::uint64_t mixed) {
  return static_cast<std::uint8_t>(1 + (mixed >> 56) % 255);
}

std::uint8_t* entry(std::uint8_t* bk, int i) {
  return bk + kTags + i * kEntry;
}
const std::uint8_t* entry(const std::uint8_t* bk, int i) {
  return bk + kTags + i * kEntry;
}
// The entries in use: the first free tag ends them (tag kSlots is always
// 0 in a sound bucket; in a damaged one, all of them count).
int used(const std::uint8_t* bk) {
  const void* zero = std::memchr(bk, 0, kSlots);
  return zero == nullptr ? kSlots : static_cast<int>(static_cast<const std::uint8_t*>(zero) - bk);
}
// The slot of `key` among the first n entries, or -1.
int find(const std::uint8_t* bk, int n, std::uint8_t tag, std::uint64_t key) {
  for (const std::uint8_t* p = bk; p < bk + n; ++p) {
    p = static_cast<const std::uint8_t*>(std::memchr(p, tag, static_cast<std::size_t>(bk + n - p)));
    if (p == nullptr) return -1;
    const int i = static_cast<int>(p - bk);
    if (load64(entry(bk, i)) == key) return i;
  }
  return -1;
}

struct Shape {
  int level = kFirstLevel;
  std::uint64_t split = 0;
  std::uint64_t buckets() const { return (std::uint64_t{1} << level) + split; }
};
Shape shape_of(const std::uint8_t* header) {
  const std::uint64_t v = load64(header + kShapeAt);
  return {static_cast<int>(v >> 48), v & ((std::uint64_t{1} << 48) - 1)};
}
Shape shape_from(std::uint64_t v) {
  return {static_cast<int>(v >> 48), v & ((std::uint64_t{1} << 48) - 1)};
}
std::uint64_t shape_value(const Shape& s) {
  return static_cast<std::uint64_t>(s.level) << 48 | s.split;
}

std::uint64_t home(const Shape& s, std::uint64_t salt, std::uint64_t key) {
  const std::uint64_t m = mix(key ^ salt);
  const std::uint64_t b = m & ((std::uint64_t{1} << s.level) - 1);
  return b < s.split ? m & ((std::uint64_t{2} << s.level) - 1) : b;
}

std::string join(const std::string& dir, const char* name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// What is wrong with the header and the file's length; "" when nothing.
std::string check_header(const std::uint8_t* data, std::int64_t size) {
  if (size >= 16 && std::memcmp(data, "SQLite format 3", 16) == 0)
    return "a history of an older gleaner";
  if (size < kPage) return "shorter than a header";
  if (std::memcmp(data, kMagic, 8) != 0) return "not a history";
  if (load32(data + kFormatAt) != kFormat)
    return "unknown format " + std::to_string(load32(data + kFormatAt));
  if (load32(data + kBucketAt) != kPage) return "unknown bucket size";
  const Shape s = shape_of(data);
  if (s.level < kFirstLevel || s.level > kMaxLevel || s.split >= (std::uint64_t{1} << s.level))
    return "bad shape";
  // The count only steers growth, but one beyond what the buckets can hold
  // would grow the file without end.
  if (load64(data + kEntriesAt) > s.buckets() * kSlots) return "bad entry count";
  const std::uint64_t need = (1 + s.buckets()) * kPage;
  // Part of a page past the buckets is room being added when a kill struck
  // (the zeros that grow the file): no bucket lies there.
  if (static_cast<std::uint64_t>(size - size % kPage) < need)
    return "cut short: " + std::to_string(size) + " of " + std::to_string(need) + " bytes";
  return "";
}

// The bucket split last (whose stale copies a kill may have left), or -1.
std::int64_t last_split(const Shape& s) {
  if (s.split > 0) return static_cast<std::int64_t>(s.split - 1);
  if (s.level > kFirstLevel) return (std::int64_t{1} << (s.level - 1)) - 1;
  return -1;
}

// Renames the damaged database (and a WAL that belongs to it: replayed into
// a new database it would bring back old pages) to the first free pair of
// HISTORY.BAD/HISTORY.BWL, HISTORY.BD1/HISTORY.BW1, ... HISTORY.BD9/.BW9.
// Nothing is deleted. "" or the error; `shown` names where it went.
std::string set_aside(dosio::Disk& disk, const std::string& root, std::string& shown) {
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
    if (file_exists(disk, bad_db) || file_exists(disk, bad_wal) || file_exists(disk, bad_rb))
      continue;
    std::string err;
    shown.clear();
    if (file_exists(disk, db)) {
      err = rename_new(disk, db, bad_db);
      shown = bad_db;
    }
    if (err.empty() && file_exists(disk, wal)) {
      err = rename_new(disk, wal, bad_wal);
      shown += (shown.empty() ? "" : " and ") + bad_wal;
    }
    if (err.empty() && file_exists(disk, rollback)) {
      err = rename_new(disk, rollback, bad_rb);
      shown += (shown.empty() ? "" : " and ") + bad_rb;
    }
    if (err.empty()) err = sync_dir(disk, root.empty() ? "." : root);
    return err;
  }
  return "cannot set the damaged " + db +
         " aside: HISTORY.BAD and HISTORY.BD1 to HISTORY.BD9 are all taken (remove old ones)";
}

}  // namespace

History::~History() {
  close();
}

std::uint64_t History::bucket_of(std::uint64_t key) const {
  return home(shape_of(header_), load64(header_ + kSaltAt), key);
}

bool History::load(std::uint64_t b, std::uint8_t* page) {
  return load_run(b, 1, page);
}

bool History::store(std::uint64_t b, const std::uint8_t* page) {
  if (page != cache_.get()) cached_ = -1;
  if (store_run(b, 1, page)) return true;
  cached_ = -1;
  return false;
}

// Buckets first .. first + n - 1, read with one read.
bool History::load_run(std::uint64_t first, std::uint64_t n, std::uint8_t* pages) {
  const auto bytes = static_cast<std::size_t>(n) * kPage;
  if (file_.read_at(kPage * static_cast<std::int64_t>(1 + first), pages, bytes) != bytes) {
    note_error("cannot read");
    return false;
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t b = first + i;
    if (b < kSummarised && !summarised_[b]) summarise(b, pages + i * kPage);
  }
  return true;
}

// Buckets written back with one write. A kill stops a write between two
// pages, never inside one: each bucket is written whole or not at all.
bool History::store_run(std::uint64_t first, std::uint64_t n, const std::uint8_t* pages) {
  const auto bytes = static_cast<std::size_t>(n) * kPage;
  const bool written = file_.write_at(kPage * static_cast<std::int64_t>(1 + first), pages, bytes);
  dirty_ = true;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t b = first + i;
    // After a failed write (a part of it may be written) what a bucket
    // holds is unknown until it is read again.
    if (written)
      summarise(b, pages + i * kPage);
    else if (b < kSummarised)
      summarised_[b] = false;
  }
  if (!written) note_error("cannot write");
  return written;
}

// Every entry of the page counts, even a stale copy: a summary may claim
// more than the bucket holds, never less.
void History::summarise(std::uint64_t b, const std::uint8_t* page) {
  if (b >= kSummarised) return;
  if (b / kBlock >= summaries_.size()) summaries_.resize(b / kBlock + 1);
  std::unique_ptr<Summary[]>& block = summaries_[b / kBlock];
  if (!block) block = std::make_unique<Summary[]>(kBlock);
  Summary& s = block[b % kBlock];
  s = Summary{};
  const std::uint64_t salt = load64(header_ + kSaltAt);
  const int n = used(page);
  for (int i = 0; i < n; ++i) {
    const std::uint64_t h = bloom_hash(load64(entry(page, i)), salt);
    for (int j = 0; j < kBloomProbes; ++j) {
      const unsigned bit = bloom_bit(h, j);
      s.bits[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
  }
  summarised_[b] = true;
}

void History::forget_summaries() {
  summaries_.clear();
  summaries_.shrink_to_fit();
  summarised_.clear();
  summarised_.shrink_to_fit();
}

bool History::ruled_out(std::uint64_t b, std::uint64_t key, std::uint64_t salt) const {
  if (b >= kSummarised || !summarised_[b]) return false;
  const Summary& s = summaries_[b / kBlock][b % kBlock];
  const std::uint64_t h = bloom_hash(key, salt);
  for (int j = 0; j < kBloomProbes; ++j) {
    const unsigned bit = bloom_bit(h, j);
    if ((s.bits[bit / 64] >> (bit % 64) & 1) == 0) return true;
  }
  return false;
}

// The bucket, read through the one-bucket cache (a lookup and the add that
// follows it read one bucket once). Null after a read error.
std::uint8_t* History::cached(std::uint64_t b) {
  if (cached_ == static_cast<std::int64_t>(b)) return cache_.get();
  cached_ = -1;
  if (!load(b, cache_.get())) return nullptr;
  cached_ = static_cast<std::int64_t>(b);
  return cache_.get();
}

void History::note_error(const char* what) {
  if (error_.empty()) error_ = path_ + ": " + what + ": " + std::strerror(errno);
}

Problem History::open(dosio::Disk& disk, const std::string& root_dir, int remember_days,
                      std::vector<std::string>& notes) {
  const auto problem = [&](std::string why) { return disk_problem("HISTORY", "", 0, why); };
  if (file_.is_open()) return problem("the history is open already");
  if (remember_days < 1) return problem("a history needs a window of 1 day or more");
  disk_ = &disk;
  root_ = root_dir;
  path_ = join(root_, kDbName);
  remember_days_ = remember_days;
  error_.clear();
  pending_.clear();
  slots_.clear();
  forget_summaries();
  summarised_.assign(kSummarised, false);
  cache_ = std::make_unique<std::uint8_t[]>(kPage);
  cached_ = -1;
  const std::string later =
      ", a new history is started; duplicates of older articles may pass once";

  if (!file_exists(disk, path_)) {
    if (file_exists(disk, join(root_, kWalName)) || file_exists(disk, join(root_, kRollbackName))) {
      std::string shown;
      const std::string err = set_aside(disk, root_, shown);
      if (!err.empty()) return problem(err);
      notes.push_back(path_ + " missing and files of an old one found: set aside as " + shown +
                      later);
      return problem_of(start());
    }
    const std::string err = start();
    if (err.empty()) notes.push_back(path_ + " missing:" + later.substr(1));
    return problem_of(err);
  }
  if (!is_regular_file(disk, path_)) return problem(path_ + ": not a file");
  if (!file_.open(disk, path_))
    return problem("cannot open " + path_ + ": " + std::strerror(errno));
  if (!file_.lock(true)) {
    const std::string err = errno == EWOULDBLOCK
                                ? path_ + ": in use by another program"
                                : "cannot lock " + path_ + ": " + std::strerror(errno);
    file_.close();
    return problem(err);
  }
  size_ = file_.size();
  std::string damage;
  if (size_ < 0 || (size_ >= kPage && file_.read_at(0, header_, kPage) != kPage)) {
    const std::string err = "cannot read " + path_ + ": " + std::strerror(errno);
    file_.close();
    return problem(err);
  }
  if (size_ < kPage) {
    std::memset(header_, 0, sizeof header_);
    file_.read_at(0, header_, static_cast<std::size_t>(size_));
  }
  damage = check_header(header_, size_);
  if (damage.empty()) {
    if (size_ % kPage != 0 && !file_.truncate(size_ - size_ % kPage)) {
      const std::string err = "cannot repair " + path_ + ": " + std::strerror(errno);
      file_.close();
      return problem(err);
    }
    size_ -= size_ % kPage;
    durable_shape_ = load64(header_ + kShapeAt);
    salt_ = load64(header_ + kSaltAt);
    repair_last_split();
    return {};
  }
  file_.close();
  std::string shown;
  const std::string err = set_aside(disk, root_, shown);
  if (!err.empty()) return problem(err);
  notes.push_back(path_ + " is damaged (" + damage + "): set aside as " + shown + later);
  return problem_of(start());
}

Problem History::problem_of(const std::string& err) {
  if (err.empty()) return {};
  return disk_problem("HISTORY", "", 0, err);
}

// Makes the file `size` bytes long, the new pages zeros. The blocks are
// written, so a full disk is an error here, never later.
bool History::grow(std::int64_t size) {
  static const std::uint8_t kZeros[16 * kPage] = {};
  while (size_ < size) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(sizeof kZeros, size - size_));
    if (!file_.write_at(size_, kZeros, n)) return false;
    size_ += static_cast<std::int64_t>(n);
    dirty_ = true;
  }
  return true;
}

// Makes a new, empty history.
std::string History::start() {
  // A file that could not be made whole goes again: it would read as a
  // damaged history next time.
  const auto failed = [&](const char* what) {
    const std::string err = std::string(what) + path_ + ": " + std::strerror(errno);
    if (file_.is_open()) disk_->remove(path_);
    file_.close();
    return err;
  };
  if (!file_.create(*disk_, path_)) return failed("cannot create ");
  if (!file_.lock(true)) return failed("cannot lock ");
  size_ = 0;
  const std::int64_t first = std::int64_t{1} << kFirstLevel;
  std::uint8_t* h = header_;
  std::memset(h, 0, sizeof header_);
  std::uint64_t salt = std::random_device{}();
  salt = salt << 32 ^ std::random_device{}();
  store32(h + kFormatAt, kFormat);
  store32(h + kBucketAt, kPage);
  store64(h + kShapeAt, shape_value(Shape{}));
  store64(h + kEntriesAt, 0);
  store64(h + kSaltAt, salt | 1);
  salt_ = salt | 1;
  store64(h + kCursorAt, 0);
  store64(h + kCreatedAt, static_cast<std::uint64_t>(std::time(nullptr)));
  std::memcpy(h, kMagic, 8);
  // The buckets first and durable, then the header: a file cut off before
  // that is no history.
  if (!grow(kPage * (1 + first)) || !file_.sync()) return failed("cannot create ");
  if (!file_.write_at(0, header_, kPage) || !file_.sync()) return failed("cannot write ");
  durable_shape_ = load64(header_ + kShapeAt);
  const std::uint8_t empty[kPage] = {};
  for (std::int64_t b = 0; b < first; ++b) summarise(static_cast<std::uint64_t>(b), empty);
  const std::string err = sync_dir(*disk_, root_.empty() ? "." : root_);
  if (!err.empty()) {
    file_.close();
    return err;
  }
  return "";
}

// Takes out of bucket `b` (its bytes in `bk`) the entries that do not
// belong there, and second copies, keeping the others packed at the front.
// `drop` says which others go as well. Returns how many went.
template <typename Drop>
int History::compact_bucket(std::uint8_t* bk, std::uint64_t b, bool dedupe, Drop drop) const {
  const int n = used(bk);
  int w = 0;
  for (int i = 0; i < n; ++i) {
    const std::uint8_t* e = entry(bk, i);
    const std::uint64_t k = load64(e);
    // An entry whose home is elsewhere is a stale copy left by a split, and
    // goes, but not while the split is not yet durable: a power cut would
    // bring back the shape in which its home is here.
    bool keep = (bucket_of(k) == b || home(shape_from(durable_shape_), salt_, k) == b) && !drop(e);
    // Second copies (left by a kill in the middle of a remove) only where
    // a kill may have left them: a sweep for old entries looks no further.
    for (int x = 0; keep && dedupe && x < w; ++x) keep = load64(entry(bk, x)) != k;
    if (!keep) continue;
    if (w != i) {
      std::memcpy(entry(bk, w), e, kEntry);
      bk[w] = bk[i];
    }
    ++w;
  }
  for (int i = w; i < n; ++i) bk[i] = 0;
  return n - w;
}

void History::repair_last_split() {
  const std::int64_t b = last_split(shape_of(header_));
  if (b < 0) return;
  std::uint8_t* bk = cached(static_cast<std::uint64_t>(b));
  if (bk != nullptr && compact_bucket(bk, static_cast<std::uint64_t>(b), true,
                                      [](const std::uint8_t*) { return false; }) > 0)
    store(static_cast<std::uint64_t>(b), bk);
}

void History::count(std::int64_t change) {
  std::uint8_t* h = header_;
  dirty_ = true;
  const std::uint64_t n = load64(h + kEntriesAt);
  store64(h + kEntriesAt, change < 0 && n < static_cast<std::uint64_t>(-change) ? 0 : n + change);
}

int History::purge(std::uint8_t* bk, std::uint64_t b, std::int64_t now) {
  const std::int64_t before = now - std::int64_t{remember_days_} * 86400;
  const int gone = compact_bucket(bk, b, false, [&](const std::uint8_t* e) {
    return static_cast<std::int64_t>(load32(e + 8)) < before;
  });
  if (gone > 0) count(-gone);
  return gone;
}

// Splits the bucket at the split pointer: the new bucket is written with
// the entries that move to it, then the shape in memory makes it count.
// The old bucket keeps its copies of them until the shape is durable (see
// compact_bucket): whatever a power cut keeps of the header, every entry
// is found through it.
bool History::split() {
  Shape s = shape_of(header_);
  const std::uint64_t n = s.buckets();
  if (s.split + 1 == (std::uint64_t{1} << s.level) && s.level + 1 > kMaxLevel) {
    if (error_.empty()) error_ = path_ + ": the history is full";
    return false;
  }
  if (size_ < kPage * static_cast<std::int64_t>(n + 2)) {
    const std::int64_t more = std::max<std::int64_t>(64, static_cast<std::int64_t>(n / 8));
    if (!grow(kPage * static_cast<std::int64_t>(n + 1 + more))) {
      note_error("cannot grow");
      return false;
    }
  }
  const std::uint64_t from = s.split, to = n;
  const std::uint64_t salt = salt_;
  std::uint8_t src[kPage], dst[kPage] = {};
  if (!load(from, src)) return false;
  int j = 0;
  const std::uint64_t wide = (std::uint64_t{2} << s.level) - 1;
  const int n_src = used(src);
  for (int i = 0; i < n_src; ++i) {
    if ((mix(load64(entry(src, i)) ^ salt) & wide) != to) continue;
    std::memcpy(entry(dst, j), entry(src, i), kEntry);
    dst[j++] = src[i];
  }
  if (!store(to, dst)) return false;
  if (++s.split == (std::uint64_t{1} << s.level)) {
    ++s.level;
    s.split = 0;
  }
  store64(header_ + kShapeAt, shape_value(s));
  dirty_ = true;
  cached_ = -1;
  return true;
}

bool History::contains(const Key& key, std::int64_t now) {
  if (!file_.is_open()) return false;
  const std::int64_t before = now - std::int64_t{remember_days_} * 86400;
  if (const Pending* p = find_pending(key.hash); p != nullptr)
    return p->kind != kGone && static_cast<std::int64_t>(p->arrived) >= before;
  return in_table(key.hash, before);
}

bool History::in_table(std::uint64_t key, std::int64_t before) {
  const std::uint64_t salt = salt_;
  const std::uint64_t b = home(shape_of(header_), salt, key);
  if (ruled_out(b, key, salt)) return false;
  const std::uint8_t* bk = cached(b);
  if (bk == nullptr) return false;
  const int i = find(bk, used(bk), tag_of(mix(key ^ salt)), key);
  return i >= 0 && static_cast<std::int64_t>(load32(entry(bk, i) + 8)) >= before;
}

bool History::add(const Key& key, Kind kind, std::int64_t now) {
  if (!file_.is_open()) return true;
  const std::int64_t before = now - std::int64_t{remember_days_} * 86400;
  const auto arrived = static_cast<std::uint32_t>(std::clamp<std::int64_t>(now, 0, 0xffffffff));
  if (Pending* p = find_pending(key.hash); p != nullptr) {
    if (p->kind != kGone && static_cast<std::int64_t>(p->arrived) >= before) return false;
    *p = Pending{key.hash, arrived, static_cast<std::uint32_t>(kind)};  // removed, or old
    return true;
  }
  if (in_table(key.hash, before)) return false;
  pending_.push_back(Pending{key.hash, arrived, static_cast<std::uint32_t>(kind)});
  if (pending_.size() * 2 > slots_.size()) {
    index_pending();
  } else {
    std::size_t at = mix(key.hash) & (slots_.size() - 1);
    while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = static_cast<std::uint32_t>(pending_.size());
  }
  return true;
}

// The pending keys' index: open addressing over positions in pending_
// (plus one; 0 is free), at most half full.
void History::index_pending() {
  std::size_t size = 1024;
  while (size < pending_.size() * 4) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    std::size_t at = mix(pending_[i].key) & (size - 1);
    while (slots_[at] != 0) at = (at + 1) & (size - 1);
    slots_[at] = static_cast<std::uint32_t>(i + 1);
  }
}

History::Pending* History::find_pending(std::uint64_t key) {
  if (slots_.empty()) return nullptr;
  for (std::size_t at = mix(key) & (slots_.size() - 1); slots_[at] != 0;
       at = (at + 1) & (slots_.size() - 1)) {
    Pending& p = pending_[slots_[at] - 1];
    if (p.key == key) return &p;
  }
  return nullptr;
}

void History::remove(const Key& key) {
  if (!file_.is_open()) return;
  if (Pending* p = find_pending(key.hash); p != nullptr) p->kind = kGone;
  // From its home, and from its home in the durable shape: a power cut
  // before the next commit would bring that shape back.
  const std::uint64_t homes[2] = {bucket_of(key.hash),
                                  home(shape_from(durable_shape_), salt_, key.hash)};
  for (int h = 0; h < (homes[0] == homes[1] ? 1 : 2); ++h) {
    const std::uint64_t b = homes[h];
    std::uint8_t* bk = cached(b);
    if (bk == nullptr) return;
    int n = used(bk);
    int gone = 0;
    for (int i = n - 1; i >= 0; --i) {
      if (load64(entry(bk, i)) != key.hash) continue;
      const int last = n - 1;
      if (i != last) {
        std::memcpy(entry(bk, i), entry(bk, last), kEntry);
        bk[i] = bk[last];
      }
      bk[last] = 0;
      --n;
      ++gone;
    }
    if (gone > 0 && store(b, bk) && h == 0) count(-gone);
  }
}

void History::forget_added() {
  pending_.clear();
  slots_.assign(slots_.size(), 0);
}

// Writes the keys added since the last flush into their buckets, a bucket
// at a time (each written whole, once).
bool History::flush(std::int64_t now) {
  if (pending_.empty()) return error_.empty();
  // The table grows first, to the size the new keys ask for: they then go
  // straight to their buckets, a bucket at a time.
  bool ok = true;
  const std::uint64_t target = load64(header_ + kEntriesAt) + pending_.size();
  while (ok && target * 5 > shape_of(header_).buckets() * kSlots * 2) ok = split();
  // The keys stay pending until all are written: after a failed write the
  // next commit tries again, and the journal is kept until one succeeds.
  const std::uint64_t salt = salt_;
  const Shape shape = shape_of(header_);
  for (Pending& p : pending_) p.bucket = home(shape, salt, p.key);
  std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
    return a.bucket < b.bucket || (a.bucket == b.bucket && a.key < b.key);
  });
  index_pending();
  // The buckets go in runs of up to kRun read with one read and written
  // back with one write, as nearly every bucket has keys in a commit.
  if (!run_) run_ = std::make_unique<std::uint8_t[]>(kRun * kPage);
  std::uint8_t* const buf = run_.get();
  cached_ = -1;
  std::int64_t added = 0;
  for (std::size_t x = 0; x < pending_.size() && ok;) {
    if (pending_[x].kind == kGone) {
      ++x;
      continue;
    }
    const std::uint64_t first = pending_[x].bucket;
    const std::uint64_t n = std::min<std::uint64_t>(kRun, shape_of(header_).buckets() - first);
    if (!load_run(first, n, buf)) {
      ok = false;
      break;
    }
    std::uint64_t dirty_from = n, dirty_to = 0;  // the pages changed: [from, to)
    bool full = false;
    for (; x < pending_.size() && pending_[x].bucket - first < n; ++x) {
      const Pending& it = pending_[x];
      if (it.kind == kGone) continue;
      const std::uint64_t at = it.bucket - first;
      std::uint8_t* bk = buf + at * kPage;
      const int used_now = used(bk);
      const std::uint8_t tag = tag_of(mix(it.key ^ salt));
      // A bucket full of copies that a split in this commit left (they
      // stay while the shape that counts them is not durable) is made room
      // in by making the shape durable first.
      const auto room = [&] {
        if (used_now < kSlots || purge(bk, it.bucket, now) > 0) return true;
        return durable_shape_ != load64(header_ + kShapeAt) && make_durable() &&
               purge(bk, it.bucket, now) > 0;
      };
      if (const int i = find(bk, used_now, tag, it.key); i >= 0) {
        store32(entry(bk, i) + 8, it.arrived);  // known from before the window: anew
        store32(entry(bk, i) + 12, it.kind);
      } else if (room()) {
        const int w = used(bk);
        store64(entry(bk, w), it.key);
        store32(entry(bk, w) + 8, it.arrived);
        store32(entry(bk, w) + 12, it.kind);
        bk[w] = tag;
        ++added;
      } else {
        full = true;  // split first (below), then look again
        break;
      }
      dirty_from = std::min(dirty_from, at);
      dirty_to = std::max(dirty_to, at + 1);
    }
    if (dirty_from < dirty_to &&
        !store_run(first + dirty_from, dirty_to - dirty_from, buf + dirty_from * kPage)) {
      ok = false;
      break;
    }
    if (!full) continue;
    if (!split()) ok = false;
    // The split moved keys: the rest go where the new shape says.
    for (std::size_t y = x; y < pending_.size(); ++y)
      pending_[y].bucket = bucket_of(pending_[y].key);
  }
  cached_ = -1;
  count(added);
  // More than 40% full: more buckets.
  while (ok && load64(header_ + kEntriesAt) * 5 > shape_of(header_).buckets() * kSlots * 2) {
    if (!split()) ok = false;
  }
  if (ok) {
    pending_.clear();
    slots_.assign(slots_.size(), 0);
  }
  return ok && error_.empty();
}

// What was written since the last commit made durable: the buckets first,
// then the header that may count new ones (see split), each with a sync.
bool History::make_durable() {
  if (!dirty_) return true;
  if (!file_.sync()) {
    note_error("cannot write");
    return false;
  }
  if (!file_.write_at(0, header_, kPage) || !file_.sync()) {
    note_error("cannot write");
    return false;
  }
  durable_shape_ = load64(header_ + kShapeAt);
  dirty_ = false;
  return true;
}

Problem History::commit() {
  if (!file_.is_open()) return problem_of("the history is not open");
  flush(std::time(nullptr));
  if (error_.empty()) make_durable();
  std::string err;
  err.swap(error_);
  return problem_of(err);
}

Problem History::compact(std::int64_t now) {
  if (!file_.is_open()) return problem_of("the history is not open");
  flush(now);
  std::uint64_t cursor = load64(header_ + kCursorAt);
  const std::uint64_t n = shape_of(header_).buckets();
  const std::uint64_t sweep = std::min<std::uint64_t>(n, std::max<std::uint64_t>(256, n / 16));
  std::uint8_t bk[kPage];
  for (std::uint64_t i = 0; i < sweep; ++i) {
    if (cursor >= n) cursor = 0;
    if (load(cursor, bk) && purge(bk, cursor, now) > 0) store(cursor, bk);
    ++cursor;
  }
  cached_ = -1;
  store64(header_ + kCursorAt, cursor);
  dirty_ = true;
  return commit();
}

Problem History::close() {
  if (!file_.is_open()) return {};
  flush(std::time(nullptr));
  if (error_.empty()) make_durable();
  std::string err;
  err.swap(error_);
  file_.close();
  pending_.clear();
  slots_.clear();
  forget_summaries();
  cached_ = -1;
  return problem_of(err);
}

namespace {

// True when `key` could once have lived in bucket `b`: b was its home
// before the splits that made its home now. A copy there is stale, left
// until the bucket is next tidied.
bool once_home(std::uint64_t b, std::uint64_t salt, std::uint64_t key) {
  const int bits = std::max<int>(kFirstLevel, std::bit_width(b));
  return (mix(key ^ salt) & ((std::uint64_t{1} << bits) - 1)) == b;
}

// Counts and checks every bucket of a history whose header was found sound.
History::Stats stats_of(dosio::RandomFile& f, const std::uint8_t* header, std::int64_t size) {
  History::Stats s;
  s.file_bytes = static_cast<std::uint64_t>(size);
  const Shape shape = shape_of(header);
  const std::uint64_t salt = load64(header + kSaltAt);
  s.buckets = shape.buckets();
  std::uint8_t bk[kPage];
  for (std::uint64_t b = 0; b < s.buckets; ++b) {
    if (f.read_at(kPage * static_cast<std::int64_t>(1 + b), bk, kPage) != kPage) {
      s.problem = std::string("cannot be read: ") + std::strerror(errno);
      return s;
    }
    const auto problem = [&](const char* what) {
      if (s.problem.empty()) s.problem = "bucket " + std::to_string(b) + " " + what;
    };
    const int n = used(bk);
    for (int i = n; i < kTags; ++i) {
      if (bk[i] != 0) {
        problem("has a gap");
        break;
      }
    }
    for (int i = 0; i < n; ++i) {
      const std::uint8_t* e = entry(bk, i);
      const std::uint64_t k = load64(e);
      if (home(shape, salt, k) != b) {
        if (!once_home(b, salt, k)) problem("holds an entry of another bucket");
        continue;
      }
      if (bk[i] != tag_of(mix(k ^ salt))) problem("holds an entry with a wrong tag");
      if (load32(e + 12) > 1) problem("holds an entry of unknown kind");
      const auto arrived = static_cast<std::int64_t>(load32(e + 8));
      if (s.entries == 0 || arrived < s.oldest) {
        s.oldest = arrived;
        s.oldest_key = k;
      }
      if (s.entries == 0 || arrived > s.newest) {
        s.newest = arrived;
        s.newest_key = k;
      }
      ++s.entries;
    }
  }
  s.sound = s.problem.empty();
  return s;
}

}  // namespace

History::Stats History::stats() {
  if (!file_.is_open()) {
    Stats s;
    s.problem = "the history is not open";
    return s;
  }
  flush(std::time(nullptr));
  return stats_of(file_, header_, size_);
}

History::Stats inspect(dosio::Disk& disk, const std::string& root_dir) {
  History::Stats s;
  const std::string path = join(root_dir, kDbName);
  if (!file_exists(disk, path)) {
    s.problem = "missing";
    return s;
  }
  if (!is_regular_file(disk, path)) {
    s.problem = "not a file";
    return s;
  }
  dosio::RandomFile f;
  if (!f.open(disk, path, false)) {
    s.problem = std::string("cannot be read: ") + std::strerror(errno);
    return s;
  }
  const std::int64_t size = f.size();
  s.file_bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(size, 0));
  if (!f.lock(false)) {
    s.problem = errno == EWOULDBLOCK ? "in use by another program (a toss is running)"
                                     : std::string("cannot be locked: ") + std::strerror(errno);
    return s;
  }
  std::uint8_t header[kPage] = {};
  f.read_at(0, header, static_cast<std::size_t>(std::min<std::int64_t>(size, kPage)));
  s.problem = check_header(header, size);
  if (!s.problem.empty()) return s;
  return stats_of(f, header, size);
}

std::string Lookup::open(dosio::Disk& disk, const std::string& root_dir, bool& unlocked) {
  unlocked = false;
  file_.close();
  const std::string path = join(root_dir, kDbName);
  if (!file_exists(disk, path)) return path + " missing";
  if (!is_regular_file(disk, path)) return path + ": not a file";
  if (!file_.open(disk, path, false)) return "cannot read " + path + ": " + std::strerror(errno);
  if (!file_.lock(false)) {
    if (errno != EWOULDBLOCK) {
      const std::string err = "cannot lock " + path + ": " + std::strerror(errno);
      file_.close();
      return err;
    }
    unlocked = true;
  }
  page_.assign(kPage, 0);
  const std::int64_t size = file_.size();
  file_.read_at(0, page_.data(),
                static_cast<std::size_t>(std::clamp<std::int64_t>(size, 0, kPage)));
  const std::string problem = check_header(page_.data(), size);
  if (!problem.empty()) {
    file_.close();
    return path + " is damaged (" + problem + ")";
  }
  return "";
}

bool Lookup::contains(std::uint64_t hash, std::int64_t now, int days) {
  if (!file_.is_open()) return false;
  // The header is read again each time, so that a toss's commits since
  // open() are seen.
  std::uint8_t h[kPage];
  if (file_.read_at(0, h, kPage) != kPage || !check_header(h, file_.size()).empty()) return false;
  const std::uint64_t salt = load64(h + kSaltAt);
  const std::uint64_t b = home(shape_of(h), salt, hash);
  if (file_.read_at(kPage * static_cast<std::int64_t>(1 + b), page_.data(), kPage) != kPage)
    return false;
  const int i = find(page_.data(), used(page_.data()), tag_of(mix(hash ^ salt)), hash);
  return i >= 0 && static_cast<std::int64_t>(load32(entry(page_.data(), i) + 8)) >=
                       now - std::int64_t{days} * 86400;
}

}  // namespace history
