#include <cerrno>
#include <cstring>

#include "msgbase/globals.h"
#include "msgbase/mbf.h"
#include "msgbase/msgbase.h"
#include "textutil/textutil.h"

namespace {

// What the base looked like before the current article touched it.
struct Undo {
  bool created = false;  // the base was made for this article
  std::string created_path;
  bool appending = false;  // pcbhdr has begun an append
  std::int64_t msg_len = 0;
  std::int32_t high = 0, active = 0;
  bool indexing = false;  // pcbundx has begun writing the entry
  std::int64_t ndx_len = 0, entry_offset = 0;
};
Undo undo;

void write_number(dosio::File& f, std::int64_t at, std::int32_t value) {
  std::uint8_t b1, b2, b3, b4, s[5];
  dectobs(b1, b2, b3, b4, static_cast<std::uint32_t>(value), s);
  if (f.seek(at, SEEK_SET)) f.write(s, 4);
}

}  // namespace

void undo_created(std::string_view msg_path) {
  undo = Undo{};
  undo.created = true;
  undo.created_path = msg_path;
}

void undo_appending(std::int64_t msg_len, std::int32_t high, std::int32_t active) {
  if (undo.created && undo.created_path != echo_fname) undo = Undo{};
  undo.appending = true;
  undo.msg_len = msg_len;
  undo.high = high;
  undo.active = active;
  undo.indexing = false;
}

void undo_indexing(std::int64_t ndx_len, std::int64_t entry_offset) {
  undo.indexing = true;
  undo.ndx_len = ndx_len;
  undo.entry_offset = entry_offset;
}

void undo_clear() {
  undo = Undo{};
}

void pcbundo() {
  // Unwritten buffered bytes are dropped first, so that nothing lands behind the cut.
  msg_file.discard();
  index_file.discard();
  if (undo.created) {
    msg_file.close();
    index_file.close();
    dosio::remove_file(undo.created_path);
    dosio::remove_file(undo.created_path + ".ndx");
  } else {
    if (undo.appending && msg_file.is_open()) {
      msg_file.truncate(undo.msg_len);
      write_number(msg_file, 0, undo.high);
      write_number(msg_file, 8, undo.active);
      msg_file.flush();
    }
    if (undo.indexing && index_file.is_open()) {
      if (undo.entry_offset >= 0 && undo.entry_offset + 4 <= undo.ndx_len) {
        if (index_file.seek(undo.entry_offset, SEEK_SET)) index_file.write(bsrl_zero, 4);
        index_file.flush();
      } else {
        index_file.truncate(undo.ndx_len);
      }
    }
  }
  undo_clear();
}

void pcbfatal(std::string_view desc, const dosio::File& thefile) {
  const int err = errno;
  const int ferror_state = thefile.error() ? 16 : 0;  // before the undo closes anything
  pcbundo();
  errno = err;
  pcbferr(desc, ferror_state);
}
