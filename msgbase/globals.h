// GLEANER's working state, all in one place. The tosser handles one article
// and one open message base at a time, and its steps hand each other these
// values; tests put everything back with reset_globals().
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "dosio/dosio.h"

// Capacities that the stored formats and the console lines are built around.
inline constexpr int kLineCap = 300;     // a line piece: at most 298 characters, the 227, a NUL
inline constexpr int kLinePiece = 298;   // characters of one read of the batch
inline constexpr int kFieldLen = 25;     // addressee, sender, subject
inline constexpr int kEchoNameMax = 35;  // newsgroup name after the comma cut
inline constexpr int kEchoPathMax = 40;  // root plus newsgroup path
inline constexpr int kEchoTake = 40;     // characters taken from a Newsgroups line

// ---- the batch being read ----
extern std::string in_line;  // the current line (`inline` in the old sources; a C++ keyword)
extern dosio::File input_file;
extern std::string inbag;     // path of the .bag being read
extern std::string rootname;  // message base root, ending in '/'
extern char deleteflag;       // 'Y' or 'N'

// ---- the article being converted ----
extern std::string m_to, m_from, m_subject;  // 25 characters each when written
extern std::string m_date;                   // mm-dd-yy
extern std::string m_time;                   // hh:mm
extern std::string echoname;                 // the newsgroup, dots turned into '/'
extern std::string echo_fname;               // path of the newsgroup's message file

// ---- the open message base ----
struct OpenBase;
extern OpenBase* msg_base;  // the base being appended to (msgbase/basecache.h)
extern std::string index_fname;
// The message being appended: its 128-byte header, then its text. It is
// written to the message file in one piece when it is complete. The block
// count is one byte, so a message never outgrows 255 blocks: a fixed buffer
// holds it, and appending to it (once per line of the feed) is a copy.
class MessageBuffer {
 public:
  static constexpr std::size_t kCapacity = 255 * 128;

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
extern MessageBuffer msg_buffer;
extern std::uint8_t index_entry[4];  // the message's index entry, written with it
extern std::int32_t m_high, m_low, m_num_active, m_num;
extern std::int64_t m_start_byte, m_blocks_byte, m_text_byte;  // offsets in msg_file
extern std::int32_t msg_offset, blockpos;
extern std::int64_t block_offset;

// Scratch of the MBF conversions: every number is written from bsrl_string.
extern std::uint8_t bsbyte1, bsbyte2, bsbyte3, bsbyte4;
extern std::uint8_t bsrl_string[5];

// Four zero bytes: the stored form of the number 0.
inline constexpr std::uint8_t bsrl_zero[4] = {0, 0, 0, 0};

// Puts every value above back to its state at program start (files closed).
void reset_globals();
