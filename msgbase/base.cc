#include "msgbase/base.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgbase/mbf.h"

namespace msgbase {

namespace {

constexpr std::int64_t kBlock = layout::kBlock;
// The highest number whose stored form is exact: above it MBF numbers
// round, and consecutive numbers can no longer be told apart.
constexpr std::uint32_t kHighestExact = 16777216;

std::string num(std::int64_t v) {
  return std::to_string(v);
}

std::int32_t value_at(const std::uint8_t* numbers, int at) {
  const auto v = mbf_read(numbers + at);
  return v ? static_cast<std::int32_t>(*v) : 0;
}

void put_number(std::uint8_t* at, std::uint32_t value) {
  const auto bytes = mbf_bytes(value);
  std::memcpy(at, bytes.data(), 4);
}

Problem trust_problem(std::string_view path, std::string why) {
  return {Problem::Fault::kTrust, "PCBOPEN", std::string(path), 0, std::move(why)};
}

// Where the last counted message ends, when the numbers and the index can
// be trusted to say so; otherwise `why` says what is wrong.
enum class Check { kSound, kTail, kUntrusted };
Check find_end(dosio::RandomFile& msg, dosio::RandomFile& ndx, const State& s, std::int64_t& end,
               std::string& why) {
  if (s.msg_len < kBlock) {
    why = "the file is shorter than its header block";
    return Check::kUntrusted;
  }
  const char* names[] = {"highest number", "lowest number", "active count"};
  for (int i = 0; i < 3; ++i) {
    if (!mbf_read(s.numbers + 4 * i)) {
      why = std::string("its ") + names[i] + " cannot be read";
      return Check::kUntrusted;
    }
  }
  const auto high = static_cast<std::uint32_t>(s.high()), low = static_cast<std::uint32_t>(s.low());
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
    if (at + 4 > s.ndx_len || ndx.read_at(at, entry, 4) != 4) {
      why = "the index has no entry for its highest number " + num(high);
      return Check::kUntrusted;
    }
    const auto block = mbf_read(entry);
    std::uint8_t header[layout::kBlock];
    const std::int64_t start = block ? (static_cast<std::int64_t>(*block) - 1) * kBlock : 0;
    const auto number = [&] { return mbf_read(header + layout::kNumberAt); };
    if (!block || *block < 2 || start + kBlock > s.msg_len ||
        msg.read_at(start, header, sizeof header) != sizeof header || number() != high ||
        header[layout::kBlocksAt] == 0) {
      why = "the index entry of its highest number " + num(high) + " does not lead to that message";
      return Check::kUntrusted;
    }
    end = start + kBlock * header[layout::kBlocksAt];
    if (end > s.msg_len) {
      why = "its last message " + num(high) + " runs past the end of the file";
      return Check::kUntrusted;
    }
  }
  return end == s.msg_len ? Check::kSound : Check::kTail;
}

// What lies past the last counted message, left by an append that was cut
// off: a whole message that only lacks its index entry and numbers is
// completed, anything that is no whole message is removed. A whole
// message that is not the next one is never removed: such a base cannot
// be trusted. `done` says which was done.
Problem repair_tail(std::string_view path, dosio::RandomFile& msg, dosio::RandomFile& ndx, State& s,
                    std::int64_t end, std::string& done) {
  const std::string base(path);
  const std::int64_t tail = s.msg_len - end;
  const auto next = static_cast<std::uint32_t>(s.high()) + 1;
  const std::int64_t entry_at = 4 * (static_cast<std::int64_t>(next) - s.low());
  std::uint8_t header[layout::kBlock];
  const bool whole = tail >= kBlock && msg.read_at(end, header, sizeof header) == sizeof header &&
                     header[layout::kActiveMarkAt] == layout::kActiveMark &&
                     header[layout::kBlocksAt] != 0 && mbf_read(header + layout::kNumberAt) &&
                     kBlock * header[layout::kBlocksAt] <= tail;
  if (whole) {
    const std::uint32_t number = *mbf_read(header + layout::kNumberAt);
    if (number != next || kBlock * header[layout::kBlocksAt] != tail || next > kHighestExact)
      return trust_problem(path, "past its last message " + num(s.high()) +
                                     " it holds the whole message " + num(number) +
                                     ", which its numbers do not count");
    // A whole message whose entry or numbers were not written yet.
    const auto entry = mbf_bytes(static_cast<std::uint32_t>(end / kBlock + 1));
    State fixed = s;
    put_number(fixed.numbers + layout::kHighAt, next);
    put_number(fixed.numbers + layout::kActiveAt, static_cast<std::uint32_t>(s.active()) + 1);
    if (!ndx.write_at(entry_at, entry.data(), 4))
      return disk_problem("PCBUNDX", base + ".ndx", errno);
    if (!msg.write_at(0, fixed.numbers, layout::kNumbersLen))
      return disk_problem("PCBHDR", base, errno);
    fixed.ndx_len = std::max(s.ndx_len, entry_at + 4);
    s = fixed;
    done = "message " + num(next) + ", cut off before it was counted, completed";
    return {};
  }
  // An unfinished message: it goes, and so does any entry written for it.
  if (!msg.truncate(end)) return disk_problem("PCBOPEN", base, errno);
  if (entry_at >= 0 && entry_at + 4 <= s.ndx_len) {
    static const std::uint8_t kZero[4] = {};
    if (!ndx.write_at(entry_at, kZero, 4)) return disk_problem("PCBUNDX", base + ".ndx", errno);
  }
  s.msg_len = end;
  done = num(tail) + " bytes of an unfinished message removed";
  return {};
}

// Reads a base's numbers and lengths from its open files (its list of
// Message-IDs, `ids_len`, is read by the caller).
bool read_state(dosio::RandomFile& msg, dosio::RandomFile& ndx, State& s) {
  s.msg_len = msg.size();
  s.ndx_len = ndx.size();
  return s.msg_len >= 0 && s.ndx_len >= 0 &&
         (s.msg_len < layout::kNumbersLen ||
          msg.read_at(0, s.numbers, layout::kNumbersLen) == layout::kNumbersLen);
}

void note_powers(const State& s, OpenNotes& notes) {
  for (int at : {layout::kHighAt, layout::kLowAt, layout::kActiveAt}) {
    const int power = mbf_power(s.numbers + at);
    if (power > 32) notes.powers.push_back(power);
  }
}

// Opens both files of a base and checks it (see pcbopen).
Problem open_base(dosio::Platform& platform, std::string_view path, const std::string& host,
                  OpenNotes& notes, dosio::RandomFile& msg, dosio::RandomFile& ndx, State& s) {
  if (!msg.open(platform.disk(), host))
    return {Problem::Fault::kOpen, "PCBOPEN", std::string(path), errno, {}};
  s.msg_len = msg.size();
  if (s.msg_len < 0) return disk_problem("PCBOPEN", std::string(path), errno);
  // A file too short to hold the three numbers is no base of ours: refuse
  // it rather than append behind garbage.
  if (s.msg_len < layout::kNumbersLen)
    return {Problem::Fault::kOpen, "PCBOPEN", std::string(path), EINVAL,
            "file too short to be a message base"};
  const std::string index = std::string(path) + ".ndx";
  if (!ndx.open(platform.disk(), platform.host_path(index)))
    return {Problem::Fault::kOpen, "PCBOPEN", index, errno, {}};
  if (!read_state(msg, ndx, s)) return disk_problem("PCBOPEN", std::string(path), errno);
  note_powers(s, notes);
  std::int64_t end = 0;
  std::string why;
  switch (find_end(msg, ndx, s, end, why)) {
    case Check::kUntrusted:
      return trust_problem(path, why);
    case Check::kTail:
      if (Problem p = repair_tail(path, msg, ndx, s, end, notes.repaired)) return p;
      break;
    case Check::kSound:
      break;
  }
  return {};
}

}  // namespace

