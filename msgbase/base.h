// A message base: its two files, its numbers, and the appending of
// messages. This folder owns the stored format both ways: nothing outside
// it knows an offset of it (layout.h), and every byte a base gets is put
// together here.
//
// The way of a message: pcbopen finds the base (open already, or opened,
// checked and if need be repaired); append() puts the message together
// (its header as pcbhdr makes it, the text, the padding, the block count,
// its number and index entry as pcbundx works it out) and keeps it staged
// in memory; write_staged() writes every staged message of a base with
// one write, then its index entries with one, then its numbers with one.
// What makes those writes safe against kills and power cuts is the
// caller's: it records each base's state before and after in its journal
// first, and cuts a base back to the state before (cut_back) when the
// writes did not all become durable (gleaner/unit.cc).
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dosio/dosio.h"
#include "msgbase/layout.h"
#include "textutil/problem.h"

namespace msgbase {

// The header fields of a message; text fields are cut or padded to their
// widths when written.
struct Message {
  static constexpr int kFieldWidth = layout::kFieldLen;  // addressee, sender, subject
  std::string to, from, subject;
  std::string date;  // mm-dd-yy
  std::string time;  // hh:mm
};

// A new index holds this many blocks of 1,024 entries (newpcbndx).
inline constexpr int kNewIndexBlocks = layout::kNewIndexEntries / 1024;

// A message being put together: its header block, then its text, every
// line ended by the stored line end. The block count is one byte, so a
// message never outgrows 255 blocks: a fixed buffer holds it, and adding a
// line to it (once per line of the feed) is a copy.
class Draft {
 public:
  static constexpr std::size_t kMaxText = layout::kMaxTextBytes;

  // Starts a message with these header fields and no text.
  void begin(const Message& message);
  // True when `n` more bytes of text (a line with its line end) fit.
  bool fits(std::size_t n) const { return text_size() + n <= kMaxText; }
  // Adds a line of text and its line end (the caller checked that it fits).
  void add_line(std::string_view text) {
    std::memcpy(data_ + size_, text.data(), text.size());
    size_ += text.size();
    data_[size_++] = static_cast<char>(layout::kLineEnd);
  }
  // Adds a line that ends in a line feed, the line feed becoming the line
  // end: most lines of a feed, copied as they come.
  void add_fed_line(std::string_view line) {
    std::memcpy(data_ + size_, line.data(), line.size());
    size_ += line.size();
    data_[size_ - 1] = static_cast<char>(layout::kLineEnd);
  }
  std::size_t text_size() const { return size_ - layout::kBlock; }
  std::string_view text() const { return {data_ + layout::kBlock, text_size()}; }
  // The blanks that will pad the text to whole blocks.
  std::size_t padding() const {
    return (layout::kBlock - text_size() % layout::kBlock) % layout::kBlock;
  }

 private:
  friend class BaseTable;
  // Pads the text with blanks to whole blocks and sets the block count.
  std::size_t finish();
  char data_[layout::kMaxBlocks * layout::kBlock];
  std::size_t size_ = 0;
};

// A base's numbers and lengths as its files hold them: what a journal
// records before and after a write, and what a base is cut back to.
struct State {
  std::int64_t msg_len = 0, ndx_len = 0;
  std::int64_t ids_len = 0;                        // of its list of Message-IDs (PATH.ids)
  std::uint8_t numbers[layout::kNumbersLen] = {};  // header block bytes 0..11 as stored
  bool operator==(const State& o) const {
    return msg_len == o.msg_len && ndx_len == o.ndx_len && ids_len == o.ids_len &&
           std::memcmp(numbers, o.numbers, sizeof numbers) == 0;
  }
  // The stored numbers as values (0 for bytes that are no number).
  std::int32_t high() const;
  std::int32_t low() const;
  std::int32_t active() const;
};

class Base {
 public:
  const std::string& path() const { return path_; }  // as the tosser built it
  const std::string& host() const { return host_; }
  // The numbers with the staged messages counted.
  std::int32_t high() const { return high_; }
  std::int32_t low() const { return low_; }
  std::int32_t active() const { return active_; }
  // What the files hold now (as of our last write), and what they will
  // hold once the staged messages are written.
  const State& on_disk() const { return disk_; }
  State after_write() const { return after_write(staged_.size()); }
  bool has_staged() const { return !staged_.empty(); }
  // True when it holds no message and none is staged: a base made for
  // the message about to be appended.
  bool empty() const { return high_ == 0 && disk_.msg_len == layout::kBlock && staged_.empty(); }

