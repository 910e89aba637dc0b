#include <cstring>

#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"

namespace {

// Copies `value` into a text field of `width` bytes, cut or padded with blanks.
void put_field(std::uint8_t* at, const std::string& value, std::size_t width) {
  const std::size_t n = value.size() < width ? value.size() : width;
  std::memcpy(at, value.data(), n);
  std::memset(at + n, ' ', width - n);
}

void put_number(std::uint8_t* at, std::int32_t value) {
  dectobs(bsbyte1, bsbyte2, bsbyte3, bsbyte4, static_cast<std::uint32_t>(value), bsrl_string);
  std::memcpy(at, bsrl_string, 4);
}

}  // namespace

void pcbhdr() {
  if (!msg_file.seek(0, SEEK_END)) pcbfatal("PCBHDR", msg_file);
  m_start_byte = msg_file.tell();
  undo_appending(m_start_byte, m_high, m_num_active);

  ++m_high;
  m_num = m_high;
  ++m_num_active;

  // The whole 128-byte header is built first and written at once.
  std::uint8_t hdr[128];
  hdr[0] = ' ';                         // m_status
  put_number(hdr + 1, m_num);           // m_num
  std::memcpy(hdr + 5, bsrl_zero, 4);   // m_ref
  hdr[9] = 0;                           // m_numblocks, patched when the text is complete
  put_field(hdr + 10, m_date, 8);       // m_date
  put_field(hdr + 18, m_time, 5);       // m_time
  put_field(hdr + 23, m_to, 25);        // m_to
  std::memcpy(hdr + 48, bsrl_zero, 4);  // m_dt_reply
  std::memcpy(hdr + 52, "00:00", 5);    // m_tm_reply
  hdr[57] = ' ';                        // m_reply_flag
  put_field(hdr + 58, m_from, 25);      // m_from
  put_field(hdr + 83, m_subject, 25);   // m_subject
  std::memset(hdr + 108, ' ', 12);      // m_pass
  hdr[120] = 225;                       // m_active
  hdr[121] = ' ';                       // m_echo
  std::memset(hdr + 122, ' ', 6);       // reserved
  m_blocks_byte = m_start_byte + 9;
  if (!msg_file.write(hdr, sizeof hdr)) pcbfatal("PCBHDR", msg_file);
  m_text_byte = m_start_byte + 128;

  // Header block: the new highest number at 0, the lowest (4..7) unchanged,
  // the active count at 8.
  std::uint8_t numbers[4];
  put_number(numbers, m_high);
  if (!msg_file.seek(0, SEEK_SET) || !msg_file.write(numbers, 4)) pcbfatal("PCBHDR", msg_file);
  put_number(numbers, m_num_active);
  if (!msg_file.seek(4, SEEK_CUR) || !msg_file.write(numbers, 4)) pcbfatal("PCBHDR", msg_file);
  if (!msg_file.seek(m_text_byte, SEEK_SET)) pcbfatal("PCBHDR", msg_file);
}
