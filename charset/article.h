// An article of a news batch made readable on the board: MIME structure,
// transfer encodings, encoded header words and charsets decoded, and the
// text written in code page 437.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace charset {

// Keeps the MIME library set up while it lives. Its set-up and shut-down act
// on the whole process, and once shut down it cannot be set up again: make
// one holder per process, owned by main, before the first to_cp437 call.
class MimeLibrary {
 public:
  MimeLibrary();
  ~MimeLibrary();
  MimeLibrary(const MimeLibrary&) = delete;
  MimeLibrary& operator=(const MimeLibrary&) = delete;

 private:
  // Converters (iconv_t) of the usual 8-bit charsets, held open so that the
  // C library keeps their modules loaded: opened and closed for every
  // article, they would be loaded and unloaded again and again.
  std::array<void*, 3> pinned_{};
};

// True when the article (its header, an empty line, its body; "\n" or
// "\r\n" line ends) needs no conversion: every byte 7-bit and none NUL, and
// no MIME-Version, Content-Type or Content-Transfer-Encoding header and no
// "=?" in its header. One pass over the bytes; needs no MimeLibrary.
bool is_plain(std::string_view article);

// The article converted for the board, lines ended by "\n":
// - the header unfolded, every line kept except that From, Reply-To and
//   Subject have their encoded words decoded (adjacent words read as one
//   text, the blanks between them dropped; From and Reply-To reduced to the
//   display name, else the address, with one blank after the colon) and
//   8-bit bytes are read as UTF-8 when valid, else as windows-1252;
// - the empty line (only when the article has one);
// - the body: its text/plain part (of a multipart the first, of an
//   alternative the plain one) decoded from its transfer encoding and
//   charset (none, unknown, us-ascii with 8-bit bytes, or wrong for its
//   bytes: UTF-8 when valid, else windows-1252; ISO-8859-1 is read as
//   windows-1252), format=flowed space-stuffing removed; every other part
//   one line "[attachment: NAME, TYPE, N bytes]".
// Everything is written in code page 437 (see cp437.h): no byte of the
// result is 227, and a NUL is written as a blank. Broken MIME (bad base64,
// missing boundary) gives the text as found; so does a multipart body whose
// parts would cost the MIME library more than four times the article (at
// least 16 MiB), after the line "[MIME structure too large to decode: stored
// as received]". Nothing throws and nothing of the text is dropped.
std::string to_cp437(std::string_view article);

// One line of stored text (code page 437) as UTF-8; byte 227, the stored
// line end, becomes "\n".
std::string cp437_to_utf8(std::string_view cp437);

}  // namespace charset