 private:
  friend class BaseTable;
  struct Staged {
    std::size_t at = 0, size = 0;  // in the table's stage
    std::size_t ids_size = 0;      // of its line in staged_ids_
  };
  void load(const State& s);
  // What the files will hold once the first `count` staged messages are written.
  State after_write(std::size_t count) const;

  std::string path_, host_;
  dosio::RandomFile msg_file_, index_file_;
  dosio::AppendFile ids_file_;
  State disk_;
  std::int32_t high_ = 0, low_ = 0, active_ = 0;
  std::int64_t staged_len_ = 0;  // bytes staged
  std::vector<Staged> staged_;
  // The lines of PATH.ids of the staged messages, each without its number
  // (known only when they are written): one buffer a base, kept between
  // flushes, rather than a string a message.
  std::string staged_ids_;
  // The first `sealed_` staged messages (and `sealed_ids_` bytes of their
  // lines) are the ones the next write_sealed() writes.
  std::size_t sealed_ = 0, sealed_ids_ = 0;
  std::uint64_t used_ = 0;  // for choosing what to close first
};

// What opening a base found, for the caller to print.
struct OpenNotes {
  // Exponents above 32 met in its header numbers (no stored number has one).
  std::vector<int> powers;
  // What the repair of an append cut off did ("message 12, cut off before
  // it was counted, completed"); empty when nothing.
  std::string repaired;
};

// The bases that stay open between articles, and the messages staged for
// them. A feed brings the same groups again and again; keeping their files
// open and their numbers in memory spares opens, reads and closes, and
// writing a base's messages together spares writes. The rule of the cache:
// an open base stays what it was found to be until this program removes
// something below the root (the platform's generation moves on, and every
// base with nothing staged is closed) or another program changes it
// (caught before each write, by its numbers).
class BaseTable {
 public:
  explicit BaseTable(dosio::Platform& platform);
  dosio::Platform& platform() const { return platform_; }

  // pcbopen: the base of `path` (whose host path is `host`), found open or
  // opened, checked and repaired when a crash left an unfinished message
  // past the last one. (What others change in an open base is noticed
  // before our messages are written: prepare().) kOpen, kTrust (the base is
  // left as it is: `why` in the problem) or kDisk; `full` when every open
  // base holds staged messages and none can be closed to make room (write
  // them, then ask again).
  Problem pcbopen(std::string_view path, const std::string& host, Base*& base, OpenNotes& notes,
                  bool& full);
  // The open base of the host path `host`, or nullptr.
  Base* find(const std::string& host);

  // Appends the draft as the next message of `base`: its number, header,
  // padding and block count, and its index entry, staged until
  // write_staged(). kTrust when the base cannot count one more message
  // (its numbers would pass what they hold exactly); kPlace when its
  // lowest number leaves no index entry for it (`why` holds the report).
  // The article's Message-ID and whole subject go into the base's list of
  // them (PATH.ids), for whoever answers the message later.
  Problem append(Base& base, Draft& draft, std::string_view message_id = {},
                 std::string_view subject = {});
  // What append() would say of one more message, before it is put together.
  Problem can_append(const Base& base) const;
  // Takes back the last `count` messages staged for `base`. False when
  // some of them were written already.
  bool unstage(Base& base, int count);
  // Bytes staged, and the bases they are for, in the order first staged.
  std::size_t staged_bytes() const { return stage_.size(); }
  // Sets room aside for `bytes` staged, so that the stage does not grow
  // by doubling up to there.
  void reserve_stage(std::size_t bytes) { stage_.reserve(bytes); }
  const std::vector<Base*>& staged() const { return staged_bases_; }

