/*
 * Holds a message file against its own header block and its index, and gathers what disagrees as
 * problem lines instead of stopping at the first. check_base opens both files, then walks the
 * items the reader hands out, checking number, mark, block count and index entry as it goes. The
 * walk also builds totals and the first and last message number, which are compared with the file
 * length and the header block once it ends. Spare index entries come last, because they can only
 * be told apart after an unbroken run of numbers. A message file that does not open ends the
 * check; an unusable index only drops the index comparisons.
 */
#include "msgbase/check.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "msgbase/mbf.h"
#include "msgbase/reader.h"

namespace msgbase {

void Problems::add(const std::string& what) {
  ++count_;
  if (kept_.size() < kKept) kept_.push_back(name_ + ": " + what);
}

std::vector<std::string> Problems::lines() const {
  std::vector<std::string> out = kept_;
  // count_ and kept_ grow together until the cap, so a difference means dropped lines: after 53
  // problems, 50 are kept and the extra line says 3 more. It goes into the copy, so calling this
  // again does not add it twice.
  if (count_ > kept_.size())
    out.push_back(name_ + ": ... and " + std::to_string(count_ - kept_.size()) + " more problems");
  return out;
}

namespace {

std::string num(std::uint64_t v) {
  return std::to_string(v);
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return num(n) + " " + (n == 1 ? one : many);
}

// What an index entry holds, for a problem line.
std::string entry_text(const std::uint8_t* e) {
  const auto v = mbf_read(e);
  // Bytes that dectobs would not write for a whole number have no value to print, so they are
  // shown raw.
  if (!v) return "bytes " + hex_bytes(e, 4) + " (no stored number)";
  if (*v == 0) return "0 (never written)";
  return "block " + num(*v);
}

// Compares stored forms, not values, because large numbers lose low bits when stored: block
// 16777217 is written with the bytes of 16777216 and must still match. The cast cuts a value past
// 32 bits, so the range test has to reject it whatever the bytes say.
bool same_number(const std::uint8_t* stored, std::uint64_t value) {
  std::uint8_t b1, b2, b3, b4, want[5];
  dectobs(b1, b2, b3, b4, static_cast<std::uint32_t>(value), want);
  return value <= UINT32_MAX && std::memcmp(stored, want, 4) == 0;
}

// Opens the index when there is one to open; otherwise says why not.
bool open_index(dosio::Platform& platform, const std::string& ndx_path, IndexReader& index,
                Problems& problems) {
  switch (path_kind(platform, ndx_path)) {
    case PathKind::kMissing:
      problems.add("index " + ndx_path + " missing");
      return false;
    case PathKind::kDirectory:
      problems.add("index " + ndx_path + " is a directory");
      return false;
    case PathKind::kOther:
      problems.add("index " + ndx_path + " is not an ordinary file");
      return false;
    case PathKind::kFile:
      break;
  }
  if (!index.open(platform, ndx_path)) {
    problems.add("index " + ndx_path + " cannot be read: " + std::strerror(errno));
    return false;
  }
  // A ragged length is reported but the index still counts as open, so its entries are checked all
  // the same.
  if (index.length() % 4 != 0)
    problems.add("index length " + num(index.length()) + " is not a multiple of 4");
  return true;
}

}  // namespace

BaseResult check_base(dosio::Platform& platform, const std::string& msg_path,
                      const std::string& ndx_path, const std::string& name) {
  BaseResult result(name);
  Problems& p = result.problems;
  Reader reader;
  if (!reader.open(platform, msg_path)) {
    p.add(reader.error());
    return result;
  }
  IndexReader index;
  const bool have_index = open_index(platform, ndx_path, index, p);
  const HeaderBlock& hb = reader.header();
  // Low is the message number of index entry 0. It is read without a test, here as with the other
  // header numbers, so this must stay behind the successful open.
  const std::uint32_t low = *hb.low;

  if (reader.length() % layout::kBlock != 0)
    p.add("file length " + num(reader.length()) + " is not a multiple of 128 (" +
          num(reader.length() % layout::kBlock) + " bytes past the last whole block)");

  std::uint64_t block_sum = 0;
  std::optional<std::uint32_t> first, prev;
  bool in_sequence = true;
  std::uint64_t no_entry = 0;  // messages past the end of the index
  std::uint32_t no_entry_first = 0, no_entry_last = 0;

  Item it;
  while (reader.next(it)) {
    const std::string block = "block " + num(it.block);
    // Leftover bytes are not a message: they change neither the totals nor in_sequence.
    if (it.kind == Item::kPartial) {
      p.add(block + ": " + plural(it.partial_bytes, "byte", "bytes") +
            " left at the end, too few for a message header");
      continue;
    }
    if (it.kind == Item::kNoHeader) {
      p.add(block + ": no message header (active mark " + num(it.mark()) + "); " +
            (it.next_block > reader.whole_blocks() ? std::string("the rest of the file skipped")
                                                   : "skipped to block " + num(it.next_block)));
      // The skipped blocks may have held messages, so index entries outside the known range can no
      // longer be called stray.
      in_sequence = false;
      continue;
    }
    ++result.messages;
    block_sum += it.block_count();
    const auto n = it.number();
    const std::string label = n ? "message " + num(*n) + " (" + block + ")" : block;
    if (!n)
      p.add(label + ": message number (bytes " + hex_bytes(it.raw + layout::kNumberAt, 4) +
            ") is not a stored number");
    if (it.mark() != layout::kActiveMark)
      p.add(label + ": active mark " + num(it.mark()) + ", not 225");
    if (it.block_count() == 0) {
      p.add(label + ": block count 0");
    } else if (it.count_unusable) {
      // The count includes the header's own block, hence the minus 1: a message at block 10 with
      // count 3 ends at block 12.
      p.add(label + ": block count " + num(it.block_count()) +
            " runs past the end of the file (it would end at block " +
            num(it.block + it.block_count() - 1) + ", the file has " +
            plural(reader.whole_blocks(), "whole block", "whole blocks") + ")");
    }
    if (!n) {
      in_sequence = false;
      // A message with an unreadable number still uses up one number. After message 7 and one
      // unreadable, prev is 8 and 9 is expected next, so one bad header does not also make its
      // successor look wrong.
      if (prev) ++*prev;
      continue;
    }
    if (!prev) {
      if (*n < low) p.add(label + ": number below the lowest number " + num(low));
      first = n;
    } else if (*n != *prev + 1) {
      p.add(label + ": number out of sequence, expected " + num(*prev + 1ull));
      in_sequence = false;
    }
    prev = n;
    // A number below low has no entry, and the unsigned subtraction below would wrap to a huge
    // position.
    if (!have_index || *n < low) continue;
    std::uint8_t e[4];
    if (!index.entry(*n - low, e)) {
      // Messages past the end of the index are gathered into one line after the walk, so a short
      // index does not use up the kept lines.
      if (no_entry++ == 0) no_entry_first = *n;
      no_entry_last = *n;
    } else if (!same_number(e, static_cast<std::uint64_t>(it.block))) {
      p.add(label + ": index entry holds " + entry_text(e) + ", expected block " + num(it.block));
    }
  }
  if (!reader.error().empty()) p.add(reader.error());

  if (no_entry > 0) {
    p.add("index too short (" + plural(index.length() / 4, "entry", "entries") +
          "): no entry for " +
          (no_entry == 1 ? "message " + num(no_entry_first)
                         : "messages " + num(no_entry_first) + " to " + num(no_entry_last)));
  }
  // The 1 is the header block. Two messages of 2 and 3 blocks need 128 x (1 + 5) = 768 bytes. The
  // sum takes the counts as stored, even those that run past the end.
  const std::uint64_t want_length = layout::kBlock * (1 + block_sum);
  if (static_cast<std::uint64_t>(reader.length()) != want_length)
    p.add("file length " + num(reader.length()) + ", but the block counts add up to 128 x (1 + " +
          num(block_sum) + ") = " + num(want_length));
  if (*hb.active != result.messages)
    p.add("header block: active count " + num(*hb.active) + ", but the file holds " +
          plural(result.messages, "message", "messages"));
  // prev also moved on for unreadable numbers, so it stands for the last message even when that
  // one's own number is damaged.
  if (prev && *hb.high != *prev)
    p.add("header block: highest number " + num(*hb.high) + ", but the last message is " +
          num(*prev));
  // Without messages there is no last number to compare, so the highest number is only held to be
  // no greater than the lowest.
  if (!prev && result.messages == 0 && *hb.high > low)
    p.add("header block: highest number " + num(*hb.high) + ", but the file holds no messages");

  // Entries that belong to no message must still be zero: a stale one points
  // a reader at a header that is not there.
  if (have_index && in_sequence) {
    std::uint64_t stray = 0;
    std::string first_stray;
    std::uint8_t e[4];
    for (std::uint64_t k = 0; index.entry(k, e); ++k) {
      const std::uint64_t n = low + k;
      // Entry k belongs to message low + k. With low 1 and messages 1 to 40, entries 0 to 39 are
      // in use and were checked in the walk; the scan looks at those from 40 on.
      if (first && prev && n >= *first && n <= *prev) continue;
      if (std::memcmp(e, "\0\0\0\0", 4) == 0) continue;
      // Only the first stray entry is described; the rest are counted and added to its line.
      if (stray++ == 0)
        first_stray = "index entry of message " + num(n) + " holds " + entry_text(e) +
                      ", but there is no such message";
    }
    if (stray == 1) p.add(first_stray);
    if (stray > 1)
      p.add(first_stray + " (and " + plural(stray - 1, "more such entry", "more such entries") +
            ")");
  }
  return result;
}

bool looks_like_base(dosio::Platform& platform, const std::string& path) {
  Reader reader;
  if (!reader.open(platform, path)) return false;
  // The four numbers take bytes 0 to 15, so the blanks must run from byte 16 to 127.
  const std::uint8_t* raw = reader.header().raw;
  // The text fields after the four numbers.
  for (int i = layout::kFourthAt + 4; i < layout::kBlock; ++i)
    if (raw[i] != ' ') return false;
  return true;
}

}  // namespace msgbase
