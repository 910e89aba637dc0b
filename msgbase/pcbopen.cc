#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"

namespace {

// "Error opening NAME = N" on standard output, the reason on standard error.
void open_error(const std::string& name, int err, const char* text) {
  std::printf("Error opening %s = %d\n", name.c_str(), err);
  std::fflush(stdout);
  std::fprintf(stderr, ": %s\n", text);
  std::fflush(stderr);
}

// A stored number that reads without a message: zero, or an exponent of a
// whole number that fits 32 bits.
bool clean(const std::uint8_t* b) {
  return (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) || (b[3] >= 129 && b[3] <= 160);
}

// Opens the base's files and reads its numbers; nullptr after the error report.
OpenBase* open_base(const std::string& host) {
  OpenBase b;
  b.host = host;
  if (!b.msg_file.open(echo_fname)) {
    const int err = errno;
    open_error(echo_fname, err, std::strerror(err));
    return nullptr;
  }
  // A file too short to hold the three numbers is no base of ours: refuse it
  // rather than append behind garbage.
  b.msg_len = b.msg_file.size();
  if (b.msg_len < 0) pcbfatal("PCBOPEN", 16);
  if (b.msg_len < 12) {
    open_error(echo_fname, EINVAL, "file too short to be a message base");
    return nullptr;
  }
  if (!b.index_file.open(index_fname)) {
    const int err = errno;
    open_error(index_fname, err, std::strerror(err));
    return nullptr;
  }
  b.ndx_len = b.index_file.size();
  if (b.ndx_len < 0) pcbfatal("PCBOPEN", 16);
  // The three numbers: highest, lowest and active message (the file is long
  // enough for all three).
  if (b.msg_file.read_at(0, b.numbers, 12) != 12) pcbfatal("PCBOPEN", 16);
  std::uint32_t v = 0;
  bstodec(b.numbers[0], b.numbers[1], b.numbers[2], b.numbers[3], v);
  b.high = static_cast<std::int32_t>(v);
  bstodec(b.numbers[4], b.numbers[5], b.numbers[6], b.numbers[7], v);
  b.low = static_cast<std::int32_t>(v);
  bstodec(b.numbers[8], b.numbers[9], b.numbers[10], b.numbers[11], v);
  b.active = static_cast<std::int32_t>(v);
  // Numbers that gave a message are read afresh for every article, so the
  // message shows every time as it always did.
  b.keep = clean(b.numbers) && clean(b.numbers + 4) && clean(b.numbers + 8);
  return base_add(std::move(b));
}

// Appends `label` and `value` right-aligned in at least 5 columns.
void append_number(std::string& out, const char* label, std::int32_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto len = static_cast<std::size_t>(end - digits);
  out += label;
  if (len < 5) out.append(5 - len, ' ');
  out.append(digits, len);
}

}  // namespace

int pcbopen() {
  index_fname = echo_fname;
  index_fname += ".ndx";
  OpenBase* b = base_lookup(echo_fname);
  if (b == nullptr) b = open_base(dosio::host_path(echo_fname));
  if (b == nullptr) return 1;
  msg_base = b;
  m_high = b->high;
  m_low = b->low;
  m_num_active = b->active;
  // "%-40s High: %5ld Low: %5ld Active: %5ld", put together by hand: it is
  // printed for every article.
  static std::string stats;
  stats = echo_fname;
  if (stats.size() < 40) stats.append(40 - stats.size(), ' ');
  append_number(stats, " High: ", m_high);
  append_number(stats, " Low: ", m_low);
  append_number(stats, " Active: ", m_num_active);
  stats += '\n';
  std::fwrite(stats.data(), 1, stats.size(), stdout);
  return 0;
}
