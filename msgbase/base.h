// A message base: its two files, its numbers, and the appending of one
// message. A base is an object; the operations keep the names they have
// always had (pcbopen, pcbhdr, pcbundx, pcbdone, newpcbmsg, newpcbndx).
//
// The way of one message: pcbopen finds the base (open already, or opened,
// checked and if need be repaired); pcbhdr puts the message header into
// the message buffer and works out the new numbers; the caller adds the
// text; pcbundx works out the index entry; pcbdone writes the three
// updates: the message behind the last one, its index entry, and last the
// header block's numbers. The numbers going last means that a base cut off
// at any moment (a kill, a power cut) still has sound numbers: what lies
// past the last counted message is an unfinished message, which the next
// pcbopen completes or removes.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dosio/dosio.h"
#include "msgbase/layout.h"
#include "textutil/console.h"

namespace msgbase {

// The header fields of a message; text fields are cut or padded to their
// widths when written.
struct Message {
  std::string to, from, subject;
  std::string date;  // mm-dd-yy
  std::string time;  // hh:mm
};

// The message being built: its 128-byte header, then its text. The block
// count is one byte, so a message never outgrows 255 blocks: a fixed buffer
// holds it, and appending to it (once per line of the feed) is a copy.
class MessageBuffer {
 public:
  static constexpr std::size_t kCapacity = layout::kMaxBlocks * layout::kBlock;

  void clear() { size_ = 0; }
  void append(const char* text, std::size_t n) {
    check_room(n);
    std::memcpy(data_ + size_, text, n);
    size_ += n;
  }
  void append(std::size_t n, char c) {
    check_room(n);
    std::memset(data_ + size_, c, n);
    size_ += n;
  }
  void push_back(char c) { append(1, c); }
  char& back() { return data_[size_ - 1]; }
  char& operator[](std::size_t i) { return data_[i]; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  void check_room(std::size_t n) const {
    if (n > kCapacity - size_) overflow();
  }
  [[noreturn]] static void overflow();  // a fault of the tosser, never of the feed

  char data_[kCapacity];
  std::size_t size_ = 0;
};

// A failed operation on a base that ends the run: the function that failed
// (as the fatal report names it), the stream's error state and errno.
struct Failure {
  std::string desc;
  int ferror_state = 16;
  int err = 0;
  // Lines printed before the report instead of it (a bad index position).
  std::string lines;
};

class Base {
 public:
  std::string path;  // the message file's path as the tosser built it
  std::string host;  // the same on the host
  dosio::RandomFile msg_file, index_file;
  std::uint8_t numbers[layout::kNumbersLen] = {};  // header block bytes 0..11 as stored
  std::int32_t high = 0, low = 0, active = 0;
  std::int64_t msg_len = 0, ndx_len = 0;  // file lengths
  std::uint64_t used = 0;                 // for choosing what to close first
  std::uint32_t appends = 0;              // messages appended while open
  // Updates its numbers (and checks them before each append) through a
  // mapped page of the header block; its index entries through a mapped page
  // of the index.
  bool numbers_mapped = false, index_mapped = false;

  // True when another program changed the base since our last write (a
  // message posted or deleted on the board): its numbers are not ours.
  bool changed_by_others();
};

// The bases that stay open between articles. A feed brings the same groups
// again and again; keeping their files open and their numbers in memory
// spares two opens, reads and closes per article. Each message is still
// written to disk whole before the next one is begun.
class BaseTable {
 public:
  BaseTable();
  // The open base of the host path `host`, or nullptr.
  Base* find(const std::string& host);
  // Keeps `base` open, closing the least recently used one when too many are.
  Base* add(std::unique_ptr<Base> base);
  // True when `base` may update its header numbers, or its index entries,
  // through a mapped page: a base that comes back often, while few enough
  // others do that their pages stay a small part of the memory.
  bool may_map_numbers(Base& base);
  bool may_map_index(Base& base);
  // Closes and forgets one base.
  void drop(Base* base);
  void clear();
  std::size_t size() const { return bases_.size(); }

