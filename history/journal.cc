// The journal that gleaners before 1.2 kept of the articles being stored
// (HISTORY.JNL), read once by a newer gleaner that finds one left by an
// interrupted run. One record is one line,
//   J KIND HASH NUMBER OFFSET LAST BASE IDLENGTH:ID CHECK
// with the hash in hexadecimal, the ID counted in bytes (it may hold any
// byte) and CHECK 32 bits (8 hexadecimal digits) of a hash of everything
// before it, so a record cut by a crash or overwritten by garbage is
// recognised and dropped. The records follow a short header: "GLNJRNL2"
// and the epoch (8 bytes, little-endian), which seeds each record's check,
// so the list ends at the first piece that is no record of this epoch.
// Older still, "GLNJRNL1" checked each record with a CRC-32 of the epoch
// and its text, and the first journals had no header at all.
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "history/bytes.h"
#include "history/journal.h"

namespace history {
namespace {

constexpr const char* kJournalName = "HISTORY.JNL";
constexpr char kMark[] = "GLNJRNL2";
constexpr char kCrcMark[] = "GLNJRNL1";        // records checked by CRC-32 (an older gleaner)
constexpr std::int64_t kStart = 16;            // the first record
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
  return check32(p, bytes.size(), c.seed);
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

std::string encode_record(const JournalRecord& r, std::uint64_t epoch, bool crc) {
  std::string s;
  encode_into(r, crc ? crc_check(epoch) : hash_check(epoch), s);
  return s;
}

bool decode_record(std::string_view line, JournalRecord& r) {
  JournalRecord got;
  if (decode_at(line, got, crc_check(0)) != line.size()) return false;
  r = std::move(got);
  return true;
}

OldJournal read_old_journal(dosio::Disk& disk, const std::string& root_dir) {
  OldJournal j;
  j.path = root_dir.empty() ? kJournalName : root_dir + "/" + kJournalName;
  dosio::RandomFile file;
  if (!file.open(disk, j.path, false)) {
    if (errno != ENOENT) j.error = "cannot open " + j.path + ": " + std::strerror(errno);
    return j;
  }
  j.found = true;
  const std::int64_t size = file.size();
  std::string data(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), '\0');
  if (size < 0 || file.read_at(0, data.data(), data.size()) != data.size()) {
    j.error = "cannot read " + j.path + ": " + std::strerror(errno);
    return j;
  }
  std::string_view bytes = data;
  const bool current = bytes.size() >= kStart && bytes.starts_with(kMark);
  const bool marked = current || (bytes.size() >= kStart && bytes.starts_with(kCrcMark));
  if (marked) {
    const std::uint64_t epoch = load64(reinterpret_cast<const std::uint8_t*>(data.data()) + 8);
    const Check check = current ? hash_check(epoch) : crc_check(epoch);
    bytes.remove_prefix(kStart);
    // The list ends at a zero byte where a record would start; a piece
    // that is no whole record (cut by a kill) ends it too.
    while (!bytes.empty() && bytes[0] != '\0') {
      JournalRecord r;
      const std::size_t used = decode_at(bytes, r, check);
      if (used == 0) break;
      j.records.push_back(std::move(r));
      bytes.remove_prefix(used);
    }
  } else {
    // Records as the oldest gleaners appended them, one line after the
    // other: a bad piece is skipped up to the next whole record.
    std::string_view rest = bytes;
    while (!rest.empty()) {
      JournalRecord r;
      const std::size_t used = decode_at(rest, r, crc_check(0));
      if (used > 0) {
        j.records.push_back(std::move(r));
        rest.remove_prefix(used);
        continue;
      }
      std::size_t next = rest.find('J', 1);
      if (next == std::string_view::npos) next = rest.size();
      rest.remove_prefix(next);
    }
  }
  return j;
}

}  // namespace history
