/*
 * Reads a message base block by block and keeps going past damage. Reader::open() must succeed
 * first, as it loads the header numbers by which next() recognises the first message. next() walks
 * from header to header by block count and falls back on resync() when a count or header is no
 * use; message_at() goes straight to one offset and leaves the walk where it was. Both fill an
 * Item, whose block range text() turns into bytes. read_block() serves them from one read-ahead
 * buffer, while text() reads the file directly. IndexReader keeps a window of its own.
 */
#include "msgbase/reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace msgbase {

std::string hex_bytes(const std::uint8_t* bytes, int n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 15];
  }
  return out;
}

bool is_index_name(std::string_view path) {
  // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
  // name.
  const std::string_view name = path.substr(path.rfind('/') + 1);
  return name.size() > 4 && dosio::same_name(name.substr(name.size() - 4), ".ndx");
}

PathKind path_kind(dosio::Platform& platform, const std::string& path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Not a search: a name with '*' or '?' in it (a newsgroup may have one) is
  // taken as it stands.
  dosio::FindEntry entry;
  if (!platform.stat_entry(p, entry)) return PathKind::kMissing;
  if (entry.attrib & dosio::kDirectory) return PathKind::kDirectory;
  if (entry.attrib & dosio::kSystem) return PathKind::kOther;
  return PathKind::kFile;
}

bool Reader::open(dosio::Platform& platform, const std::string& path) {
  ahead_len_ = 0;
  // The kind is settled before the open, because opening a fifo for reading can wait for a writer
  // without end.
  switch (path_kind(platform, path)) {
    case PathKind::kMissing:
      error_ = "no such file";
      return false;
    case PathKind::kDirectory:
      error_ = "is a directory, not a message base";
      return false;
    case PathKind::kOther:
      error_ = "not an ordinary file";
      return false;
    case PathKind::kFile:
      break;
  }
  // An index is a row of stored numbers too: read as a base it would list nonsense.
  if (is_index_name(path)) {
    error_ =
        "an index file, not a message base (the base is " + path.substr(0, path.size() - 4) + ")";
    return false;
  }
  if (!file_.open(platform.disk(), platform.host_path(path), false)) {
    error_ = std::string("cannot be opened: ") + std::strerror(errno);
    return false;
  }
  if ((length_ = file_.size()) < 0) {
    error_ = std::string("cannot be read: ") + std::strerror(errno);
    return false;
  }
  if (length_ == 0) {
    error_ = "empty file, not a message base";
    return false;
  }
  if (length_ < layout::kBlock) {
    error_ = std::to_string(length_) +
             " bytes, shorter than the 128-byte header block: not a message base";
    return false;
  }
  std::uint8_t block[layout::kBlock];
  if (!read_block(1, block)) {
    error_ = "cannot read the header block";
    return false;
  }
  std::memcpy(header_.raw, block, sizeof block);
  // Each row refers to a field of header_, so the loop below fills the header itself. After a
  // successful open() all four hold a value, which is why next() may dereference header_.low
  // unchecked.
  const struct {
    const char* name;
    int at;
    std::optional<std::uint32_t>& value;
  } numbers[] = {
      {"highest number", layout::kHighAt, header_.high},
      {"lowest number", layout::kLowAt, header_.low},
      {"active count", layout::kActiveAt, header_.active},
      {"fourth number", layout::kFourthAt, header_.fourth},
  };
  for (const auto& n : numbers) {
    n.value = mbf_read(block + n.at);
    if (!n.value) {
      error_ = std::string("header block: ") + n.name + " (bytes " + hex_bytes(block + n.at, 4) +
               ") is not a stored number: not a message base";
      return false;
    }
  }
  pos_ = 2;
  return true;
}

bool Reader::read_block(std::int64_t block, std::uint8_t* buf) {
  const std::int64_t at = (block - 1) * layout::kBlock;
  // A miss refills the buffer from this block on, so a forward walk goes to the disk about once in
  // 512 blocks (65536 / 128).
  if (at < ahead_at_ || at + layout::kBlock > ahead_at_ + ahead_len_) {
    if (!ahead_) ahead_ = std::make_unique_for_overwrite<std::uint8_t[]>(kAhead);
    ahead_at_ = at;
    ahead_len_ = static_cast<std::int64_t>(file_.read_at(at, ahead_.get(), kAhead));
    // Near the end of the file a short read is normal, and one whole block is enough. On failure
    // the length drops to 0, so that no later call takes leftover bytes for file contents.
    if (ahead_len_ < layout::kBlock) {
      ahead_len_ = 0;
      return false;
    }
  }
  std::memcpy(buf, ahead_.get() + (at - ahead_at_), layout::kBlock);
  return true;
}

namespace {

// Stricter than the test in next(), because a search runs through message text: the mark, a
// non-zero block count and a number above the last one must all agree. Gaps in the numbers are
// allowed, since headers may be lost in the damaged stretch.
bool looks_like_header(const std::uint8_t* raw, std::optional<std::uint32_t> after) {
  if (raw[layout::kActiveMarkAt] != layout::kActiveMark || raw[layout::kBlocksAt] == 0)
    return false;
  const auto n = mbf_read(raw + layout::kNumberAt);
  return n && *n > 0 && (!after || *n > *after);
}

}  // namespace

// Gives -1 when no block fits or one cannot be read; next() then ends the walk.
std::int64_t Reader::resync(std::int64_t from) {
  std::uint8_t raw[layout::kBlock];
  for (std::int64_t b = from; b <= whole_blocks(); ++b) {
    if (!read_block(b, raw)) break;
    if (looks_like_header(raw, last_number_)) return b;
  }
  return -1;
}

