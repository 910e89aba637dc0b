// Extraction of one archive into a target directory, all or nothing: the
// entries are unpacked into a hidden temporary directory inside the target
// and moved into place only when every one of them unpacked completely.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace arcfeed {

// Unpacks `archive` into `todir`, overwriting existing files and merging
// into existing directories. Returns an empty string on success, with the
// paths of the files placed (relative to `todir`) in `placed`; otherwise what
// went wrong, and nothing of the archive is left in `todir`.
std::string extract_archive(const std::string& archive, const std::string& todir,
                            std::vector<std::string>& placed);

// Empty when an entry name may be written below the target; otherwise why
// not: absolute paths, drive letters, ".." components (with either slash).
std::string check_entry_name(std::string_view name);

// The entry name as a relative path below the target: "." and empty
// components dropped ("./a//b" -> "a/b"). Call only on names that passed
// check_entry_name.
std::string normal_entry_path(std::string_view name);

// Unpacks a zip archive through our own zip reader (for the methods
// libarchive lacks) into the empty directory `tmpdir`, with the same name
// checks. Returns an empty string on success, otherwise what went wrong.
std::string extract_zip_ours(const std::string& archive, const std::string& tmpdir);

}  // namespace arcfeed
