// The file: "GLNJRNL3", the epoch (8 bytes, little-endian), then the
// records, one line each:
//   TYPE UNIT FIELDS... CHECK
// with names as LENGTH:BYTES (a bag's name may hold any byte) and CHECK 32
// bits (8 hexadecimal digits) of a hash of the line before it, seeded with
// the epoch. Each record is written with a zero byte behind it, so the list
// ends at the first piece that is no whole record of this epoch: a zero, a
// record cut by a crash, a page a power cut did not keep, or a record left
// from before the last clear(). Appends only ever go behind the last
// record; clear() counts the epoch up, and the records written after it
// overwrite the old ones.
#include "gleaner/journal.h"

#include <cerrno>
#include <charconv>
#include <cstring>

#include "history/bytes.h"

namespace gleaner {
namespace {

constexpr const char* kName = "GLEANER.JNL";
constexpr char kMark[] = "GLNJRNL3";
constexpr std::int64_t kStart = 16;
constexpr std::size_t kMaxName = 4096;

std::uint64_t seed_of(std::uint64_t epoch) {
  return history::mix(epoch ^ 0x4c4e524a4c4e4c47ULL);
}

std::uint32_t check_of(std::string_view bytes, std::uint64_t seed) {
  return history::check32(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), seed);
}

void put_hex(std::string& out, std::uint64_t v, int digits) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(digits));
  for (int i = digits - 1; i >= 0; --i, v >>= 4)
    out[at + static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 15];
}

template <typename T>
void put_number(std::string& out, T v) {
  char num[24];
  const auto [end, ec] = std::to_chars(num, num + sizeof num, v);
  out.append(num, end);
}

void put_name(std::string& out, std::string_view name) {
  put_number(out, name.size());
  out += ':';
  out += name;
}

void put_place(std::string& out, const Place& p) {
  put_name(out, p.bag.name);
  out += ' ';
  put_number(out, p.bag.size);
  out += ' ';
  put_number(out, p.bag.mtime_ns);
  out += ' ';
  put_number(out, p.bag.inode);
  out += ' ';
  put_number(out, p.offset);
}