// ---- Draft ----

void Draft::begin(const Message& message) {
  // Put together in one block of blanks: a header is made for every article.
  char* h = data_;
  std::memset(h, ' ', layout::kBlock);       // status, reply flag, password, echo flag, reserved
  std::memset(h + layout::kNumberAt, 0, 4);  // the number, given when it is appended
  std::memset(h + layout::kRefAt, 0, 4);     // no reference
  h[layout::kBlocksAt] = '\0';               // the block count, set when the text is complete
  const auto put = [&](int at, const std::string& value, std::size_t width) {
    std::memcpy(h + at, value.data(), std::min(value.size(), width));
  };
  put(layout::kDateAt, message.date, layout::kDateLen);
  put(layout::kTimeAt, message.time, layout::kTimeLen);
  put(layout::kToAt, message.to, layout::kFieldLen);
  std::memset(h + layout::kReplyDateAt, 0, 4);
  std::memcpy(h + layout::kReplyTimeAt, "00:00", 5);
  put(layout::kFromAt, message.from, layout::kFieldLen);
  put(layout::kSubjectAt, message.subject, layout::kFieldLen);
  h[layout::kActiveMarkAt] = static_cast<char>(layout::kActiveMark);
  size_ = layout::kBlock;
}

std::size_t Draft::finish() {
  const std::size_t blocks = (text_size() + layout::kBlock - 1) / layout::kBlock;
  const std::size_t padded = layout::kBlock * (blocks + 1);
  std::memset(data_ + size_, ' ', padded - size_);
  size_ = padded;
  data_[layout::kBlocksAt] = static_cast<char>(blocks + 1);
  return size_;
}

