// The journal of an older gleaner (HISTORY.JNL): what it was storing when
// it was interrupted. A newer gleaner reads it once, checks each article's
// message against its base as the older one would have, and removes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dosio/disk.h"
#include "history/history.h"

namespace history {

// One record: an article being stored, one message of it.
struct JournalRecord {
  Key key;
  Kind kind = Kind::kStored;
  std::string base;          // the message file's path as gleaner names it ("NEWS/comp/lang/c")
  std::uint32_t number = 0;  // the message number the message gets; 0: given up
  std::int64_t offset = 0;   // byte offset of its message header in the message file
  bool last = true;          // the last message of its article (a long one takes several)

  bool operator==(const JournalRecord& o) const {
    return key.hash == o.key.hash && key.id == o.key.id && kind == o.kind && base == o.base &&
           number == o.number && offset == o.offset && last == o.last;
  }
};

struct OldJournal {
  std::string path;
  bool found = false;
  std::vector<JournalRecord> records;  // the whole ones, in the order written
  std::string error;                   // it exists but cannot be read
};

// Reads ROOT_DIR/HISTORY.JNL, if there is one.
OldJournal read_old_journal(dosio::Disk& disk, const std::string& root_dir);

// How a record was written, and read back ("" and false when `line` is no
// whole record), as in a journal without header; for the tests.
std::string encode_record(const JournalRecord& r);
bool decode_record(std::string_view line, JournalRecord& r);
// The same in a marked journal of `epoch`: "GLNJRNL1" (`crc`) or "GLNJRNL2".
std::string encode_record(const JournalRecord& r, std::uint64_t epoch, bool crc);

}  // namespace history
