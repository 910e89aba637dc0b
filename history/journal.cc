// The journal of articles being stored. One record is one line,
//   J KIND HASH NUMBER OFFSET LAST BASE IDLENGTH:ID CHECK
// with the hash in hexadecimal, the ID counted in bytes (it may hold any
// byte) and CHECK 32 bits (8 hexadecimal digits) of a hash of everything
// before it, so a record cut by a crash or overwritten by garbage is
// recognised and dropped.
//
// The file (HISTORY.JNL) is mapped and the records are copied into it one
// after the other behind a short header: "GLNJRNL2" and the epoch (8 bytes,
// little-endian). The check of a record is seeded with the epoch, so the
// list ends at the first piece that is no record of this epoch: a zero
// byte, a record cut by a kill, or a record left from before the last
// clear(); and every record is followed by a zero, written before it. What
// a process copied in is in the system's file cache at once, whole or cut
// where the kill struck, without a system call per article. clear() only
// counts the epoch up: one store, which a kill cannot cut.
//
// Older gleaners checked each record with a CRC-32 ("GLNJRNL1", or no
// header at all): such a journal is read as it was written, then begun
// anew in this format with the records found.
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "history/bytes.h"
#include "history/history.h"

namespace history {
namespace {

constexpr const char* kJournalName = "HISTORY.JNL";
constexpr char kMark[] = "GLNJRNL2";
constexpr char kCrcMark[] = "GLNJRNL1";        // records checked by CRC-32 (an older gleaner)
constexpr std::int64_t kStart = 16;            // the first record
constexpr std::int64_t kFirstSize = 65536;     // grows by doubling when a run needs more
constexpr std::size_t kMaxRecord = 64 * 1024;  // far above any real base path and Message-ID

// How a record's check is made: a hash of its text from a seed made of the
// epoch, a few multiplications per 8 bytes (a CRC-32 took four times as
// long, for every article); in older journals the CRC-32 of the epoch (8
// bytes, little-endian), then the text (epoch 0, as in a journal without
// header and in encode_record: the text alone).
struct Check {
  bool crc = false;
  std::uint64_t seed = 0;  // for a CRC: the CRC of the epoch
};

Check hash_check(std::uint64_t epoch) {
  return {false, mix(epoch ^ 0x4c4e524a4c4e4c47ULL)};
}

Check crc_check(std::uint64_t epoch) {
  if (epoch == 0) return {true, 0};
  unsigned char e[8];
  for (int i = 0; i < 8; ++i) e[i] = static_cast<unsigned char>(epoch >> (8 * i));
  return {true, crc32(0, e, sizeof e)};
}

std::uint32_t check_of(std::string_view bytes, const Check& c) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (c.crc)
    return static_cast<std::uint32_t>(
        crc32(static_cast<uLong>(c.seed), p, static_cast<uInt>(bytes.size())));
  std::uint64_t h = c.seed;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) h = mix(h ^ load64(p + i));
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xff) << 56;
  for (std::size_t j = 0; i + j < bytes.size(); ++j) last |= std::uint64_t{p[i + j]} << (8 * j);
  h = mix(h ^ last);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
}

// Appends v in `digits` hexadecimal digits (in place: a string of 16
// would be one allocation per record).
void put_hex(std::string& out, std::uint64_t v, int digits) {
  const std::size_t at = out.size();
  out.resize(at + static_cast<std::size_t>(digits));
  for (int i = digits - 1; i >= 0; --i, v >>= 4)
    out[at + static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 15];
}

// Reads one blank-ended field of `s` from `pos` as a number.
template <typename T>
bool field(std::string_view s, std::size_t& pos, T& out, int base = 10) {
  const std::size_t end = s.find(' ', pos);
  if (end == std::string_view::npos || end == pos) return false;
  const auto [p, ec] = std::from_chars(s.data() + pos, s.data() + end, out, base);
  if (ec != std::errc() || p != s.data() + end) return false;
  pos = end + 1;
  return true;
}