// ---- State ----

std::int32_t State::high() const {
  return value_at(numbers, layout::kHighAt);
}
std::int32_t State::low() const {
  return value_at(numbers, layout::kLowAt);
}
std::int32_t State::active() const {
  return value_at(numbers, layout::kActiveAt);
}

void set_numbers(State& s, std::int32_t high, std::int32_t active) {
  put_number(s.numbers + layout::kHighAt, static_cast<std::uint32_t>(high));
  put_number(s.numbers + layout::kActiveAt, static_cast<std::uint32_t>(active));
}

std::string state_text(const State& s) {
  static const char kDigits[] = "0123456789abcdef";
  std::string t = std::to_string(s.msg_len) + " " + std::to_string(s.ndx_len) + " " +
                  std::to_string(s.ids_len) + " ";
  for (std::uint8_t b : s.numbers) {
    t += kDigits[b >> 4];
    t += kDigits[b & 15];
  }
  return t;
}

bool parse_state(std::string_view text, State& s) {
  const auto field = [&](std::int64_t& v) {
    const std::size_t sp = text.find(' ');
    if (sp == std::string_view::npos || sp == 0 || sp > 18) return false;
    char* end = nullptr;
    const std::string digits(text.substr(0, sp));
    v = std::strtoll(digits.c_str(), &end, 10);
    text.remove_prefix(sp + 1);
    return *end == '\0' && v >= 0;
  };
  if (!field(s.msg_len) || !field(s.ndx_len) || !field(s.ids_len) ||
      text.size() != 2 * layout::kNumbersLen)
    return false;
  for (int i = 0; i < layout::kNumbersLen; ++i) {
    unsigned v = 0;
    for (int j = 0; j < 2; ++j) {
      const char c = text[static_cast<std::size_t>(2 * i + j)];
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + static_cast<unsigned>(d);
    }
    s.numbers[i] = static_cast<std::uint8_t>(v);
  }
  return true;
}

// ---- Base ----

void Base::load(const State& s) {
  disk_ = s;
  high_ = s.high();
  low_ = s.low();
  active_ = s.active();
}

namespace {

// The length of a number written in decimal (a line of PATH.ids begins with one).
std::int64_t decimal_digits(std::int64_t n) {
  std::int64_t digits = n < 0 ? 2 : 1;
  for (n = n < 0 ? -(n / 10) : n / 10; n != 0; n /= 10) ++digits;
  return digits;
}

}  // namespace

