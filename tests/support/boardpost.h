// A message as the board writes it when a caller posts: appended to an
// existing base (one gleaner made, or a BaseBuilder's) with the header
// bytes the board sets and gleaner never does: a status byte, an echo
// flag, a reference to the message answered, a password. The index entry
// and the header block's numbers are updated as the board updates them.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>

#include "msgbase/layout.h"
#include "tests/support/mbfbytes.h"
#include "tests/support/testbase.h"

namespace testrun {

struct BoardPost {
  std::string text;  // code page 437; '\n' is stored as the line end 227
  std::string to = "ALL";
  std::string from = "JOHN DOE";
  std::string subject = "Hello";
  std::string date = "12-17-26";
  std::string time = "21:20";
  char status = ' ';            // ' ' public; '*' private; others as the board has them
  char echo = 'E';              // 'E' for the network; ' ' local only
  std::uint32_t reference = 0;  // the number of the message answered
  std::string password;         // blank: none
};

// Appends `m` to the base at the host path `path` (and PATH.ndx). The new
// message's number, or 0 when the base cannot be read or written.
inline std::uint32_t append_board_message(const std::string& path, const BoardPost& m) {
  std::fstream msg(path, std::ios::in | std::ios::out | std::ios::binary);
  std::fstream ndx(path + ".ndx", std::ios::in | std::ios::out | std::ios::binary);
  if (!msg || !ndx) return 0;
  std::string head(layout::kBlock, '\0');
  if (!msg.read(head.data(), layout::kBlock)) return 0;
  const std::uint32_t high = num(head, layout::kHighAt), low = num(head, layout::kLowAt),
                      active = num(head, layout::kActiveAt);
  const std::uint32_t number = high + 1;
  msg.seekg(0, std::ios::end);
  const auto end = static_cast<std::uint32_t>(msg.tellg());
  if (end % layout::kBlock != 0) return 0;

  TestMessage fields;
  fields.to = m.to;
  fields.from = m.from;
  fields.subject = m.subject;
  fields.date = m.date;
  fields.time = m.time;
  const std::string text = stored_text(m.text);
  std::string h =
      message_header(number, static_cast<int>(1 + text.size() / layout::kBlock), fields);
  h[layout::kStatusAt] = m.status;
  h.replace(layout::kRefAt, 4, mbf(m.reference));
  h.replace(layout::kPassAt, layout::kPassLen, field(m.password, layout::kPassLen));
  h[layout::kEchoAt] = m.echo;

  msg.seekp(end);
  msg.write(h.data(), static_cast<std::streamsize>(h.size()));
  msg.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Index entry (number - lowest): the message's first block, counted from 1.
  const std::string entry = mbf(end / layout::kBlock + 1);
  ndx.seekp(4 * static_cast<std::streamoff>(number - low));
  ndx.write(entry.data(), 4);
  head.replace(layout::kHighAt, 4, mbf(number));
  head.replace(layout::kActiveAt, 4, mbf(active + 1));
  msg.seekp(0);
  msg.write(head.data(), layout::kBlock);
  return msg && ndx ? number : 0;
}

}  // namespace testrun
