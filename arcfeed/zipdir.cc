/*
 * Scans the tail of a file backwards for the zip end record, takes the entry count and the
 * directory's size and place from it or from the zip64 record, and walks the directory headers
 * into a list sorted by local header offset. Multi-byte fields are put together byte by byte, so
 * alignment and host byte order do not matter. Without an end record the file is no zip; whatever
 * fails to add up after that is damage, and entries gathered before the failure stay in the list.
 */
#include "arcfeed/zipdir.h"

#include <algorithm>
#include <cstring>

#include "dosio/dosio.h"

namespace arcfeed {
namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kMaxComment = 0xffff;
constexpr int kHostDos = 0;
constexpr std::uint32_t kDosVolumeLabel = 0x08;

std::uint16_t le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Offsets may come straight from the archive, so a value beyond the signed range of seek is
// refused before the cast. A short read counts as failure.
bool read_at(dosio::File& f, std::uint64_t offset, std::vector<std::uint8_t>& buf, std::size_t n) {
  buf.resize(n);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
  if (!f.seek(static_cast<std::int64_t>(offset), SEEK_SET)) return false;
  return f.read(buf.data(), n) == n;
}

// Replaces the 32-bit fields that hold 0xffffffff by their values from the
// zip64 extra field, in the order that field stores them.
bool apply_zip64(const std::uint8_t* extra, std::size_t len, std::uint64_t& size,
                 std::uint64_t& csize, std::uint64_t& offset) {
  std::size_t pos = 0;
  while (pos + 4 <= len) {
    const std::uint16_t id = le16(extra + pos);
    const std::uint16_t n = le16(extra + pos + 2);
    pos += 4;
    // pos is at most len here, so the subtraction cannot wrap, whereas adding n to pos first would
    // need its own check.
    if (n > len - pos) return false;
    if (id == 0x0001) {
      std::size_t at = pos;
      // Only marked fields use up eight bytes. With size and offset marked but csize 500, size
      // comes from bytes 0 to 7 of the block, offset from bytes 8 to 15, and csize stays 500.
      for (std::uint64_t* field : {&size, &csize, &offset}) {
        if (*field != 0xffffffff) continue;
        if (at + 8 > pos + n) return false;
        *field = le64(extra + at);
        at += 8;
      }
      return true;
    }
    pos += n;
  }
  // Without a zip64 block the values stand as they are, unless one still holds the marker.
  return size != 0xffffffff && csize != 0xffffffff && offset != 0xffffffff;
}

}  // namespace

bool needs_own_decoder(std::uint16_t method) {
  return (method >= 1 && method <= 6) || method == 9;
}

ZipDirResult read_zip_directory(const std::string& path, std::vector<ZipDirEntry>& entries) {
  entries.clear();
  dosio::File f;
  if (!f.open(path, "rb") || !f.seek(0, SEEK_END)) return ZipDirResult::kNotZip;
  const std::int64_t file_size = f.tell();
  if (file_size < static_cast<std::int64_t>(kEndSize)) return ZipDirResult::kNotZip;

  // The end record sits in the last 22 bytes plus at most a 64 KB comment.
  const std::uint64_t tail =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(file_size), kEndSize + kMaxComment);
  const std::uint64_t tail_start = static_cast<std::uint64_t>(file_size) - tail;
  std::vector<std::uint8_t> buf;
  if (!read_at(f, tail_start, buf, tail)) return ZipDirResult::kNotZip;
  std::size_t end = std::string::npos;
  // The first index tried is tail - 22, the last place where a whole record fits, so the fixed
  // fields read below stay inside buf.
  for (std::size_t i = tail - kEndSize + 1; i-- > 0;) {
    if (le32(&buf[i]) == kEndSig) {
      end = i;
      break;
    }
  }
  if (end == std::string::npos) return ZipDirResult::kNotZip;

  std::uint64_t count = le16(&buf[end + 10]);
  std::uint64_t cd_size = le32(&buf[end + 12]);
  std::uint64_t cd_offset = le32(&buf[end + 16]);
  const std::uint64_t end_offset = tail_start + end;
  std::uint64_t cd_start = cd_offset;
  if (count == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) {
    // The zip64 locator takes the 20 bytes right before the end record, and its bytes 8 to 15 give
    // the position of the zip64 record.
    if (end_offset < 20) return ZipDirResult::kDamaged;
    std::vector<std::uint8_t> loc;
    if (!read_at(f, end_offset - 20, loc, 20) || le32(loc.data()) != kEnd64LocatorSig)
      return ZipDirResult::kDamaged;
    std::vector<std::uint8_t> rec;
    if (!read_at(f, le64(&loc[8]), rec, 56) || le32(rec.data()) != kEnd64Sig)
      return ZipDirResult::kDamaged;
    count = le64(&rec[32]);
    cd_size = le64(&rec[40]);
    cd_start = cd_offset = le64(&rec[48]);
    if (cd_start > end_offset || cd_size > end_offset - cd_start) return ZipDirResult::kDamaged;
  } else {
    // Data before the archive (a self-extractor stub) shifts every offset;
    // the directory ends where the end record begins.
    if (cd_size > end_offset) return ZipDirResult::kDamaged;
    cd_start = end_offset - cd_size;
    if (cd_offset > cd_start) return ZipDirResult::kDamaged;
  }
  // With a 1000-byte stub, an end record at 6200, a directory of 200 bytes and a stored offset of
  // 5000, cd_start is 6000 and shift 1000. The zip64 branch leaves shift at 0.
  const std::uint64_t shift = cd_start - cd_offset;
  // A header takes at least 46 bytes, so a directory of 460 bytes can hold no more than 10
  // entries.
  if (count > cd_size / kCentralSize) return ZipDirResult::kDamaged;

  std::vector<std::uint8_t> cd;
  if (!read_at(f, cd_start, cd, static_cast<std::size_t>(cd_size))) return ZipDirResult::kDamaged;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    if (cd.size() - pos < kCentralSize || le32(&cd[pos]) != kCentralSig)
      return ZipDirResult::kDamaged;
    const std::uint8_t* h = &cd[pos];
    const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
    if (cd.size() - pos - kCentralSize < name_len + extra_len + comment_len)
      return ZipDirResult::kDamaged;
    ZipDirEntry e;
    e.method = le16(h + 10);
    // Not kept in the entry, but apply_zip64 must know whether it is marked to find the offset
    // behind it.
    std::uint64_t csize = le32(h + 20);
    e.size = le32(h + 24);
    e.local_offset = le32(h + 42);
    e.name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_len);
    if (!apply_zip64(h + kCentralSize + name_len, extra_len, e.size, csize, e.local_offset))
      return ZipDirResult::kDamaged;
    e.local_offset += shift;
    // The upper byte of the "version made by" field names the host system; the attribute bits are
    // read as DOS ones only for that host.
    const int host = h[5];
    e.is_volume_label = host == kHostDos && (le32(h + 38) & kDosVolumeLabel) != 0;
    entries.push_back(std::move(e));
    pos += kCentralSize + name_len + extra_len + comment_len;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ZipDirEntry& a, const ZipDirEntry& b) {
    return a.local_offset < b.local_offset;
  });
  return ZipDirResult::kOk;
}

}  // namespace arcfeed