State Base::after_write(std::size_t count) const {
  State s = disk_;
  if (count == 0) return s;
  const auto later = static_cast<std::int32_t>(staged_.size() - count);
  const std::int32_t high = high_ - later, active = active_ - later;
  std::int64_t number = high - static_cast<std::int64_t>(count);
  std::size_t ids = 0;
  for (std::size_t i = 0; i < count; ++i) {
    s.msg_len += static_cast<std::int64_t>(staged_[i].size);
    s.ids_len += decimal_digits(++number);
    ids += staged_[i].ids_size;
  }
  s.ids_len += static_cast<std::int64_t>(ids);
  put_number(s.numbers + layout::kHighAt, static_cast<std::uint32_t>(high));
  put_number(s.numbers + layout::kActiveAt, static_cast<std::uint32_t>(active));
  s.ndx_len = std::max(s.ndx_len, 4 * static_cast<std::int64_t>(high - low_ + 1));
  return s;
}

// ---- BaseTable ----

// Two files per base; room is left for the batch, the console and the rest.
// A feed of a thousand groups then keeps the busy ones open.
BaseTable::BaseTable(dosio::Platform& platform)
    : platform_(platform),
      capacity_(static_cast<std::size_t>(std::clamp((dosio::max_open_files() - 32) / 2, 1, 1000))) {
}

Base* BaseTable::find(const std::string& host) {
  const auto it = bases_.find(host);
  if (it == bases_.end()) return nullptr;
  it->second->used_ = ++clock_;
  return it->second.get();
}

Base* BaseTable::add(std::unique_ptr<Base> base, bool& full) {
  while (bases_.size() >= capacity_) {
    // The least recently used base that holds nothing staged goes.
    Base* oldest = nullptr;
    for (const auto& [name, b] : bases_)
      if (!b->has_staged() && (oldest == nullptr || b->used_ < oldest->used_)) oldest = b.get();
    if (oldest == nullptr) {
      full = true;
      return nullptr;
    }
    drop(oldest);
  }
  base->used_ = ++clock_;
  Base* raw = base.get();
  // A base of the same path goes first: its key is a view of its own path.
  if (const auto old = bases_.find(raw->host_); old != bases_.end()) drop(old->second.get());
  bases_.emplace(raw->host_, std::move(base));
  return raw;
}

void BaseTable::drop(Base* base) {
  if (base == nullptr) return;
  const auto it = bases_.find(base->host_);
  if (it == bases_.end() || it->second.get() != base) return;
  if (base->has_staged())
    staged_bases_.erase(std::find(staged_bases_.begin(), staged_bases_.end(), base));
  bases_.erase(it);
}

void BaseTable::discard() {
  bases_.clear();
  staged_bases_.clear();
  stage_.clear();
  sealed_bytes_ = 0;
}

Problem BaseTable::pcbopen(std::string_view path, const std::string& host, Base*& base,
                           OpenNotes& notes, bool& full) {
  full = false;
  // Changes others make to an open base (a message posted or deleted on
  // the board) are caught before our messages are written (prepare()), not
  // here: an article costs no system call for it.
  if (generation_ != platform_.generation()) {
    generation_ = platform_.generation();
    std::vector<Base*> closing;
    for (const auto& [name, b] : bases_)
      if (!b->has_staged()) closing.push_back(b.get());
    for (Base* b : closing) drop(b);
  }
  base = find(host);
  if (base != nullptr) return {};
  auto b = std::make_unique<Base>();
  b->path_ = path;
  b->host_ = host;
  State s;
  if (Problem p = open_base(platform_, path, host, notes, b->msg_file_, b->index_file_, s))
    return p;
  s.ids_len = b->ids_file_.size(platform_, ids_path(path));
  if (s.ids_len < 0) return disk_problem("PCBOPEN", ids_path(path), errno);
  b->load(s);
  base = add(std::move(b), full);
  return {};
}