// Decodes the record at the start of `s`; its length, or 0 when there is
// no whole record there.
std::size_t decode_at(std::string_view s, JournalRecord& r, const Check& check) {
  if (s.size() < 2 || s[0] != 'J' || s[1] != ' ') return 0;
  std::size_t pos = 2;
  int kind = 0, last = 0;
  std::size_t id_length = 0;
  if (!field(s, pos, kind) || (kind != 0 && kind != 1)) return 0;
  if (!field(s, pos, r.key.hash, 16) || !field(s, pos, r.number) || !field(s, pos, r.offset) ||
      !field(s, pos, last) || (last != 0 && last != 1)) {
    return 0;
  }
  const std::size_t base_end = s.find(' ', pos);
  if (base_end == std::string_view::npos || base_end == pos) return 0;
  r.base = std::string(s.substr(pos, base_end - pos));
  pos = base_end + 1;
  const std::size_t colon = s.find(':', pos);
  if (colon == std::string_view::npos) return 0;
  const auto [p, ec] = std::from_chars(s.data() + pos, s.data() + colon, id_length);
  if (ec != std::errc() || p != s.data() + colon || id_length > kMaxRecord) return 0;
  pos = colon + 1;
  if (s.size() - pos < id_length + 10) return 0;
  r.key.id = std::string(s.substr(pos, id_length));
  pos += id_length;
  if (s[pos] != ' ' || s[pos + 9] != '\n') return 0;
  std::uint32_t sum = 0;
  const auto [q, ec2] = std::from_chars(s.data() + pos + 1, s.data() + pos + 9, sum, 16);
  if (ec2 != std::errc() || q != s.data() + pos + 9 || sum != check_of(s.substr(0, pos), check))
    return 0;
  r.kind = static_cast<Kind>(kind);
  r.last = last == 1;
  return pos + 10;
}

// Appends the record's text to `out` (written for every article: no
// temporaries).
void encode_into(const JournalRecord& r, const Check& check, std::string& out) {
  const std::size_t start = out.size();
  char num[24];
  const auto put_number = [&](auto v) {
    const auto [end, ec] = std::to_chars(num, num + sizeof num, v);
    out.append(num, end);
  };
  out += "J ";
  put_number(static_cast<int>(r.kind));
  out += ' ';
  put_hex(out, r.key.hash, 16);
  out += ' ';
  put_number(r.number);
  out += ' ';
  put_number(r.offset);
  out += r.last ? " 1 " : " 0 ";
  out += r.base;
  out += ' ';
  put_number(r.key.id.size());
  out += ':';
  out += r.key.id;
  const std::uint32_t sum = check_of(std::string_view(out).substr(start), check);
  out += ' ';
  put_hex(out, sum, 8);
  out += '\n';
}

}  // namespace

std::string encode_record(const JournalRecord& r) {
  std::string s;
  encode_into(r, crc_check(0), s);
  return s;
}

bool decode_record(std::string_view line, JournalRecord& r) {
  JournalRecord got;
  if (decode_at(line, got, crc_check(0)) != line.size()) return false;
  r = std::move(got);
  return true;
}

Journal::~Journal() {
  close();
}

void Journal::close() {
  file_.close();
  used_ = 0;
}

