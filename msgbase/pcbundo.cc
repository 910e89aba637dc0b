#include <cerrno>
#include <cstring>

#include "msgbase/basecache.h"
#include "msgbase/globals.h"
#include "msgbase/msgbase.h"
#include "textutil/textutil.h"

namespace {

// What the base looked like before the current article touched it.
struct Undo {
  bool created = false;  // the base was made for this article
  std::string created_path;
  bool writing = false;  // pcbdone has begun to write
  std::int64_t msg_len = 0, ndx_len = 0;
  std::uint8_t numbers[12] = {};
};
Undo undo;

}  // namespace

void undo_created(std::string_view msg_path) {
  undo = Undo{};
  undo.created = true;
  undo.created_path = msg_path;
}

void undo_writing(std::int64_t msg_len, const std::uint8_t* numbers, std::int64_t ndx_len) {
  if (undo.created && undo.created_path != echo_fname) undo = Undo{};
  undo.writing = true;
  undo.msg_len = msg_len;
  undo.ndx_len = ndx_len;
  std::memcpy(undo.numbers, numbers, 12);
}

void undo_clear() {
  // Twice per article: the path's buffer is kept for the next base made.
  undo.created = false;
  undo.created_path.clear();
  undo.writing = false;
}

void pcbundo() {
  if (undo.created) {
    base_forget(undo.created_path);
    dosio::remove_file(undo.created_path);
    dosio::remove_file(undo.created_path + ".ndx");
  } else if (undo.writing && msg_base != nullptr) {
    OpenBase& b = *msg_base;
    b.msg_file.truncate(undo.msg_len);
    b.msg_file.write_at(0, undo.numbers, 12);
    if (block_offset >= 0 && block_offset + 4 <= undo.ndx_len)
      b.index_file.write_at(block_offset, bsrl_zero, 4);
    else
      b.index_file.truncate(undo.ndx_len);
    base_drop(&b);
  }
  msg_base = nullptr;
  undo_clear();
}

void pcbfatal(std::string_view desc, int ferror_state) {
  const int err = errno;
  pcbundo();
  errno = err;
  pcbferr(desc, ferror_state);
}
