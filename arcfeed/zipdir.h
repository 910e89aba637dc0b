// The central directory of a zip archive, read only for what libarchive does
// not tell: the entry names as stored (byte for byte, before any charset
// conversion or Unicode path field), the compression methods and the DOS
// volume-label attribute.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace arcfeed {

struct ZipDirEntry {
  std::string name;  // as stored in the central directory
  std::uint16_t method = 0;
  std::uint64_t size = 0;  // uncompressed
  std::uint64_t local_offset = 0;
  bool is_volume_label = false;
};

enum class ZipDirResult { kNotZip, kOk, kDamaged };

// Reads the central directory of `path`. Entries come back in the order of
// their local headers in the file, which is the order libarchive's zip
// reader returns them in.
ZipDirResult read_zip_directory(const std::string& path, std::vector<ZipDirEntry>& entries);

// True for the methods libarchive cannot decode: shrink, reduce, implode, deflate64.
bool needs_own_decoder(std::uint16_t method);

}  // namespace arcfeed
