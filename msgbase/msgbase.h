// The message base: creation, opening, and the appending of a message header
// and its index entry. All of it works on the globals of msgbase/globals.h.
#pragma once

#include <cstdint>
#include <string_view>

#include "dosio/dosio.h"

// Creates an empty message file (its 128-byte header block). 0 on success;
// 1, after "ERROR CREATING FILE ..." and a key wait, when it cannot be created.
int newpcbmsg(std::string_view filename);

// Creates the index file `filename`.ndx with `numblocks` x 1,024 zero entries.
// A file that cannot be created is reported (with a key wait), not returned.
void newpcbndx(std::string_view filename, int numblocks);

// Opens echo_fname and its index for update and loads m_high, m_low and
// m_num_active; prints the statistics line. 0 on success, 1 on failure
// (msg_file may be left open when only the index failed).
int pcbopen();

// Appends the message header of a new message (block count 0), counts it in
// the header block and leaves msg_file where its text begins.
void pcbhdr();

// Writes the index entry of the message that pcbhdr has just appended.
void pcbundx();

// ---- Keeping a base sound when a write fails ----
// An append is undone as a whole: the message file cut back to where the new
// header began, the header block's numbers restored, the index entry cleared
// or the index cut back, and a base created for the article removed again.

// The article's base did not exist: it is created now, at `msg_path`.
void undo_created(std::string_view msg_path);
// Called by pcbhdr and pcbundx before they write: what the base held before.
void undo_appending(std::int64_t msg_len, std::int32_t high, std::int32_t active);
void undo_indexing(std::int64_t ndx_len, std::int64_t entry_offset);
// The article is complete; nothing to undo any more.
void undo_clear();
// Puts the base back as it was before the current article (best effort).
void pcbundo();
// Undoes the current article, then reports the failed operation on `thefile`
// and ends the program with exit status 1.
[[noreturn]] void pcbfatal(std::string_view desc, const dosio::File& thefile);
