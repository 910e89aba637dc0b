// Extraction of one archive into a target directory, all or nothing: the
// archive is read through once to check that it is complete and what it
// would write, its entries are unpacked into a hidden staging directory
// inside the target, and they are moved into place only when every one of
// them unpacked completely and the archive did not change meanwhile.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "arcfeed/problem.h"
#include "dosio/fsops.h"

namespace arcfeed {

struct Limits {
  std::uint64_t max_size = 4ull << 30;  // bytes that one archive may unpack to
};

struct Extraction {
  bool empty = false;               // no entries (or no bytes): nothing was done
  Problem problem;                  // when neither empty nor unpacked
  std::vector<std::string> placed;  // files placed, relative to the target
};

// Unpacks the archive `path`, held open (and locked) in `archive`, into
// `todir`, overwriting existing files and merging into existing directories.
// `taken` is what the archive was when it was taken: a change of its size
// or time from then on fails the extraction.
Extraction extract_archive(const std::string& path, dosio::ReadOnlyFile& archive,
                           const dosio::FileInfo& taken, const std::string& todir,
                           const Limits& limits);

// Empty when an entry name may be written below the target; otherwise why
// not: absolute paths, drive letters, ".." components (with either slash).
std::string check_entry_name(std::string_view name);

// The entry name as a relative path below the target: "." and empty
// components dropped ("./a//b" -> "a/b"). Call only on names that passed
// check_entry_name.
std::string normal_entry_path(std::string_view name);

}  // namespace arcfeed
