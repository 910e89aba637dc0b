// The journal of articles being stored. One record is one line,
//   J KIND HASH NUMBER OFFSET LAST BASE IDLENGTH:ID CRC
// with the hash in hexadecimal, the ID counted in bytes (it may hold any
// byte) and CRC the CRC-32 of everything before it, so a record cut by a
// crash or overwritten by garbage is recognised and dropped. It is written
// with one write() on a descriptor opened for appending, never through a
// stream buffer: what a killed process had appended is in the file whole
// (a write cut short all the same, by a full disk or a power cut, is found
// by its CRC).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "history/history.h"

namespace history {
namespace {

constexpr const char* kJournalName = "HISTORY.JNL";
constexpr std::size_t kMaxRecord = 64 * 1024;  // far above any real base path and Message-ID

std::uint32_t crc_of(std::string_view bytes) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string hex(std::uint64_t v, int digits) {
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4)
    s[static_cast<std::size_t>(i)] = "0123456789abcdef"[v & 15];
  return s;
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
std::size_t decode_at(std::string_view s, JournalRecord& r) {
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
  std::uint32_t crc = 0;
  const auto [q, ec2] = std::from_chars(s.data() + pos + 1, s.data() + pos + 9, crc, 16);
  if (ec2 != std::errc() || q != s.data() + pos + 9 || crc != crc_of(s.substr(0, pos))) return 0;
  r.kind = static_cast<Kind>(kind);
  r.last = last == 1;
  return pos + 10;
}

}  // namespace

std::string encode_record(const JournalRecord& r) {
  std::string s = "J ";
  s += std::to_string(static_cast<int>(r.kind)) + " " + hex(r.key.hash, 16) + " " +
       std::to_string(r.number) + " " + std::to_string(r.offset) + " " + (r.last ? "1" : "0") +
       " " + r.base + " " + std::to_string(r.key.id.size()) + ":" + r.key.id;
  s += " " + hex(crc_of(s), 8) + "\n";
  return s;
}

bool decode_record(std::string_view line, JournalRecord& r) {
  JournalRecord got;
  if (decode_at(line, got) != line.size()) return false;
  r = std::move(got);
  return true;
}

Journal::~Journal() {
  close();
}

void Journal::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Journal::open(const std::string& root_dir) {
  close();
  records_.clear();
  torn_bytes_ = 0;
  const std::string path = root_dir.empty() ? kJournalName : root_dir + "/" + kJournalName;
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return "cannot open " + path + ": " + std::strerror(errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const std::string err = "cannot read " + path + ": " + std::strerror(errno);
      close();
      return err;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  size_ = static_cast<std::int64_t>(bytes.size());
  // A bad piece (a record cut by a crash, garbage a full disk left before
  // it was cut off) is skipped up to the next whole record: the CRC tells
  // records from look-alikes.
  std::string_view rest(bytes);
  while (!rest.empty()) {
    JournalRecord r;
    const std::size_t used = decode_at(rest, r);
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
  return "";
}

bool Journal::append(const JournalRecord& r) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (r.base.empty() || r.base.find_first_of(" \n") != std::string::npos ||
      r.key.id.size() > kMaxRecord) {
    errno = EINVAL;
    return false;
  }
  const std::string line = encode_record(r);
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(line.size())) {
    size_ += n;
    return true;
  }
  // A short write (the disk is full): cut the piece off again, so the next
  // record does not follow garbage.
  const int e = n < 0 ? errno : ENOSPC;
  if (n > 0 && ::ftruncate(fd_, size_) != 0) size_ += n;
  errno = e;
  return false;
}

bool Journal::clear() {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  if (::ftruncate(fd_, 0) != 0) return false;
  size_ = 0;
  return true;
}

}  // namespace history
