/*
 * Finds the place of a new message's index entry and packs the number of the block its header
 * starts in. pcbhdr must run first, as it sets m_high and m_start_byte.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"

void pcbundx() {
  msg_offset = m_high - m_low;
  block_offset = static_cast<std::int64_t>(msg_offset) * 4;
  if (block_offset < 0) {
    // A lowest number above the new message's: no entry can be placed.
    pcbundo();
    std::printf("Error in PCBUNDX index file seek\n");
    std::printf("msg_offset = %ld block_offset = %ld\n", static_cast<long>(msg_offset),
                static_cast<long>(block_offset));
    std::exit(1);
  }
  // Blocks count from 1: byte 1152 gives block 10.
  blockpos = static_cast<std::int32_t>(m_start_byte / 128 + 1);
  dectobs(bsbyte1, bsbyte2, bsbyte3, bsbyte4, static_cast<std::uint32_t>(blockpos), bsrl_string);
  std::memcpy(index_entry, bsrl_string, 4);
}
