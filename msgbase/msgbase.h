// The message base: creation, opening, and the appending of a message: its
// header, its index entry and its text. All of it works on the globals of
// msgbase/globals.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dosio/dosio.h"
#include "msgbase/globals.h"

// Creates an empty message file (its 128-byte header block). 0 on success;
// 1, after "ERROR CREATING FILE ..." and a key wait, when it cannot be created.
int newpcbmsg(std::string_view filename);

// Creates the index file `filename`.ndx with `numblocks` x 1,024 zero entries.
// A file that cannot be created is reported (with a key wait), not returned.
void newpcbndx(std::string_view filename, int numblocks);

// Opens the base of echo_fname (or finds it still open) and loads m_high,
// m_low and m_num_active; prints the statistics line. 0 on success, 1 after
// the open error report.
int pcbopen();

// Begins a new message: its header (block count 0), its number, the offsets
// m_start_byte, m_blocks_byte and m_text_byte.
void pcbhdr();

// Works out the index entry of the message that pcbhdr has begun.
void pcbundx();

// Adds text to the message being written (called for every line: inline).
inline void pcbtext(const char* text, std::size_t n) {
  msg_buffer.append(text, n);
}

// Completes the message with its block count and writes it: the message, the
// header block's numbers and the index entry. A write that fails is undone
// and ends the program with the fatal report.
void pcbdone(std::uint8_t m_numblocks);

// ---- Keeping a base sound when something fails ----
// The article's base did not exist: it is created now, at `msg_path`, and is
// removed again if the article cannot be stored.
void undo_created(std::string_view msg_path);
// Called by pcbdone before it writes: what the base holds until then.
void undo_writing(std::int64_t msg_len, const std::uint8_t* numbers, std::int64_t ndx_len);
// The article is complete, or was given up before anything was written.
void undo_clear();
// Puts the base back as it was before the current article (best effort).
void pcbundo();
// Undoes the current article, then reports the failed operation (the stream
// error state `ferror_state`, 16 or 0) and ends the program with status 1.
[[noreturn]] void pcbfatal(std::string_view desc, int ferror_state);
