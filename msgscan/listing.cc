#include "msgscan/listing.h"

#include <string_view>

#include "charset/cp437.h"
#include "msgbase/reader.h"

namespace msgscan {

using msgbase::HeaderBlock;
using msgbase::Item;
using msgbase::Reader;

namespace {

// A text field for the table: control bytes would break the line or the
// terminal, so they show as '.'; other bytes go out as stored, or with
// `utf8` as the UTF-8 of their code page 437 character (a field keeps its
// width in characters: one per byte).
std::string shown(std::string_view field, bool utf8) {
  std::string out;
  out.reserve(field.size());
  for (const char c : field) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127)
      out += '.';
    else if (utf8 && u >= 0x80)
      out += charset::cp437_byte_as_utf8(u);
    else
      out += c;
  }
  return out;
}

bool open_or_say(dosio::Platform& platform, Reader& reader, const std::string& path,
                 std::FILE* err) {
  if (reader.open(platform, path)) return true;
  std::fprintf(err, "msgscan: %s: %s\n", path.c_str(), reader.error().c_str());
  return false;
}

}  // namespace

int list_base(dosio::Platform& platform, const std::string& path, std::FILE* out, std::FILE* err,
              bool utf8) {
  Reader reader;
  if (!open_or_say(platform, reader, path, err)) return 1;
  const HeaderBlock& hb = reader.header();
  std::fprintf(out, "Base %s: %lld bytes, %lld blocks\n", path.c_str(),
               static_cast<long long>(reader.length()),
               static_cast<long long>(reader.whole_blocks()));
  std::fprintf(out, "Highest number %lu, lowest number %lu, active messages %lu\n",
               static_cast<unsigned long>(*hb.high), static_cast<unsigned long>(*hb.low),
               static_cast<unsigned long>(*hb.active));
  // Bytes 12-15 hold a fourth number that no program here uses: shown, so a
  // base made elsewhere with another value there can be told apart.
  std::fprintf(out, "Fourth number %lu (unused: gleaner creates it as 0 and never changes it)\n\n",
               static_cast<unsigned long>(*hb.fourth));
  const char* const kRow = "%10s  %-8s  %-5s  %-25s  %-25s  %-25s  %6s  %10s\n";
  std::fprintf(out, kRow, "Number", "Date", "Time", "To", "From", "Subject", "Blocks", "At block");
  int status = 0;
  Item it;
  while (reader.next(it)) {
    if (it.kind == Item::kPartial) {
      std::fprintf(err, "msgscan: %s: block %lld: %lld bytes left, too few for a message header\n",
                   path.c_str(), static_cast<long long>(it.block),
                   static_cast<long long>(it.partial_bytes));
      status = 1;
      continue;
    }
    if (it.kind == Item::kNoHeader) {
      if (it.next_block > reader.whole_blocks())
        std::fprintf(err, "msgscan: %s: block %lld: no message header; the rest skipped\n",
                     path.c_str(), static_cast<long long>(it.block));
      else
        std::fprintf(err, "msgscan: %s: block %lld: no message header; skipped to block %lld\n",
                     path.c_str(), static_cast<long long>(it.block),
                     static_cast<long long>(it.next_block));
      status = 1;
      continue;
    }
    const auto n = it.number();
    // Padded by hand: a UTF-8 field has more bytes than characters.
    const auto column = [&](std::string_view field, std::size_t width) {
      std::string text = shown(field, utf8);
      if (field.size() < width) text.append(width - field.size(), ' ');
      return text;
    };
    std::fprintf(out, "%10s  %s  %s  %s  %s  %s  %6s  %10s\n", n ? std::to_string(*n).c_str() : "?",
                 column(it.date(), 8).c_str(), column(it.time(), 5).c_str(),
                 column(it.to(), 25).c_str(), column(it.from(), 25).c_str(),
                 column(it.subject(), 25).c_str(), std::to_string(it.block_count()).c_str(),
                 std::to_string(it.block).c_str());
    if (it.count_unusable) {
      std::fprintf(err, "msgscan: %s: block %lld: block count %d does not fit the file\n",
                   path.c_str(), static_cast<long long>(it.block), it.block_count());
      status = 1;
    }
  }
  if (!reader.error().empty()) {
    std::fprintf(err, "msgscan: %s: %s\n", path.c_str(), reader.error().c_str());
    status = 1;
  }
  return status;
}

int print_text(dosio::Platform& platform, const std::string& path, std::uint32_t number,
               std::FILE* out, std::FILE* err, bool utf8) {
  Reader reader;
  if (!open_or_say(platform, reader, path, err)) return 1;
  Item it;
  // Each stored line end as a line end; with `utf8` every other byte as the
  // UTF-8 of its code page 437 character.
  const auto write = [&](std::string_view bytes) {
    for (const char ch : bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (c == msgbase::kLineEnd) {
        std::fputc('\n', out);
      } else if (utf8 && c >= 0x80) {
        const std::string_view u = charset::cp437_byte_as_utf8(c);
        std::fwrite(u.data(), 1, u.size(), out);
      } else {
        std::fputc(c, out);
      }
    }
  };
  while (reader.next(it)) {
    if (it.kind != Item::kMessage || it.number() != number) continue;
    if (reader.text(it, write)) return 0;
    std::fprintf(err, "msgscan: %s: message %lu: text cut short (block count %d)\n", path.c_str(),
                 static_cast<unsigned long>(number), it.block_count());
    return 1;
  }
  if (!reader.error().empty())
    std::fprintf(err, "msgscan: %s: %s\n", path.c_str(), reader.error().c_str());
  else
    std::fprintf(err, "msgscan: %s: no message %lu\n", path.c_str(),
                 static_cast<unsigned long>(number));
  return 1;
}

}  // namespace msgscan