namespace {

// A field of PATH.ids: no tab or line end inside it.
void put_ids_field(std::string& out, std::string_view field) {
  const std::size_t from = out.size();
  out += field;
  // Mostly there is none: three quick scans spare a look at every byte.
  const auto has = [&](char c) { return std::memchr(field.data(), c, field.size()) != nullptr; };
  if (field.empty() || (!has('\t') && !has('\n') && !has('\r'))) return;
  std::replace_if(
      out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
      [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
}

}  // namespace

Problem BaseTable::append(Base& b, Draft& draft, std::string_view message_id,
                          std::string_view subject) {
  const std::int64_t number = static_cast<std::int64_t>(b.high_) + 1;
  if (number > kHighestExact)
    return trust_problem(
        b.path_, "its highest number " + num(number) + " is beyond what the base can count");
  // pcbundx: the entry goes at (number - lowest) in the index.
  const std::int64_t msg_offset = number - b.low_;
  const std::int64_t block_offset = msg_offset * 4;
  if (block_offset < 0) {
    // A lowest number above the new message's: no entry can be placed.
    char text[160];
    std::snprintf(text, sizeof text,
                  "Error in PCBUNDX index file seek\nmsg_offset = %ld block_offset = %ld\n",
                  static_cast<long>(msg_offset), static_cast<long>(block_offset));
    return {Problem::Fault::kPlace, "PCBUNDX", b.path_, 0, text};
  }
  // pcbhdr: the message's number, and the numbers it makes.
  put_number(reinterpret_cast<std::uint8_t*>(draft.data_) + layout::kNumberAt,
             static_cast<std::uint32_t>(number));
  const std::size_t size = draft.finish();
  if (!b.has_staged()) staged_bases_.push_back(&b);
  std::string& ids = b.staged_ids_;
  const std::size_t ids_from = ids.size();
  ids += '\t';
  put_ids_field(ids, message_id);
  ids += '\t';
  put_ids_field(ids, subject);
  ids += '\n';
  b.staged_.push_back({stage_.size(), size, ids.size() - ids_from});
  stage_.insert(stage_.end(), draft.data_, draft.data_ + size);
  b.staged_len_ += static_cast<std::int64_t>(size);
  b.high_ = static_cast<std::int32_t>(number);
  ++b.active_;
  return {};
}

Problem BaseTable::can_append(const Base& b) const {
  const std::int64_t number = static_cast<std::int64_t>(b.high_) + 1;
  if (number > kHighestExact)
    return trust_problem(
        b.path_, "its highest number " + num(number) + " is beyond what the base can count");
  return {};
}

bool BaseTable::unstage(Base& b, int count) {
  if (count <= 0) return true;
  if (static_cast<std::size_t>(count) > b.staged_.size() - b.sealed_) return false;
  for (int i = 0; i < count; ++i) {
    const Base::Staged m = b.staged_.back();
    b.staged_.pop_back();
    b.staged_len_ -= static_cast<std::int64_t>(m.size);
    b.staged_ids_.resize(b.staged_ids_.size() - m.ids_size);
    --b.high_;
    --b.active_;
    // The last bytes staged are its own when nothing was staged after it.
    if (m.at + m.size == stage_.size()) stage_.resize(m.at);
  }
  if (b.staged_.empty())
    staged_bases_.erase(std::find(staged_bases_.begin(), staged_bases_.end(), &b));
  return true;
}

Problem BaseTable::prepare(std::vector<Base*>& changed) {
  changed.clear();
  for (Base* b : staged_bases_) {
    std::uint8_t stored[layout::kNumbersLen];
    if (b->msg_file_.read_at(0, stored, sizeof stored) == sizeof stored &&
        std::memcmp(stored, b->disk_.numbers, sizeof stored) == 0)
      continue;
    // Read afresh and checked as at open; the staged messages follow what
    // the base holds now.
    State s;
    OpenNotes notes;
    if (!read_state(b->msg_file_, b->index_file_, s))
      return disk_problem("PCBOPEN", b->path_, errno);
    s.ids_len = b->disk_.ids_len;  // the board writes no Message-IDs
    std::int64_t end = 0;
    std::string why;
    switch (find_end(b->msg_file_, b->index_file_, s, end, why)) {
      case Check::kUntrusted:
        return trust_problem(b->path_, why);
      case Check::kTail:
        if (Problem p = repair_tail(b->path_, b->msg_file_, b->index_file_, s, end, notes.repaired))
          return p;
        break;
      case Check::kSound:
        break;
    }
    b->load(s);
    for (const Base::Staged& m : b->staged_) {
      const std::int64_t number = static_cast<std::int64_t>(b->high_) + 1;
      if (number > kHighestExact || number < b->low_)
        return trust_problem(b->path_,
                             "it was changed by another program so that its staged "
                             "messages no longer fit behind it");
      put_number(reinterpret_cast<std::uint8_t*>(stage_.data() + m.at) + layout::kNumberAt,
                 static_cast<std::uint32_t>(number));
      b->high_ = static_cast<std::int32_t>(number);
      ++b->active_;
    }
    changed.push_back(b);
  }
  return {};
}

void BaseTable::seal() {
  for (Base* b : staged_bases_) {
    b->sealed_ = b->staged_.size();
    b->sealed_ids_ = b->staged_ids_.size();
  }
  sealed_bytes_ = stage_.size();
}

Problem BaseTable::write_sealed() {
  std::vector<iovec> pieces;
  std::vector<std::uint8_t> entries;
  std::string lines;
  for (Base* b : staged_bases_) {
    const std::size_t count = b->sealed_;
    if (count == 0) continue;
    const State after = b->after_write(count);
    // The messages behind the last one, with one write.
    pieces.clear();
    for (std::size_t i = 0; i < count; ++i)
      pieces.push_back({stage_.data() + b->staged_[i].at, b->staged_[i].size});
    if (!b->msg_file_.write_at(b->disk_.msg_len, pieces))
      return disk_problem("PCBHDR", b->path_, errno);
    // Their index entries: the block where each header starts, in the
    // entries of consecutive numbers.
    const std::int32_t first = b->disk_.high() + 1;
    entries.resize(4 * count);
    std::int64_t at = b->disk_.msg_len;
    for (std::size_t i = 0; i < count; ++i) {
      const auto entry = mbf_bytes(static_cast<std::uint32_t>(at / kBlock + 1));
      std::memcpy(entries.data() + 4 * i, entry.data(), 4);
      at += static_cast<std::int64_t>(b->staged_[i].size);
    }
    if (!b->index_file_.write_at(4 * static_cast<std::int64_t>(first - b->low_), entries.data(),
                                 entries.size()))
      return disk_problem("PCBUNDX", b->path_ + ".ndx", errno);
    // The numbers last of the base itself; then the list of Message-IDs.
    if (!b->msg_file_.write_at(0, after.numbers, layout::kNumbersLen))
      return disk_problem("PCBHDR", b->path_, errno);
    lines.clear();
    std::size_t from = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char digits[16];
      const auto end =
          std::to_chars(digits, digits + sizeof digits, first + static_cast<std::int32_t>(i)).ptr;
      lines.append(digits, end);
      lines.append(b->staged_ids_, from, b->staged_[i].ids_size);
      from += b->staged_[i].ids_size;
    }
    if (!b->ids_file_.append(platform_, ids_path(b->path_), lines))
      return disk_problem("PCBHDR", ids_path(b->path_), errno);
    b->staged_len_ -= after.msg_len - b->disk_.msg_len;
    b->disk_ = after;
    b->staged_.erase(b->staged_.begin(), b->staged_.begin() + static_cast<std::ptrdiff_t>(count));
    b->staged_ids_.erase(0, b->sealed_ids_);
    b->sealed_ = b->sealed_ids_ = 0;
  }
  // What was staged since the seal moves to the front.
  std::erase_if(staged_bases_, [](const Base* b) { return b->staged_.empty(); });
  for (Base* b : staged_bases_)
    for (Base::Staged& m : b->staged_) m.at -= sealed_bytes_;
  stage_.erase(stage_.begin(), stage_.begin() + static_cast<std::ptrdiff_t>(sealed_bytes_));
  sealed_bytes_ = 0;
  return {};
}

// ---- Creating and removing ----

namespace {

// The header block of a new message file: highest, lowest, active and one
// more number, all 0, then text fields of 6, 50, 50 and 6 blanks.
void new_header(std::uint8_t* block) {
  std::memset(block, ' ', layout::kBlock);
  std::memset(block, 0, 16);
}

}  // namespace

Problem newpcbmsg(dosio::Platform& platform, std::string_view path) {
  const std::string host = platform.host_path(path);
  dosio::RandomFile f;
  if (!f.create(platform.disk(), host))
    return {Problem::Fault::kCreate, "NEWPCBMSG", std::string(path), errno, {}};
  platform.note_made(host, false);
  std::uint8_t block[layout::kBlock];
  new_header(block);
  if (!f.write_at(0, block, sizeof block) || !f.close())
    return disk_problem("NEWPCBMSG", std::string(path), errno);
  return {};
}

Problem newpcbndx(dosio::Platform& platform, std::string_view path, int numblocks) {
  const std::string index = std::string(path) + ".ndx";
  const std::string host = platform.host_path(index);
  dosio::RandomFile f;
  if (!f.create(platform.disk(), host))
    return {Problem::Fault::kCreate, "NEWPCBNDX", index, errno, {}};
  platform.note_made(host, false);
  // 1,024 entries of MBF 0 a block, written 4 blocks at a time: a new
  // index (4 blocks) in one write, for every new group of a feed.
  static const std::uint8_t kZeros[4 * 4096] = {};
  std::int64_t at = 0;
  for (int left = numblocks; left > 0; left -= 4) {
    const std::size_t n = static_cast<std::size_t>(left < 4 ? left : 4) * 4096;
    if (!f.write_at(at, kZeros, n)) return disk_problem("NEWPCBNDX", index, errno);
    at += static_cast<std::int64_t>(n);
  }
  if (!f.close()) return disk_problem("NEWPCBNDX", index, errno);
  // Its list of Message-IDs, made with it, so that a base without room
  // for it is refused here (its article goes to junk) rather than when its
  // messages are written; emptied of what a base removed before left.
  const std::string ids = ids_path(path);
  const std::string ids_host = platform.host_path(ids);
  if (!f.create(platform.disk(), ids_host))
    return {Problem::Fault::kCreate, "NEWPCBNDX", ids, errno, {}};
  platform.note_made(ids_host, false);
  if (!f.close()) return disk_problem("NEWPCBNDX", ids, errno);
  return {};
}

void remove_base(BaseTable& table, std::string_view path) {
  dosio::Platform& platform = table.platform();
  if (Base* b = table.find(platform.host_path(path))) table.drop(b);
  platform.remove_file(path);
  platform.remove_file(std::string(path) + ".ndx");
  platform.remove_file(ids_path(path));
}

std::string ids_path(std::string_view path) {
  return std::string(path) + ".ids";
}

bool parse_ids_line(std::string_view line, IdsLine& out) {
  const std::size_t t1 = line.find('\t');
  if (t1 == std::string_view::npos || t1 == 0 || t1 > 10) return false;
  const std::size_t t2 = line.find('\t', t1 + 1);
  if (t2 == std::string_view::npos) return false;
  std::uint64_t n = 0;
  for (const char c : line.substr(0, t1)) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > kHighestExact) return false;
  out.number = static_cast<std::uint32_t>(n);
  out.message_id = line.substr(t1 + 1, t2 - t1 - 1);
  out.subject = line.substr(t2 + 1);
  return true;
}

