#include "msgbase/base.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgbase/mbf.h"

namespace msgbase {

void MessageBuffer::overflow() {
  std::fprintf(stderr, "internal error: a message outgrew %zu bytes\n", kCapacity);
  std::abort();
}

namespace {

constexpr std::int64_t kBlock = layout::kBlock;
// The highest number whose stored form is exact: above it MBF numbers
// round, and consecutive numbers can no longer be told apart.
constexpr std::uint32_t kHighestExact = 16777216;

// "Error opening NAME = N" on standard output, the reason on standard error.
void open_error(const Console& console, std::string_view name, int err, const char* text) {
  console.alwaysf("Error opening %.*s = %d\n", static_cast<int>(name.size()), name.data(), err);
  std::fflush(stdout);
  std::fprintf(stderr, ": %s\n", text);
  std::fflush(stderr);
}

void load_numbers(Base& b) {
  b.high = static_cast<std::int32_t>(mbf_value(b.numbers + layout::kHighAt));
  b.low = static_cast<std::int32_t>(mbf_value(b.numbers + layout::kLowAt));
  b.active = static_cast<std::int32_t>(mbf_value(b.numbers + layout::kActiveAt));
}

bool fail(Failure& failure, const char* desc) {
  failure.desc = desc;
  failure.ferror_state = 16;
  failure.err = errno;
  return false;
}

// Stores `numbers` as the header block's first 12 bytes, through the mapped
// page when the base has one.
bool write_numbers(Base& b, const std::uint8_t* numbers, std::int64_t msg_len) {
  return (b.numbers_mapped && b.msg_file.write_mapped(0, numbers, layout::kNumbersLen, msg_len)) ||
         b.msg_file.write_at(0, numbers, layout::kNumbersLen);
}

std::string num(std::int64_t v) {
  return std::to_string(v);
}

// Where the last counted message ends, when the numbers and the index can
// be trusted to say so; otherwise `why` says what is wrong.
enum class Check { kSound, kTail, kUntrusted, kReadError };
Check find_end(Base& b, std::int64_t& end, std::string& why) {
  if (b.msg_len < kBlock) {
    why = "the file is shorter than its header block";
    return Check::kUntrusted;
  }
  const char* names[] = {"highest number", "lowest number", "active count"};
  for (int i = 0; i < 3; ++i) {
    if (!mbf_exact(b.numbers + 4 * i)) {
      why = std::string("its ") + names[i] + " cannot be read";
      return Check::kUntrusted;
    }
  }
  const auto high = static_cast<std::uint32_t>(b.high), low = static_cast<std::uint32_t>(b.low);
  if (high > kHighestExact) {
    why = "its highest number " + num(high) + " is beyond what the base can count";
    return Check::kUntrusted;
  }
  if (high < low) {
    why = "its highest number " + num(high) + " lies below its lowest number " + num(low);
    return Check::kUntrusted;
  }
  end = kBlock;
  if (high > 0) {
    // The index entry of the highest number must lead to that message.
    const std::int64_t at = 4 * static_cast<std::int64_t>(high - low);
    std::uint8_t entry[4];
    if (at + 4 > b.ndx_len || b.index_file.read_at(at, entry, 4) != 4) {
      why = "the index has no entry for its highest number " + num(high);
      return Check::kUntrusted;
    }
    const std::uint32_t block = mbf_value(entry);
    std::uint8_t header[layout::kBlock];
    const std::int64_t start = (static_cast<std::int64_t>(block) - 1) * kBlock;
    if (!mbf_exact(entry) || block < 2 || start + kBlock > b.msg_len ||
        b.msg_file.read_at(start, header, sizeof header) != sizeof header ||
        !mbf_exact(header + layout::kNumberAt) || mbf_value(header + layout::kNumberAt) != high ||
        header[layout::kBlocksAt] == 0) {
      why = "the index entry of its highest number " + num(high) + " does not lead to that message";
      return Check::kUntrusted;
    }
    end = start + kBlock * header[layout::kBlocksAt];
    if (end > b.msg_len) {
      why = "its last message " + num(high) + " runs past the end of the file";
      return Check::kUntrusted;
    }
  }
  return end == b.msg_len ? Check::kSound : Check::kTail;
}

// Completes or removes what lies past the last counted message: left by an
// append that was cut off. Prints one line saying which.
bool repair_tail(Base& b, std::int64_t end, const Console& console, Failure& failure) {
  const std::int64_t tail = b.msg_len - end;
  const auto next = static_cast<std::uint32_t>(b.high) + 1;
  const std::int64_t entry_at = 4 * (static_cast<std::int64_t>(next) - b.low);
  std::uint8_t header[layout::kBlock];
  if (tail >= kBlock && b.msg_file.read_at(end, header, sizeof header) == sizeof header &&
      mbf_exact(header + layout::kNumberAt) && mbf_value(header + layout::kNumberAt) == next &&
      header[layout::kActiveMarkAt] == layout::kActiveMark && header[layout::kBlocksAt] != 0 &&
      kBlock * header[layout::kBlocksAt] == tail) {
    // A whole message whose entry or numbers were not written yet.
    const auto entry = mbf_bytes(static_cast<std::uint32_t>(end / kBlock + 1));
    std::uint8_t numbers[layout::kNumbersLen];
    std::memcpy(numbers, b.numbers, sizeof numbers);
    const auto high = mbf_bytes(next);
    const auto active = mbf_bytes(static_cast<std::uint32_t>(b.active) + 1);
    std::memcpy(numbers + layout::kHighAt, high.data(), 4);
    std::memcpy(numbers + layout::kActiveAt, active.data(), 4);
    if (!b.index_file.write_at(entry_at, entry.data(), 4)) return fail(failure, "PCBUNDX");
    if (!b.msg_file.write_at(0, numbers, sizeof numbers)) return fail(failure, "PCBHDR");
    std::memcpy(b.numbers, numbers, sizeof numbers);
    load_numbers(b);
    b.ndx_len = std::max(b.ndx_len, entry_at + 4);
    console.alwaysf("Repaired %s: message %u, cut off before it was counted, completed\n",
                    b.path.c_str(), next);
    return true;
  }
  // An unfinished message: it goes, and so does any entry written for it.
  if (!b.msg_file.truncate(end)) return fail(failure, "PCBOPEN");
  if (entry_at >= 0 && entry_at + 4 <= b.ndx_len) {
    static const std::uint8_t kZero[4] = {};
    if (!b.index_file.write_at(entry_at, kZero, 4)) return fail(failure, "PCBUNDX");
  }
  b.msg_len = end;
  console.alwaysf("Repaired %s: %lld bytes of an unfinished message removed\n", b.path.c_str(),
                  static_cast<long long>(tail));
  return true;
}

// Opens the base's files, reads its numbers and checks it.
OpenResult open_base(std::string_view echo_fname, const std::string& host, const Console& console,
                     std::unique_ptr<Base>& out, std::string& why, Failure& failure) {
  auto b = std::make_unique<Base>();
  b->path = echo_fname;
  b->host = host;
  if (!b->msg_file.open(echo_fname)) {
    const int err = errno;
    open_error(console, echo_fname, err, std::strerror(err));
    return OpenResult::kOpenError;
  }
  // A file too short to hold the three numbers is no base of ours: refuse it
  // rather than append behind garbage.
  b->msg_len = b->msg_file.size();
  if (b->msg_len < 0) return fail(failure, "PCBOPEN"), OpenResult::kFatal;
  if (b->msg_len < layout::kNumbersLen) {
    open_error(console, echo_fname, EINVAL, "file too short to be a message base");
    return OpenResult::kOpenError;
  }
  std::string index_fname(echo_fname);
  index_fname += ".ndx";
  if (!b->index_file.open(index_fname)) {
    const int err = errno;
    open_error(console, index_fname, err, std::strerror(err));
    return OpenResult::kOpenError;
  }
  b->ndx_len = b->index_file.size();
  if (b->ndx_len < 0) return fail(failure, "PCBOPEN"), OpenResult::kFatal;
  if (b->msg_file.read_at(0, b->numbers, layout::kNumbersLen) != layout::kNumbersLen)
    return fail(failure, "PCBOPEN"), OpenResult::kFatal;
  load_numbers(*b);

  std::int64_t end = 0;
  switch (find_end(*b, end, why)) {
    case Check::kUntrusted:
      return OpenResult::kUntrusted;
    case Check::kReadError:
      return fail(failure, "PCBOPEN"), OpenResult::kFatal;
    case Check::kTail:
      if (!repair_tail(*b, end, console, failure)) return OpenResult::kFatal;
      break;
    case Check::kSound:
      break;
  }
  out = std::move(b);
  return OpenResult::kOpen;
}

// Puts `label` and `value`, right-aligned in at least 5 columns, at `n`
// in `out` (room for 20 more bytes); the new length.
std::size_t append_number(char* out, std::size_t n, const char* label, std::int32_t value) {
  char digits[16];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto len = static_cast<std::size_t>(end - digits);
  for (const char* p = label; *p != '\0'; ++p) out[n++] = *p;
  for (std::size_t i = len; i < 5; ++i) out[n++] = ' ';
  std::memcpy(out + n, digits, len);
  return n + len;
}

}  // namespace

bool Base::changed_by_others() {
  // Whoever appends to or deletes from a base changes its numbers (highest,
  // active): they are compared, from the mapped page when there is one, so
  // that a busy base is checked without a system call.
  std::uint8_t stored[layout::kNumbersLen];
  if (!msg_file.read_mapped(0, stored, sizeof stored) &&
      msg_file.read_at(0, stored, sizeof stored) != sizeof stored)
    return true;
  return std::memcmp(stored, numbers, sizeof stored) != 0;
}

OpenResult pcbopen(std::string_view echo_fname, BaseTable& table, const Console& console,
                   Base*& base, std::string& why, Failure& failure) {
  return pcbopen(echo_fname, dosio::host_path(echo_fname), table, console, base, why, failure);
}

OpenResult pcbopen(std::string_view echo_fname, const std::string& host, BaseTable& table,
                   const Console& console, Base*& base, std::string& why, Failure& failure) {
  base = table.find(host);
  if (base != nullptr && base->changed_by_others()) {
    // Read afresh, and checked again, like a base opened for the first time.
    table.drop(base);
    base = nullptr;
  }
  if (base == nullptr) {
    std::unique_ptr<Base> opened;
    const OpenResult r = open_base(echo_fname, host, console, opened, why, failure);
    if (r != OpenResult::kOpen) return r;
    base = table.add(std::move(opened));
  }
  // "%-40s High: %5ld Low: %5ld Active: %5ld", put together by hand: it is
  // printed for every article.
  if (!console.quiet()) {
    char stats[256];
    std::size_t n = std::min(echo_fname.size(), sizeof stats - 64);
    std::memcpy(stats, echo_fname.data(), n);
    while (n < 40) stats[n++] = ' ';
    n = append_number(stats, n, " High: ", base->high);
    n = append_number(stats, n, " Low: ", base->low);
    n = append_number(stats, n, " Active: ", base->active);
    stats[n++] = '\n';
    console.progress(std::string_view(stats, n));
  }
  return OpenResult::kOpen;
}

namespace {

// Puts `value` into the field of `width` bytes at `field`, cut to it; the
// rest of the field keeps its blanks.
void put_field(char* field, const std::string& value, std::size_t width) {
  std::memcpy(field, value.data(), value.size() < width ? value.size() : width);
}

}  // namespace

Append pcbhdr(const Base& base, const Message& message, MessageBuffer& buffer) {
  Append a;
  a.m_start_byte = base.msg_len;  // the end of the file
  a.m_high = base.high + 1;
  a.m_num = a.m_high;
  a.m_num_active = base.active + 1;

  // Put together in one block of blanks and copied once: a header is made
  // for every article.
  char h[layout::kBlock];
  std::memset(h, ' ', sizeof h);  // m_status, m_reply_flag, m_pass, m_echo, reserved
  const auto number = mbf_bytes(static_cast<std::uint32_t>(a.m_num));
  std::memcpy(h + layout::kNumberAt, number.data(), 4);
  std::memset(h + layout::kRefAt, 0, 4);  // m_ref
  h[layout::kBlocksAt] = '\0';            // m_numblocks, set when the text is complete
  put_field(h + layout::kDateAt, message.date, layout::kDateLen);
  put_field(h + layout::kTimeAt, message.time, layout::kTimeLen);
  put_field(h + layout::kToAt, message.to, layout::kFieldLen);
  std::memset(h + layout::kReplyDateAt, 0, 4);        // m_dt_reply
  std::memcpy(h + layout::kReplyTimeAt, "00:00", 5);  // m_tm_reply
  put_field(h + layout::kFromAt, message.from, layout::kFieldLen);
  put_field(h + layout::kSubjectAt, message.subject, layout::kFieldLen);
  h[layout::kActiveMarkAt] = static_cast<char>(layout::kActiveMark);
  buffer.clear();
  buffer.append(h, sizeof h);
  return a;
}

bool pcbundx(const Base& base, Append& a, Failure& failure) {
  const std::int32_t msg_offset = a.m_high - base.low;
  a.block_offset = static_cast<std::int64_t>(msg_offset) * 4;
  if (a.block_offset < 0) {
    // A lowest number above the new message's: no entry can be placed.
    char text[160];
    std::snprintf(text, sizeof text,
                  "Error in PCBUNDX index file seek\nmsg_offset = %ld block_offset = %ld\n",
                  static_cast<long>(msg_offset), static_cast<long>(a.block_offset));
    failure.lines = text;
    return false;
  }
  const auto blockpos = static_cast<std::uint32_t>(a.m_start_byte / kBlock + 1);
  const auto entry = mbf_bytes(blockpos);
  std::memcpy(a.index_entry, entry.data(), 4);
  return true;
}

Mark mark(const Base& base) {
  Mark m;
  m.msg_len = base.msg_len;
  m.ndx_len = base.ndx_len;
  std::memcpy(m.numbers, base.numbers, sizeof m.numbers);
  m.high = base.high;
  return m;
}

bool cut_back(Base& b, const Mark& m, bool check_others) {
  dosio::FileStat now;
  if (check_others && (!b.msg_file.stat(now) || now.size != b.msg_len || b.msg_len < m.msg_len))
    return false;
  bool ok = b.msg_file.truncate(m.msg_len);
  // The entries of the messages that go: cleared where the index held them
  // before, cut off where they made it longer.
  static const std::uint8_t kZero[4] = {};
  for (std::int64_t n = static_cast<std::int64_t>(m.high) + 1; n <= b.high; ++n) {
    const std::int64_t at = 4 * (n - b.low);
    if (at >= 0 && at + 4 <= m.ndx_len) ok = b.index_file.write_at(at, kZero, 4) && ok;
  }
  if (b.ndx_len > m.ndx_len) ok = b.index_file.truncate(m.ndx_len) && ok;
  ok = b.msg_file.write_at(0, m.numbers, sizeof m.numbers) && ok;
  std::memcpy(b.numbers, m.numbers, sizeof m.numbers);
  load_numbers(b);
  b.msg_len = m.msg_len;
  b.ndx_len = m.ndx_len;
  return ok;
}

bool pcbdone(Base& b, BaseTable& table, Append& a, MessageBuffer& buffer, std::uint8_t m_numblocks,
             Failure& failure) {
  buffer[layout::kBlocksAt] = static_cast<char>(m_numblocks);

  // The header block's new numbers; the lowest number's bytes stay as stored.
  std::uint8_t numbers[layout::kNumbersLen];
  std::memcpy(numbers, b.numbers, sizeof numbers);
  const auto high = mbf_bytes(static_cast<std::uint32_t>(a.m_high));
  const auto active = mbf_bytes(static_cast<std::uint32_t>(a.m_num_active));
  std::memcpy(numbers + layout::kHighAt, high.data(), 4);
  std::memcpy(numbers + layout::kActiveAt, active.data(), 4);

  // Three updates: the message behind the last one, its index entry, the
  // numbers. A busy base makes the last two in its mapped pages (an entry
  // that makes the index longer is always written); the others write them.
  // Should a write fail, the base is cut back to what it held before.
  const Mark before = mark(b);
  const std::int64_t msg_len = a.m_start_byte + static_cast<std::int64_t>(buffer.size());
  table.may_map_numbers(b);
  const bool index_mapped = table.may_map_index(b);
  const char* failed = nullptr;
  if (!b.msg_file.write_at(a.m_start_byte, buffer.data(), buffer.size())) {
    failed = "PCBHDR";
  } else if (!(index_mapped &&
               b.index_file.write_mapped(a.block_offset, a.index_entry, 4, b.ndx_len)) &&
             !b.index_file.write_at(a.block_offset, a.index_entry, 4)) {
    failed = "PCBUNDX";
  } else if (!write_numbers(b, numbers, msg_len)) {
    failed = "PCBHDR";
  }
  if (failed != nullptr) {
    fail(failure, failed);
    const int err = errno;
    // What may have been written of this message: the file grown, an entry.
    b.msg_len = std::max(msg_len, b.msg_len);
    b.high = a.m_high;
    if (a.block_offset + 4 > b.ndx_len) b.ndx_len = a.block_offset + 4;
    cut_back(b, before, false);
    table.drop(&b);  // read afresh next time
    errno = err;
    return false;
  }

  b.msg_len = msg_len;
  if (a.block_offset + 4 > b.ndx_len) b.ndx_len = a.block_offset + 4;
  std::memcpy(b.numbers, numbers, sizeof numbers);
  // What the next article reads back from the stored bytes.
  load_numbers(b);
  ++b.appends;
  return true;
}

void remove_base(std::string_view echo_fname, BaseTable& table) {
  if (Base* b = table.find(dosio::host_path(echo_fname))) table.drop(b);
  dosio::remove_file(echo_fname);
  dosio::remove_file(std::string(echo_fname) + ".ndx");
}

// ---- BaseTable ----

namespace {

// A mapped page counts as resident memory, so the pages go where they spare
// the most system calls. The page of the header block spares two per append
// (the check before it, the numbers): a base earns it after a few messages,
// so the busy groups of a feed get it, not every group seen once. The
// current index page spares one (the entry): only the busiest bases get it.
// At most 480 + 160 pages, 2.5 MB; a feed of 200,000 articles over 1,000
// groups then makes about 0.05 system calls more per article than with two
// pages for each of 384 bases, in 0.5 MB less.
constexpr std::size_t kNumbersPagesMax = 480;
constexpr std::uint32_t kNumbersPageAfter = 4;
constexpr std::size_t kIndexPagesMax = 160;
constexpr std::uint32_t kIndexPageAfter = 16;

}  // namespace

// Two files per base; room is left for the batch, the console and the rest.
// A feed of a thousand groups then keeps the busy ones open.
BaseTable::BaseTable()
    : capacity_(static_cast<std::size_t>(std::clamp((dosio::max_open_files() - 32) / 2, 1, 1000))) {
}

Base* BaseTable::find(const std::string& host) {
  const auto it = bases_.find(host);
  if (it == bases_.end()) return nullptr;
  it->second->used = ++clock_;
  return it->second.get();
}

Base* BaseTable::add(std::unique_ptr<Base> base) {
  while (bases_.size() >= capacity_) {
    auto oldest = bases_.begin();
    for (auto it = bases_.begin(); it != bases_.end(); ++it)
      if (it->second->used < oldest->second->used) oldest = it;
    drop(oldest->second.get());
  }
  base->used = ++clock_;
  Base* raw = base.get();
  // A base of the same path goes first: its key is a view of its own path.
  if (const auto old = bases_.find(raw->host); old != bases_.end()) drop(old->second.get());
  bases_.emplace(raw->host, std::move(base));
  return raw;
}

bool BaseTable::may_map_numbers(Base& base) {
  if (!base.numbers_mapped && base.appends + 1 >= kNumbersPageAfter &&
      numbers_mapped_ < kNumbersPagesMax) {
    base.numbers_mapped = true;
    ++numbers_mapped_;
  }
  return base.numbers_mapped;
}

bool BaseTable::may_map_index(Base& base) {
  if (!base.index_mapped && base.appends + 1 >= kIndexPageAfter && index_mapped_ < kIndexPagesMax) {
    base.index_mapped = true;
    ++index_mapped_;
  }
  return base.index_mapped;
}

void BaseTable::drop(Base* base) {
  if (base == nullptr) return;
  const auto it = bases_.find(base->host);
  if (it == bases_.end() || it->second.get() != base) return;
  if (base->numbers_mapped) --numbers_mapped_;
  if (base->index_mapped) --index_mapped_;
  bases_.erase(it);
}

void BaseTable::clear() {
  bases_.clear();
  numbers_mapped_ = index_mapped_ = 0;
}

}  // namespace msgbase