std::string Journal::open(const std::string& root_dir) {
  close();
  records_.clear();
  torn_bytes_ = 0;
  const std::string path = root_dir.empty() ? kJournalName : root_dir + "/" + kJournalName;
  const auto failed = [&](const char* what) {
    const std::string err = std::string(what) + path + ": " + std::strerror(errno);
    close();
    return err;
  };
  if (!file_.open(path, true)) return failed("cannot open ");
  std::string_view bytes(reinterpret_cast<const char*>(file_.data()),
                         static_cast<std::size_t>(file_.size()));
  const bool current = bytes.size() >= kStart && bytes.starts_with(kMark);
  const bool marked = current || (bytes.size() >= kStart && bytes.starts_with(kCrcMark));
  if (marked) {
    epoch_ = load64(file_.data() + 8);
    const Check check = current ? hash_check(epoch_) : crc_check(epoch_);
    bytes.remove_prefix(kStart);
    used_ = kStart;
    // The list ends at a zero byte where a record would start; a piece
    // that is no whole record (cut by a kill) ends it too.
    while (!bytes.empty() && bytes[0] != '\0') {
      JournalRecord r;
      const std::size_t used = decode_at(bytes, r, check);
      if (used == 0) {
        const std::size_t zero = bytes.find('\0');
        torn_bytes_ = zero == std::string_view::npos ? bytes.size() : zero;
        break;
      }
      records_.push_back(std::move(r));
      bytes.remove_prefix(used);
      used_ += static_cast<std::int64_t>(used);
    }
  } else {
    // Records as an older gleaner appended them, one line after the other:
    // a bad piece is skipped up to the next whole record.
    std::string_view rest = bytes;
    while (!rest.empty()) {
      JournalRecord r;
      const std::size_t used = decode_at(rest, r, crc_check(0));
      if (used > 0) {
        records_.push_back(std::move(r));
        rest.remove_prefix(used);
        continue;
      }
      std::size_t next = rest.find('J', 1);
      if (next == std::string_view::npos) next = rest.size();
      torn_bytes_ += next;
      rest.remove_prefix(next);
    }
  }
  if (file_.size() < kFirstSize && !file_.resize(kFirstSize)) return failed("cannot enlarge ");
  if (!current) {
    // A journal of an older gleaner is begun anew in this format, with the
    // records found (a crash before they are dealt with finds them again).
    std::memset(file_.data(), 0, static_cast<std::size_t>(file_.size()));
    epoch_ = 1;
    store64(file_.data() + 8, epoch_);
    std::memcpy(file_.data(), kMark, 8);
    used_ = kStart;
    seed_ = hash_check(epoch_).seed;
    // (One that this format cannot hold, a base with a line feed, is left out.)
    for (const JournalRecord& r : records_)
      if (!append(r) && errno != EINVAL) return failed("cannot rewrite ");
    return "";
  }
  if (torn_bytes_ > 0) {
    // New records go after those found; what a kill cut off goes.
    std::memset(file_.data() + used_, 0, static_cast<std::size_t>(torn_bytes_));
  }
  seed_ = hash_check(epoch_).seed;
  return "";
}

bool Journal::append(const JournalRecord& r) {
  if (!file_.is_open()) {
    errno = EBADF;
    return false;
  }
  if (r.base.empty() || r.base.find(' ') != std::string::npos ||
      r.base.find('\n') != std::string::npos || r.key.id.size() > kMaxRecord) {
    errno = EINVAL;
    return false;
  }
  line_.clear();
  encode_into(r, Check{false, seed_}, line_);
  const std::string& line = line_;
  const auto n = static_cast<std::int64_t>(line.size());
  // One zero byte stays after the last record: it ends the list.
  if (used_ + n + 1 > file_.size()) {
    std::int64_t size = file_.size();
    while (used_ + n + 1 > size) size *= 2;
    if (!file_.resize(size)) return false;
  }
  // The zero that ends the list goes behind the record before the record
  // goes in: whatever the file held after it (records from before a clear)
  // is never read as part of the list.
  file_.data()[used_ + n] = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  std::memcpy(file_.data() + used_, line.data(), line.size());
  // The pages behind the one being filled go from memory every 256 KiB
  // (they stay in the file): a journal of many records costs little memory.
  constexpr std::int64_t kKeep = 256 * 1024;
  if ((used_ + n) / kKeep != used_ / kKeep) file_.release(0, (used_ + n) / kKeep * kKeep);
  used_ += n;
  return true;
}

bool Journal::clear() {
  if (!file_.is_open()) {
    errno = EBADF;
    return false;
  }
  // Every record written so far is of the epoch before from now on.
  store64(file_.data() + 8, ++epoch_);
  seed_ = hash_check(epoch_).seed;
  used_ = kStart;
  return true;
}

}  // namespace history