bool half_made(dosio::Platform& platform, std::string_view path, std::uint64_t size_found) {
  if (size_found > static_cast<std::uint64_t>(layout::kBlock)) return false;
  dosio::Disk& disk = platform.disk();
  dosio::RandomFile ndx;
  if (ndx.open(disk, platform.host_path(std::string(path) + ".ndx"), false)) {
    // An index as newpcbndx writes it holds zeros only, however much of
    // it was written.
    const std::int64_t size = ndx.size();
    if (size < 0 || size > 4 * layout::kNewIndexEntries) return false;
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    if (ndx.read_at(0, bytes.data(), bytes.size()) != bytes.size()) return false;
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t c) { return c != 0; }))
      return false;
  }
  dosio::RandomFile msg;
  if (!msg.open(disk, platform.host_path(path), false)) return false;
  const std::int64_t size = msg.size();
  if (size == 0) return true;
  std::uint8_t block[layout::kBlock], fresh[layout::kBlock];
  if (size != layout::kBlock || msg.read_at(0, block, sizeof block) != sizeof block) return false;
  // Its header as newpcbmsg writes it, or zeros: the length of a file
  // made just before a power cut may reach the disk without its bytes.
  new_header(fresh);
  static const std::uint8_t kZeros[layout::kBlock] = {};
  return std::memcmp(block, fresh, sizeof block) == 0 ||
         std::memcmp(block, kZeros, sizeof block) == 0;
}

