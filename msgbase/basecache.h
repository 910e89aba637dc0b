// The message bases that stay open between articles. A feed brings the same
// groups again and again; keeping their files open and their numbers in
// memory spares two opens, reads and closes per article. Each message is
// still written to disk whole before the next one is begun.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dosio/dosio.h"

struct OpenBase {
  std::string host;  // the message file's path on the host: the key
  dosio::RandomFile msg_file, index_file;
  std::uint8_t numbers[12] = {};  // header block bytes 0..11 as stored
  std::int32_t high = 0, low = 0, active = 0;
  std::int64_t msg_len = 0, ndx_len = 0;  // file lengths
  std::uint64_t used = 0;                 // for choosing what to close first
  std::uint32_t appends = 0;              // messages appended while open
  bool keep = true;                       // false for a base whose numbers did not read cleanly
  bool mapped = false;  // updates its numbers and index entries through mapped pages
};

// The open base of that host path, or nullptr.
OpenBase* base_find(const std::string& host);
// The open base of `path` (a message file path as GLEANER builds it), or
// nullptr.
OpenBase* base_lookup(std::string_view path);
// True when the base of `path` is open (its message file exists).
inline bool base_is_open(std::string_view path) {
  return base_lookup(path) != nullptr;
}
// Keeps `base` open, closing the least recently used one when too many are.
OpenBase* base_add(OpenBase&& base);
// True when `base` may update its header numbers and index entries through
// mapped pages: a base that comes back often, while few enough others do
// that their pages stay a small part of the memory.
bool base_may_map(OpenBase& base);
// Closes and forgets one base.
void base_drop(OpenBase* base);
// Forgets the base of `path` (a message file path as GLEANER builds it).
void base_forget(std::string_view path);
// Closes every base.
void base_close_all();