  // Before the staged messages are written: a base that others changed
  // since our last write (a message posted or deleted on the board) is
  // read afresh and its staged messages numbered anew behind what it holds
  // now. `changed` lists such bases. kTrust or kDisk when one of them
  // cannot be read or trusted any more.
  Problem prepare(std::vector<Base*>& changed);
  // Writes the staged messages: for each base its messages, then its
  // index entries, then its numbers. On failure the problem names the
  // base; what was written stays for the caller to cut back.
  Problem write_staged() {
    seal();
    return write_sealed();
  }
  // The same in two steps: seal() marks what is staged now as what
  // write_sealed() is to write, and messages staged in between wait for
  // the next time (the caller makes its journal durable meanwhile). A
  // sealed message cannot be unstaged.
  void seal();
  Problem write_sealed();
  std::size_t sealed_bytes() const { return sealed_bytes_; }
  // Forgets what is staged and closes every base (after a failure, or a
  // cut back: the files are read afresh next time).
  void discard();
  // Closes one base (its staged messages, if any, are dropped).
  void drop(Base* base);

 private:
  Base* add(std::unique_ptr<Base> base, bool& full);

  dosio::Platform& platform_;
  // Keyed by a view of each base's own host path: not kept twice.
  std::unordered_map<std::string_view, std::unique_ptr<Base>> bases_;
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::uint64_t generation_ = 0;
  std::vector<char> stage_;
  std::size_t sealed_bytes_ = 0;  // at the start of the stage
  std::vector<Base*> staged_bases_;
};

// newpcbmsg: creates an empty message file (its 128-byte header block).
// kCreate when it cannot be made; kDisk when it was made but cannot be
// written.
Problem newpcbmsg(dosio::Platform& platform, std::string_view path);
// newpcbndx: creates the index file `path`.ndx with `numblocks` x 1,024
// zero entries, and the base's empty list of Message-IDs (ids_path()).
// kCreate or kDisk, as newpcbmsg.
Problem newpcbndx(dosio::Platform& platform, std::string_view path, int numblocks);
// Removes a base's files (a base made for an article that could not be
// stored), closing it first.
void remove_base(BaseTable& table, std::string_view path);

// The list of Message-IDs beside a base: PATH.ids, a line per message as
// it was appended, "NUMBER<TAB>MESSAGE-ID<TAB>SUBJECT", the subject whole
// as the article had it (a tab or line end in it as a blank), empty fields
// where the article had none. Messages the board writes are not in it.
std::string ids_path(std::string_view path);
struct IdsLine {
  std::uint32_t number = 0;
  std::string_view message_id, subject;
};
// One line of it (without its line end); false when it is no such line.
bool parse_ids_line(std::string_view line, IdsLine& out);

// True when `path` is a base that newpcbmsg began and a crash cut off
// before its first message: a message file that holds nothing, or only the
// header newpcbmsg writes (or zeros where a power cut lost it), with no
// index or one of zeros only. Such a base
// holds no message; anything else (a base, someone else's file) is not.
// `size` is the message file's length as found.
bool half_made(dosio::Platform& platform, std::string_view path, std::uint64_t size);

// Cuts the base of `path` back to `mark`: the messages past it go, their
// index entries are cleared, the numbers are put back. Only when its files
// hold nothing but what `mark` and our later writes (`ours`) account for:
// numbers that are the mark's or one of ours, a length no greater than our
// last. Anything else means another program wrote it since: it is left as
// it is and `left` is set. A missing base is nothing to cut back.
Problem cut_back(dosio::Platform& platform, std::string_view path, const State& mark,
                 std::span<const State> ours, bool& left);

// A state with other highest number and active count (the lowest stays).
void set_numbers(State& s, std::int32_t high, std::int32_t active);

// A State as text, for a journal, and back.
std::string state_text(const State& s);
bool parse_state(std::string_view text, State& s);

}  // namespace msgbase
