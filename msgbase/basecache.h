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
  dosio::File msg_file, index_file;
  std::uint8_t numbers[12] = {};  // header block bytes 0..11 as stored
  std::int32_t high = 0, low = 0, active = 0;
  std::int64_t msg_len = 0, ndx_len = 0;  // file lengths
  std::uint64_t used = 0;                 // for choosing what to close first
  bool keep = true;                       // false for a base whose numbers did not read cleanly
};

// The open base of that host path, or nullptr.
OpenBase* base_find(const std::string& host);
// True when the base of `path` is open (its message file exists).
bool base_is_open(std::string_view path);
// Keeps `base` open, closing the least recently used one when too many are.
OpenBase* base_add(OpenBase&& base);
// Closes and forgets one base.
void base_drop(OpenBase* base);
// Forgets the base of `path` (a message file path as GLEANER builds it).
void base_forget(std::string_view path);
// Closes every base.
void base_close_all();
