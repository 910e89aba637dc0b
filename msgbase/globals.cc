/*
 * Defines the shared working state and the one routine that puts it back to its starting values. A
 * variable added here needs a matching line in reset_globals, or its value carries over from one
 * test to the next.
 */
#include "msgbase/globals.h"

#include <cstdio>
#include <cstdlib>

#include "msgbase/basecache.h"

std::string in_line;
dosio::File input_file;
std::string inbag;
std::string rootname;
char deleteflag = 'N';

std::string m_to, m_from, m_subject;
std::string m_date;
std::string m_time;
std::string echoname;
std::string echo_fname;

OpenBase* msg_base = nullptr;
std::string index_fname;
MessageBuffer msg_buffer;

// check_room calls this before anything is copied, so the buffer is never written past its 32640
// bytes.
void MessageBuffer::overflow() {
  std::fprintf(stderr, "internal error: a message outgrew %zu bytes\n", kCapacity);
  std::abort();
}
std::uint8_t index_entry[4] = {0, 0, 0, 0};
std::int32_t m_high = 0, m_low = 0, m_num_active = 0, m_num = 0;
std::int64_t m_start_byte = 0, m_blocks_byte = 0, m_text_byte = 0;
std::int32_t msg_offset = 0, blockpos = 0;
std::int64_t block_offset = 0;

std::uint8_t bsbyte1 = 0, bsbyte2 = 0, bsbyte3 = 0, bsbyte4 = 0;
std::uint8_t bsrl_string[5] = {0, 0, 0, 0, 0};

void reset_globals() {
  in_line.clear();
  input_file.close();
  inbag.clear();
  rootname.clear();
  deleteflag = 'N';
  m_to.clear();
  m_from.clear();
  m_subject.clear();
  m_date.clear();
  m_time.clear();
  echoname.clear();
  echo_fname.clear();
  // Cleared before the bases are closed, so that it does not go on pointing at a closed one.
  msg_base = nullptr;
  base_close_all();
  index_fname.clear();
  msg_buffer.clear();
  for (auto& b : index_entry) b = 0;
  m_high = m_low = m_num_active = m_num = 0;
  m_start_byte = m_blocks_byte = m_text_byte = 0;
  msg_offset = blockpos = 0;
  block_offset = 0;
  bsbyte1 = bsbyte2 = bsbyte3 = bsbyte4 = 0;
  for (auto& b : bsrl_string) b = 0;
}
