// The stored layout of a message base, in one place: the message file is a
// header block followed by messages (a 128-byte message header, then the
// text in whole blocks); the index file holds one 4-byte block number per
// message. Every number is a 4-byte MBF value (msgbase/mbf.h).
#pragma once

#include <cstdint>

namespace layout {

inline constexpr int kBlock = 128;  // blocks are numbered from 1; block 1 is the header block

// Header block (block 1).
inline constexpr int kHighAt = 0;       // highest message number
inline constexpr int kLowAt = 4;        // lowest message number: the index's entry 0
inline constexpr int kActiveAt = 8;     // number of active messages
inline constexpr int kFourthAt = 12;    // a fourth number, 0 as created; never changed here
inline constexpr int kNumbersLen = 12;  // the three numbers a tosser updates

// Message header, at the start of a block.
inline constexpr int kStatusAt = 0;      // 1 byte, a blank
inline constexpr int kNumberAt = 1;      // the message number
inline constexpr int kRefAt = 5;         // 0
inline constexpr int kBlocksAt = 9;      // 1 byte: blocks of the message, its header included
inline constexpr int kDateAt = 10;       // 8 characters, mm-dd-yy
inline constexpr int kTimeAt = 18;       // 5 characters, hh:mm
inline constexpr int kToAt = 23;         // 25 characters
inline constexpr int kReplyDateAt = 48;  // 0
inline constexpr int kReplyTimeAt = 52;  // "00:00"
inline constexpr int kReplyFlagAt = 57;  // a blank
inline constexpr int kFromAt = 58;       // 25 characters
inline constexpr int kSubjectAt = 83;    // 25 characters
inline constexpr int kPassAt = 108;      // 12 blanks
inline constexpr int kActiveMarkAt = 120;
inline constexpr int kEchoAt = 121;   // a blank; 122..127 blanks
inline constexpr int kFieldLen = 25;  // addressee, sender, subject
inline constexpr int kDateLen = 8;
inline constexpr int kTimeLen = 5;
inline constexpr int kPassLen = 12;

inline constexpr std::uint8_t kActiveMark = 225;
inline constexpr std::uint8_t kLineEnd = 227;  // ends every stored line of text

// A message holds at most 255 blocks (its count is one byte): 254 of text.
inline constexpr int kMaxBlocks = 255;
inline constexpr int kMaxTextBytes = (kMaxBlocks - 1) * kBlock;

// A new index holds 4,096 empty entries; it grows by one entry per message
// past them.
inline constexpr int kNewIndexEntries = 4096;

}  // namespace layout