// Reads the fields of a record, each followed by one blank.
class Fields {
 public:
  explicit Fields(std::string_view s) : s_(s) {}
  template <typename T>
  bool number(T& v, int base = 10) {
    const std::size_t end = s_.find(' ', pos_);
    if (end == std::string_view::npos || end == pos_) return false;
    const auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + end, v, base);
    if (ec != std::errc() || p != s_.data() + end) return false;
    pos_ = end + 1;
    return true;
  }
  bool name(std::string& out) {
    const std::size_t colon = s_.find(':', pos_);
    std::size_t n = 0;
    if (colon == std::string_view::npos) return false;
    const auto [p, ec] = std::from_chars(s_.data() + pos_, s_.data() + colon, n);
    if (ec != std::errc() || p != s_.data() + colon || n > kMaxName) return false;
    if (s_.size() < colon + 1 + n + 1 || s_[colon + 1 + n] != ' ') return false;
    out.assign(s_.substr(colon + 1, n));
    pos_ = colon + 1 + n + 1;
    return true;
  }
  bool place(Place& p) {
    return name(p.bag.name) && number(p.bag.size) && number(p.bag.mtime_ns) &&
           number(p.bag.inode) && number(p.offset);
  }
  bool state(msgbase::State& st) {
    // Four fields: the lengths and the numbers' bytes.
    std::size_t end = pos_;
    for (int i = 0; i < 4; ++i) {
      end = s_.find(' ', end);
      if (end == std::string_view::npos) return false;
      ++end;
    }
    if (!msgbase::parse_state(s_.substr(pos_, end - 1 - pos_), st)) return false;
    pos_ = end;
    return true;
  }
  std::size_t pos() const { return pos_; }
  std::string_view rest() const { return s_.substr(pos_); }
  void skip(std::size_t n) { pos_ += n; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

void encode(const JournalRecord& r, std::uint64_t seed, std::string& out) {
  const std::size_t start = out.size();
  out += static_cast<char>(r.type);
  out += ' ';
  put_number(out, r.unit);
  out += ' ';
  switch (r.type) {
    case JournalRecord::kUnit:
    case JournalRecord::kDone:
      put_place(out, r.place);
      out += ' ';
      break;
    case JournalRecord::kGroups:
      put_number(out, r.number);
      out += ' ';
      break;
    case JournalRecord::kBase:
      out += r.flag ? "1 " : "0 ";
      [[fallthrough]];
    case JournalRecord::kState:
      put_name(out, r.name);
      out += ' ';
      out += msgbase::state_text(r.state);
      out += ' ';
      break;
    case JournalRecord::kKeys:
      put_number(out, r.keys.size());
      out += ' ';
      for (const JournalRecord::Key& k : r.keys) {
        put_hex(out, k.hash, 16);
        out += k.kind == 1 ? " 1 " : " 0 ";
      }
      break;
    case JournalRecord::kBag:
      out += r.flag ? "1 " : "0 ";
      put_place(out, r.place);
      out += ' ';
      break;
    case JournalRecord::kAttempt:
      put_number(out, r.number);
      out += ' ';
      put_place(out, r.place);
      out += ' ';
      break;
  }
  put_hex(out, check_of(std::string_view(out).substr(start), seed), 8);
  out += '\n';
}

std::size_t decode(std::string_view s, std::uint64_t seed, JournalRecord& r) {
  r = JournalRecord{};
  if (s.size() < 2 || s[1] != ' ') return 0;
  Fields f(s);
  f.skip(2);
  r.type = static_cast<JournalRecord::Type>(s[0]);
  if (!f.number(r.unit)) return 0;
  int flag = 0;
  switch (r.type) {
    case JournalRecord::kUnit:
    case JournalRecord::kDone:
      if (!f.place(r.place)) return 0;
      break;
    case JournalRecord::kGroups:
      if (!f.number(r.number)) return 0;
      break;
    case JournalRecord::kBase:
      if (!f.number(flag) || flag < 0 || flag > 1) return 0;
      r.flag = flag == 1;
      [[fallthrough]];
    case JournalRecord::kState:
      if (!f.name(r.name) || !f.state(r.state)) return 0;
      break;
    case JournalRecord::kKeys: {
      std::size_t n = 0;
      if (!f.number(n) || n > 4096) return 0;
      r.keys.resize(n);
      for (JournalRecord::Key& k : r.keys)
        if (!f.number(k.hash, 16) || !f.number(k.kind) || k.kind < 0 || k.kind > 1) return 0;
      break;
    }
    case JournalRecord::kBag:
      if (!f.number(flag) || flag < 0 || flag > 1 || !f.place(r.place)) return 0;
      r.flag = flag == 1;
      break;
    case JournalRecord::kAttempt:
      if (!f.number(r.number) || !f.place(r.place)) return 0;
      break;
    default:
      return 0;
  }
  const std::size_t body = f.pos();
  if (s.size() < body + 9 || s[body + 8] != '\n') return 0;
  std::uint32_t sum = 0;
  const auto [p, ec] = std::from_chars(s.data() + body, s.data() + body + 8, sum, 16);
  if (ec != std::errc() || p != s.data() + body + 8 || sum != check_of(s.substr(0, body), seed))
    return 0;
  return body + 9;
}

Problem Journal::open(dosio::Disk& disk, const std::string& root_dir) {
  if (Problem p = end_sync()) return p;
  path_ = root_dir.empty() ? kName : root_dir + "/" + kName;
  records_.clear();
  pending_.clear();
  const auto failed = [&](const char* what) {
    const int err = errno;
    file_.close();
    return disk_problem("JOURNAL", path_, err, what);
  };
  if (!file_.open(disk, path_) && (errno != ENOENT || !file_.create(disk, path_)))
    return failed("cannot open");
  const std::int64_t size = file_.size();
  if (size < 0) return failed("cannot read");
  std::string data(static_cast<std::size_t>(size), '\0');
  if (file_.read_at(0, data.data(), data.size()) != data.size()) return failed("cannot read");
  epoch_ = 0;
  if (data.size() >= kStart && std::string_view(data).starts_with(kMark)) {
    epoch_ = history::load64(reinterpret_cast<const std::uint8_t*>(data.data()) + 8);
    seed_ = seed_of(epoch_);
    std::string_view rest = std::string_view(data).substr(kStart);
    used_ = kStart;
    while (!rest.empty() && rest[0] != '\0') {
      JournalRecord r;
      const std::size_t n = decode(rest, seed_, r);
      if (n == 0) break;
      records_.push_back(std::move(r));
      rest.remove_prefix(n);
      used_ += static_cast<std::int64_t>(n);
    }
    return {};
  }
  // New, or not a journal of ours (its bytes count for nothing): begun anew.
  return clear();
}

void Journal::add(const JournalRecord& r) {
  encode(r, seed_, pending_);
}

Journal::~Journal() {
  if (thread_.joinable()) thread_.join();
}

Problem Journal::write() {
  if (Problem p = end_sync()) return p;
  if (pending_.empty()) return {};
  pending_ += '\0';  // ends the list until the next record overwrites it
  const bool ok = file_.write_at(used_, pending_.data(), pending_.size());
  pending_.pop_back();
  if (!ok) return disk_problem("JOURNAL", path_, errno, "cannot write");
  used_ += static_cast<std::int64_t>(pending_.size());
  pending_.clear();
  return {};
}

Problem Journal::sync() {
  if (Problem p = write()) return p;
  if (!file_.sync()) return disk_problem("JOURNAL", path_, errno, "cannot write");
  return {};
}

Problem Journal::begin_sync(bool background) {
  if (!background) return sync();
  if (Problem p = write()) return p;
  syncing_ = true;
  finished_ = false;
  thread_ = std::thread([this] {
    synced_ = file_.sync();
    sync_err_ = synced_ ? 0 : errno;
    finished_ = true;
  });
  return {};
}

Problem Journal::end_sync() {
  if (!syncing_) return {};
  thread_.join();
  syncing_ = false;
  if (!synced_) return disk_problem("JOURNAL", path_, sync_err_, "cannot write");
  return {};
}

Problem Journal::clear() {
  if (Problem p = end_sync()) return p;
  ++epoch_;
  seed_ = seed_of(epoch_);
  std::uint8_t header[kStart + 1] = {};
  std::memcpy(header, kMark, 8);
  history::store64(header + 8, epoch_);
  // Durable before any record of the new epoch is written: else a power
  // cut could bring back the old header with part of the old records
  // (those the new ones overwrote lost), and the recovery would take for
  // unfinished a unit that was done.
  if (!file_.write_at(0, header, sizeof header) || !file_.sync())
    return disk_problem("JOURNAL", path_, errno, "cannot write");
  used_ = kStart;
  pending_.clear();
  return {};
}

}  // namespace gleaner
