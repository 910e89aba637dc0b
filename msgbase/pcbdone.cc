#include <cstring>

#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"

void pcbdone(std::uint8_t m_numblocks) {
  OpenBase& b = *msg_base;
  msg_buffer[9] = static_cast<char>(m_numblocks);

  // The header block's new numbers; the lowest number's bytes stay as stored.
  std::uint8_t numbers[12];
  std::memcpy(numbers, b.numbers, 12);
  dectobs(bsbyte1, bsbyte2, bsbyte3, bsbyte4, static_cast<std::uint32_t>(m_high), bsrl_string);
  std::memcpy(numbers, bsrl_string, 4);
  dectobs(bsbyte1, bsbyte2, bsbyte3, bsbyte4, static_cast<std::uint32_t>(m_num_active),
          bsrl_string);
  std::memcpy(numbers + 8, bsrl_string, 4);

  // Three updates: the message behind the last one, the numbers, the entry.
  // Should a write fail, the undo puts back what the base held before. A
  // busy base makes the last two in its mapped pages (an entry that makes
  // the index longer is always written); the others write them.
  undo_writing(b.msg_len, b.numbers, b.ndx_len);
  const std::int64_t msg_len = m_start_byte + static_cast<std::int64_t>(msg_buffer.size());
  if (!b.msg_file.write_at(m_start_byte, msg_buffer.data(), msg_buffer.size()))
    pcbfatal("PCBHDR", 16);
  const bool mapped = base_may_map(b);
  if (!(mapped && b.msg_file.write_mapped(0, numbers, 12, msg_len)) &&
      !b.msg_file.write_at(0, numbers, 12))
    pcbfatal("PCBHDR", 16);
  if (!(mapped && b.index_file.write_mapped(block_offset, index_entry, 4, b.ndx_len)) &&
      !b.index_file.write_at(block_offset, index_entry, 4))
    pcbfatal("PCBUNDX", 16);

  b.msg_len = msg_len;
  if (block_offset + 4 > b.ndx_len) b.ndx_len = block_offset + 4;
  std::memcpy(b.numbers, numbers, 12);
  // What the next article reads back from the stored bytes.
  std::uint32_t v = 0;
  bstodec(numbers[0], numbers[1], numbers[2], numbers[3], v);
  b.high = static_cast<std::int32_t>(v);
  bstodec(numbers[8], numbers[9], numbers[10], numbers[11], v);
  b.active = static_cast<std::int32_t>(v);
  if (!b.keep) base_drop(&b);
  msg_base = nullptr;
  undo_clear();
}