bool Reader::next(Item& item) {
  item = Item{};
  if (pos_ < 0) return false;
  if (pos_ > whole_blocks()) {
    // 1000 bytes hold 7 whole blocks, so with the walk at block 8 there are 1000 - 7 * 128 = 104
    // bytes left.
    const std::int64_t left = length_ - (pos_ - 1) * layout::kBlock;
    item.block = pos_;
    pos_ = -1;
    if (left <= 0) return false;
    item.kind = Item::kPartial;
    item.partial_bytes = left;
    item.next_block = item.block;
    return true;
  }
  item.block = pos_;
  if (!read_block(pos_, item.raw)) {
    error_ = "read error at block " + std::to_string(pos_);
    pos_ = -1;
    return false;
  }
  const auto num = item.number();
  std::optional<std::uint32_t> expected;
  if (last_number_) expected = *last_number_ + 1;
  // A damaged active mark alone does not make the block text: the number
  // the walk expects there still marks it as a header. Numbers start at 1,
  // so a block of zeros (a file grown but never written) is no header.
  const bool header =
      item.mark() == layout::kActiveMark ||
      (num && *num > 0 &&
       (expected ? *num == *expected : (*num == *header_.low || *num == *header_.low + 1)));
  std::int64_t next = -1;
  if (!header) {
    item.kind = Item::kNoHeader;
    next = resync(pos_ + 1);
  } else {
    // An unreadable number still counts as one message, which keeps the expected number in step:
    // after message 1 and a header with a damaged number, 3 is expected.
    if (num)
      last_number_ = num;
    else if (last_number_)
      ++*last_number_;
    const int count = item.block_count();
    // The last block of the message is pos_ - 1 + count: from block 8 a count of 2 ends at block
    // 9, which fits a file of 1152 bytes (9 blocks) but not one of 1100 (8 whole blocks).
    if (count >= 1 && pos_ - 1 + count <= whole_blocks()) {
      next = pos_ + count;
    } else {
      item.count_unusable = true;
      next = resync(pos_ + 1);
    }
  }
  if (next < 0) {
    // Nothing more to find: the rest of the file belongs to this step.
    item.next_block = whole_blocks() + 1;
    pos_ = -1;
  } else {
    item.next_block = next;
    pos_ = next;
  }
  return true;
}

bool Reader::message_at(std::int64_t offset, Item& item) {
  item = Item{};
  if (offset < layout::kBlock || offset % layout::kBlock != 0) return false;
  item.block = offset / layout::kBlock + 1;
  if (item.block > whole_blocks() || !read_block(item.block, item.raw)) return false;
  const int count = item.block_count();
  // Unlike next(), this makes no search for the following header; a count of 0 just steps over the
  // header block.
  item.next_block = item.block + (count > 0 ? count : 1);
  item.count_unusable = count < 1 || item.block - 1 + count > whole_blocks();
  return true;
}

bool Reader::text(const Item& message, const std::function<void(std::string_view)>& out) {
  const std::int64_t begin = message.block * layout::kBlock;  // the byte after the header
  // A message whose count could not be trusted and after which no header
  // was found owns the rest of the file, a cut-off last block included.
  const std::int64_t end = message.count_unusable && message.next_block > whole_blocks()
                               ? length_
                               : (message.next_block - 1) * layout::kBlock;
  std::int64_t blanks = 0;  // held back until a later byte shows they are not padding
  static constexpr std::string_view kBlanks = "                                ";
  const auto put_blanks = [&] {
    for (; blanks > 0; blanks -= std::min<std::int64_t>(blanks, kBlanks.size()))
      out(kBlanks.substr(0,
                         static_cast<std::size_t>(std::min<std::int64_t>(blanks, kBlanks.size()))));
  };
  char buf[layout::kBlock * 32];
  for (std::int64_t at = begin; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(sizeof buf, end - at));
    const std::size_t got = file_.read_at(at, buf, want);
    for (std::size_t i = 0; i < got;) {
      if (buf[i] == ' ') {
        ++blanks;
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < got && buf[j] != ' ') ++j;
      // Only a non-blank byte releases the held blanks, so a run that spans two reads is kept and
      // the run at the very end is never handed out.
      put_blanks();
      out(std::string_view(buf + i, j - i));
      i = j;
    }
    if (got < want) return false;
    at += static_cast<std::int64_t>(got);
  }
  return !message.count_unusable;
}

bool IndexReader::open(dosio::Platform& platform, const std::string& path) {
  win_start_ = -1;
  win_len_ = 0;
  if (path_kind(platform, path) != PathKind::kFile ||
      !file_.open(platform.disk(), platform.host_path(path), false))
    return false;
  length_ = file_.size();
  return length_ >= 0;
}

bool IndexReader::entry(std::uint64_t k, std::uint8_t out[4]) {
  // Tested before the multiplication, so k * 4 cannot overflow. An index of 8 bytes lets k = 2
  // through here, and the test on at + 4 then refuses it.
  if (k > static_cast<std::uint64_t>(length_) / 4) return false;
  const auto at = static_cast<std::int64_t>(k * 4);
  if (at + 4 > length_) return false;
  if (win_start_ < 0 || at < win_start_ || at + 4 > win_start_ + win_len_) {
    // Windows start at multiples of 4096, itself a multiple of 4, so no entry straddles two: entry
    // 1500, at byte 6000, uses the window from byte 4096.
    win_start_ = at - at % kWindow;
    const std::int64_t want = std::min<std::int64_t>(kWindow, length_ - win_start_);
    if (file_.read_at(win_start_, win_, static_cast<std::size_t>(want)) !=
        static_cast<std::size_t>(want)) {
      win_start_ = -1;
      return false;
    }
    win_len_ = want;
  }
  std::memcpy(out, win_ + (at - win_start_), 4);
  return true;
}

}  // namespace msgbase
