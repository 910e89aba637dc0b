// Reading a message base without trusting it: the header block, then the
// messages one at a time (the file is streamed, never held whole), the
// text of one message, and single index entries. The one reader of bases:
// msgscan lists and checks with it, and whatever reads the board's own
// messages reads them through it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dosio/dosio.h"
#include "msgbase/layout.h"
#include "msgbase/mbf.h"

namespace msgbase {

// The byte that ends every stored line of text, as text() hands it on.
inline constexpr std::uint8_t kLineEnd = layout::kLineEnd;

// "00 00 40 83", for messages about bytes that are no number.
std::string hex_bytes(const std::uint8_t* bytes, int n);

// True when the last name of `path` ends in ".ndx" (any case): an index file.
bool is_index_name(std::string_view path);

// What kind of entry a path names, found through the platform layer.
enum class PathKind { kMissing, kFile, kDirectory, kOther };
PathKind path_kind(dosio::Platform& platform, const std::string& path);

struct HeaderBlock {
  std::uint8_t raw[layout::kBlock] = {};
  // Each empty when its bytes are no stored number.
  std::optional<std::uint32_t> high, low, active, fourth;
};

// One step of the walk through the message file.
struct Item {
  enum Kind {
    kMessage,   // a message header (possibly damaged)
    kNoHeader,  // a block where a header should start holds none; the walk skipped on
    kPartial,   // fewer than 128 bytes left where a header should start
  };
  Kind kind = kMessage;
  std::int64_t block = 0;       // block of the header, counted from 1
  std::int64_t next_block = 0;  // where the walk goes on
  std::uint8_t raw[layout::kBlock] = {};
  std::int64_t partial_bytes = 0;  // kPartial: the bytes left

  std::optional<std::uint32_t> number() const { return mbf_read(raw + layout::kNumberAt); }
  std::uint8_t block_count() const { return raw[layout::kBlocksAt]; }
  std::uint8_t mark() const { return raw[layout::kActiveMarkAt]; }
  bool active() const { return mark() == layout::kActiveMark; }
  // The number of the message it answers (0: none).
  std::optional<std::uint32_t> reference() const { return mbf_read(raw + layout::kRefAt); }
  std::uint8_t status() const { return raw[layout::kStatusAt]; }
  std::uint8_t echo() const { return raw[layout::kEchoAt]; }
  // The block count is 0 or reaches past the end of the file; the walk then
  // looked for the next header instead of trusting it.
  bool count_unusable = false;
  std::string_view field(int offset, int width) const {
    return std::string_view(reinterpret_cast<const char*>(raw) + offset, width);
  }
  std::string_view date() const { return field(layout::kDateAt, layout::kDateLen); }
  std::string_view time() const { return field(layout::kTimeAt, layout::kTimeLen); }
  std::string_view to() const { return field(layout::kToAt, layout::kFieldLen); }
  std::string_view from() const { return field(layout::kFromAt, layout::kFieldLen); }
  std::string_view subject() const { return field(layout::kSubjectAt, layout::kFieldLen); }
  std::string_view password() const { return field(layout::kPassAt, layout::kPassLen); }
};

class Reader {
 public:
  // Opens the message file and reads its header block. False, with error()
  // set to a full sentence, when it is missing, not an ordinary file,
  // unreadable, empty, shorter than a header block or its numbers are not
  // stored numbers.
  bool open(dosio::Platform& platform, const std::string& path);
  const std::string& error() const { return error_; }

  std::int64_t length() const { return length_; }
  std::int64_t whole_blocks() const { return length_ / layout::kBlock; }
  const HeaderBlock& header() const { return header_; }

  // The next step of the walk from block 2 on; false at the end of the file.
  bool next(Item& item);
  // The message whose header block begins at byte `offset` (a block
  // boundary), without walking there. False when no block lies there.
  bool message_at(std::int64_t offset, Item& item);

  // The text of `message` as stored (each line ended by the stored line
  // end), the blank padding at the end dropped, handed to `out` in pieces.
  // False when the file ends (or cannot be read) before the blocks its
  // count claims.
  bool text(const Item& message, const std::function<void(std::string_view)>& out);

 private:
  bool read_block(std::int64_t block, std::uint8_t* buf);
  // The first block from `from` on that looks like a message header, or the
  // block past the last whole one.
  std::int64_t resync(std::int64_t from);

  dosio::RandomFile file_;
  std::string error_;
  std::int64_t length_ = 0;
  HeaderBlock header_;
  std::int64_t pos_ = 2;  // block of the walk's next step; -1 at the end
  // Blocks read ahead: a walk reads block after block.
  static constexpr std::size_t kAhead = 64 * 1024;
  std::unique_ptr<std::uint8_t[]> ahead_;
  std::int64_t ahead_at_ = 0, ahead_len_ = 0;
  std::optional<std::uint32_t> last_number_;
};

// Entries of an index file read on demand through a small window, so an
// index of any size costs the same memory.
class IndexReader {
 public:
  bool open(dosio::Platform& platform, const std::string& path);
  std::int64_t length() const { return length_; }
  // Entry `k` (bytes 4k..4k+3); false when the index does not reach it.
  bool entry(std::uint64_t k, std::uint8_t out[4]);

 private:
  static constexpr std::int64_t kWindow = 4096;
  dosio::RandomFile file_;
  std::int64_t length_ = 0;
  std::int64_t win_start_ = -1;
  std::int64_t win_len_ = 0;
  std::uint8_t win_[kWindow] = {};
};

}  // namespace msgbase