// ---- Cutting back ----

Problem cut_back(dosio::Platform& platform, std::string_view path, const State& mark,
                 std::span<const State> ours, bool& left) {
  left = false;
  dosio::Disk& disk = platform.disk();
  dosio::RandomFile msg, ndx;
  const std::string index = std::string(path) + ".ndx";
  if (!msg.open(disk, platform.host_path(path))) {
    if (errno == ENOENT) return {};
    return disk_problem("PCBOPEN", std::string(path), errno);
  }
  if (!ndx.open(disk, platform.host_path(index))) {
    if (errno != ENOENT) return disk_problem("PCBOPEN", index, errno);
  }
  State now;
  now.msg_len = msg.size();
  now.ndx_len = ndx.is_open() ? ndx.size() : 0;
  if (now.msg_len < 0 || now.ndx_len < 0) return disk_problem("PCBOPEN", std::string(path), errno);
  if (now.msg_len >= layout::kNumbersLen &&
      msg.read_at(0, now.numbers, layout::kNumbersLen) != layout::kNumbersLen)
    return disk_problem("PCBOPEN", std::string(path), errno);
  // Ours: the numbers as the mark has them or as one of our writes left
  // them, and no byte past our last write.
  std::int64_t longest = mark.msg_len;
  std::int32_t highest = mark.high();
  bool known = std::memcmp(now.numbers, mark.numbers, layout::kNumbersLen) == 0;
  for (const State& s : ours) {
    longest = std::max(longest, s.msg_len);
    highest = std::max(highest, s.high());
    known = known || std::memcmp(now.numbers, s.numbers, layout::kNumbersLen) == 0;
  }
  // Shorter than it was at the mark, which was durable: someone else cut it.
  if (!known || now.msg_len > longest || now.msg_len < mark.msg_len) {
    left = true;
    return {};
  }
  if (now.msg_len != mark.msg_len && !msg.truncate(mark.msg_len))
    return disk_problem("PCBOPEN", std::string(path), errno);
  if (!msg.write_at(0, mark.numbers, layout::kNumbersLen))
    return disk_problem("PCBHDR", std::string(path), errno);
  if (ndx.is_open()) {
    // The entries of the messages that go: cleared where the index held
    // them before, cut off where they made it longer.
    const std::int64_t from = 4 * (static_cast<std::int64_t>(mark.high()) + 1 - mark.low());
    const std::int64_t to =
        std::min(mark.ndx_len, 4 * (static_cast<std::int64_t>(highest) + 1 - mark.low()));
    if (from >= 0 && to > from) {
      const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(to - from));
      if (!ndx.write_at(from, zeros.data(), zeros.size()))
        return disk_problem("PCBUNDX", index, errno);
    }
    if (now.ndx_len > mark.ndx_len && !ndx.truncate(mark.ndx_len))
      return disk_problem("PCBUNDX", index, errno);
  }
  // The lines of the messages that went.
  dosio::AppendFile ids;
  const std::string ids_name = ids_path(path);
  const std::int64_t ids_len = ids.size(platform, ids_name);
  if (ids_len > mark.ids_len && !ids.truncate(platform, ids_name, mark.ids_len))
    return disk_problem("PCBHDR", ids_name, errno);
  return {};
}

}  // namespace msgbase