 private:
  // Keyed by a view of each base's own host path: not kept twice.
  std::unordered_map<std::string_view, std::unique_ptr<Base>> bases_;
  std::size_t capacity_;
  std::uint64_t clock_ = 0;
  std::size_t numbers_mapped_ = 0, index_mapped_ = 0;
};

// Creates an empty message file (its 128-byte header block). 0 on success;
// 1, after "ERROR CREATING FILE ..." and a key wait, when it cannot be
// created; -1 with `failure` set when it was created but cannot be written.
int newpcbmsg(std::string_view filename, const Console& console, Failure& failure);

// Creates the index file `filename`.ndx with `numblocks` x 1,024 zero
// entries. 0 on success; 1, after "ERROR CREATING FILE ..." and a key wait,
// when it cannot be created; -1 with `failure` set when it cannot be written.
int newpcbndx(std::string_view filename, int numblocks, const Console& console, Failure& failure);

// True when `filename` is a base that newpcbmsg began and a crash cut off
// before newpcbndx was done: a message file that holds nothing, or only
// the header newpcbmsg writes, with no index or an empty one. Such a base
// holds no message and no article could be stored in it; anything else
// (a base, someone else's file) is not.
bool half_made(std::string_view filename);

enum class OpenResult {
  kOpen,       // `base` is ready for an append
  kOpenError,  // a file could not be opened; the report has been printed
  kUntrusted,  // its numbers or index cannot be trusted (`why`); left untouched
  kFatal,      // reading or repairing it failed (`failure`)
};

// Finds the base of `echo_fname` in `table` or opens it: both files, the
// numbers, and the check that a crash left nothing half-written (a message
// past the last counted one is completed when it is whole, removed when it
// is not; one line says which). Prints the statistics line.
OpenResult pcbopen(std::string_view echo_fname, BaseTable& table, const Console& console,
                   Base*& base, std::string& why, Failure& failure);
// The same for a caller that has the host path of `echo_fname` already.
OpenResult pcbopen(std::string_view echo_fname, const std::string& host, BaseTable& table,
                   const Console& console, Base*& base, std::string& why, Failure& failure);

// What one append works out before it writes.
struct Append {
  std::int32_t m_num = 0;  // the new message's number
  std::int32_t m_high = 0, m_num_active = 0;
  std::int64_t m_start_byte = 0;  // offset of its header in the message file
  std::int64_t block_offset = 0;  // offset of its index entry in the index
  std::uint8_t index_entry[4] = {};
};

// Begins a new message in `buffer`: its header (block count 0) and its
// number.
Append pcbhdr(const Base& base, const Message& message, MessageBuffer& buffer);

// Works out the index entry of the message that pcbhdr has begun. False,
// with the two error lines in `failure`, when the lowest number lies above
// the new message's (no entry can be placed).
bool pcbundx(const Base& base, Append& append, Failure& failure);

// Completes the message with its block count and writes it: the message,
// its index entry, the header block's numbers. A write that fails is undone
// (the base is as before) and false is returned with `failure` set.
bool pcbdone(Base& base, BaseTable& table, Append& append, MessageBuffer& buffer,
             std::uint8_t m_numblocks, Failure& failure);

// What a base held at some moment: enough to cut it back there.
struct Mark {
  std::int64_t msg_len = 0, ndx_len = 0;
  std::uint8_t numbers[layout::kNumbersLen] = {};
  std::int32_t high = 0;
};
Mark mark(const Base& base);
// Cuts `base` back to `m`: the messages appended since go, their index
// entries are cleared, the numbers are put back. With `check_others`, only
// when nothing but our own appends came since (the file's length is what we
// wrote). True when done.
bool cut_back(Base& base, const Mark& m, bool check_others);

// The message file of a base and its index, removed again (a base made for
// an article that could not be stored).
void remove_base(std::string_view echo_fname, BaseTable& table);

}  // namespace msgbase
