#include <cstring>

#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"

namespace {

// Appends `value` as a text field of `width` bytes, cut or padded with blanks.
void put_field(const std::string& value, std::size_t width) {
  const std::size_t n = value.size() < width ? value.size() : width;
  msg_buffer.append(value.data(), n);
  msg_buffer.append(width - n, ' ');
}

void put_bytes(const void* bytes, std::size_t n) {
  msg_buffer.append(static_cast<const char*>(bytes), n);
}

}  // namespace

void pcbhdr() {
  m_start_byte = msg_base->msg_len;  // the end of the file
  ++m_high;
  m_num = m_high;
  ++m_num_active;

  msg_buffer.clear();
  msg_buffer.push_back(' ');  // m_status
  dectobs(bsbyte1, bsbyte2, bsbyte3, bsbyte4, static_cast<std::uint32_t>(m_num), bsrl_string);
  put_bytes(bsrl_string, 4);   // m_num
  put_bytes(bsrl_zero, 4);     // m_ref
  msg_buffer.push_back('\0');  // m_numblocks, set when the text is complete
  put_field(m_date, 8);
  put_field(m_time, 5);
  put_field(m_to, 25);
  put_bytes(bsrl_zero, 4);        // m_dt_reply
  msg_buffer.append("00:00", 5);  // m_tm_reply
  msg_buffer.push_back(' ');      // m_reply_flag
  put_field(m_from, 25);
  put_field(m_subject, 25);
  msg_buffer.append(12, ' ');    // m_pass
  msg_buffer.push_back('\xE1');  // m_active
  msg_buffer.push_back(' ');     // m_echo
  msg_buffer.append(6, ' ');     // reserved
  m_blocks_byte = m_start_byte + 9;
  m_text_byte = m_start_byte + 128;
}
