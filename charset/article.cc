// Articles through the MIME library (structure, transfer encodings, encoded
// words) and iconv (charsets) into code page 437.
#include "charset/article.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>

#include "charset/cp437.h"

namespace charset {

namespace {
constexpr const char* kPinnedCharsets[] = {"WINDOWS-1252", "ISO-8859-1", "ISO-8859-15"};
}  // namespace

MimeLibrary::MimeLibrary() {
  g_mime_init();
  static_assert(std::size(kPinnedCharsets) == std::tuple_size_v<decltype(pinned_)>);
  for (std::size_t i = 0; i < pinned_.size(); ++i)
    pinned_[i] = iconv_open("UTF-8", kPinnedCharsets[i]);  // (iconv_t)-1 when missing
}

MimeLibrary::~MimeLibrary() {
  for (void* cd : pinned_)
    if (cd != reinterpret_cast<void*>(-1)) iconv_close(static_cast<iconv_t>(cd));
  g_mime_shutdown();
}

namespace {

// ---------------------------------------------------------------------------
// Small owners of what the libraries hand out.

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GString = std::unique_ptr<char, GFree>;

class Iconv {
 public:
  Iconv(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool same_nocase(const char* a, const char* b) {
  return a && b && strcasecmp(a, b) == 0;
}

bool all_7bit(std::string_view s) {
  unsigned char seen = 0;
  for (const char c : s) seen |= static_cast<unsigned char>(c);
  return seen < 0x80;
}

bool valid_utf8(std::string_view s) {
  return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

// ---------------------------------------------------------------------------
// Charsets: everything becomes UTF-8 first, then code page 437.

// `bytes` in `from` as UTF-8. With `strict`, nothing when a byte sequence is
// not of that charset; otherwise such a byte becomes '?'. Nothing when iconv
// does not know the charset.
std::optional<std::string> iconv_to_utf8(std::string_view bytes, const char* from, bool strict) {
  Iconv cd("UTF-8", from);
  if (!cd.ok()) return std::nullopt;
  std::string out;
  out.resize(bytes.size() * 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  std::size_t used = 0;
  for (bool flushing = false;;) {
    char* dst = out.data() + used;
    std::size_t dst_left = out.size() - used;
    const std::size_t r = flushing ? iconv(cd.get(), nullptr, nullptr, &dst, &dst_left)
                                   : iconv(cd.get(), &in, &in_left, &dst, &dst_left);
    used = static_cast<std::size_t>(dst - out.data());
    if (r != static_cast<std::size_t>(-1)) {
      if (flushing) break;
      flushing = true;
      continue;
    }
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
    } else if (strict) {
      return std::nullopt;
    } else {  // EILSEQ, or EINVAL: a sequence cut short at the end
      out.resize(std::max(out.size(), used + 1));
      out[used++] = '?';
      ++in;
      --in_left;
      if (in_left == 0) flushing = true;
    }
  }
  out.resize(used);
  return out;
}

// windows-1252, the usual charset of undeclared 8-bit news; its five unused
// bytes become '?'.
std::string from_windows_1252(std::string_view bytes) {
  if (auto s = iconv_to_utf8(bytes, "WINDOWS-1252", false)) return *std::move(s);
  // Without the converter: what is 7-bit stays, the rest is unreadable.
  std::string out(bytes);
  for (char& c : out)
    if (static_cast<unsigned char>(c) >= 0x80) c = '?';
  return out;
}

// Appends bytes of no known charset in code page 437: UTF-8 when they are
// valid UTF-8, otherwise windows-1252.
void append_undeclared(std::string_view bytes, std::string& out) {
  if (!append_valid_utf8_as_cp437(bytes, out)) append_utf8_as_cp437(from_windows_1252(bytes), out);
}

// The same as UTF-8.
std::string undeclared_to_utf8(std::string_view bytes) {
  if (all_7bit(bytes) || valid_utf8(bytes)) return std::string(bytes);
  return from_windows_1252(bytes);
}

// Bytes declared to be in `charset` (may be null) as UTF-8, by the fallback
// rules of undeclared text where the declaration is missing, us-ascii,
// unknown or wrong for the bytes.
std::string declared_to_utf8(std::string_view bytes, const char* charset) {
  if (all_7bit(bytes)) return std::string(bytes);
  const char* canon = charset && *charset ? g_mime_charset_canon_name(charset) : nullptr;
  if (!canon || same_nocase(canon, "us-ascii") || same_nocase(canon, "utf-8"))
    return undeclared_to_utf8(bytes);
  // Much text labelled Latin-1 is windows-1252, which only adds characters
  // where Latin-1 has invisible controls: browsers and newsreaders read it so.
  if (same_nocase(canon, "iso-8859-1")) return from_windows_1252(bytes);
  if (auto s = iconv_to_utf8(bytes, g_mime_charset_iconv_name(charset), true)) {
    return *std::move(s);
  }
  return undeclared_to_utf8(bytes);
}

void append_cp437_lines(std::string_view utf8, std::string& out) {
  // "\r\n" becomes "\n" on the way.
  for (std::size_t at = 0; at < utf8.size();) {
    std::size_t cr = utf8.find("\r\n", at);
    if (cr == std::string_view::npos) cr = utf8.size();
    append_utf8_as_cp437(utf8.substr(at, cr - at), out);
    if (cr == utf8.size()) break;
    out += '\n';
    at = cr + 2;
  }
}

// ---------------------------------------------------------------------------
// The header.

// Decoded header text made one line: the controls an encoded word may hold
// become blanks.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return text;
}

std::string decode_text(const std::string& utf8) {
  GString decoded(g_mime_utils_header_decode_text(nullptr, utf8.c_str()));
  return decoded ? std::string(decoded.get()) : utf8;
}

// From and Reply-To: the display name of the first address, else the address.
std::string decode_address(const std::string& utf8) {
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, utf8.c_str()));
  if (list && internet_address_list_length(list.get()) > 0) {
    InternetAddress* first = internet_address_list_get_address(list.get(), 0);
    const char* name = internet_address_get_name(first);
    if (name && *name) return name;
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
      if (addr && *addr) return addr;
    }
  }
  return decode_text(utf8);
}

// What the header says of the body's MIME form: the unfolded values.
struct MimeFields {
  bool any = false;  // MIME-Version or one of the three below
  std::string type, encoding, disposition;
};

// One unfolded header line, converted; its MIME fields noted.
void append_header_line(std::string_view line, std::string& out, MimeFields& mime) {
  const std::size_t colon = line.find(':');
  const std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
  const auto named = [&](std::string_view n) {
    return name.size() == n.size() && starts_with_nocase(name, n);
  };
  std::size_t value = colon + 1;
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
  if (!name.empty() && (name[0] == 'C' || name[0] == 'c' || name[0] == 'M' || name[0] == 'm')) {
    const std::string_view v = line.substr(value);
    if (named("Content-Type")) {
      mime.type = v;
    } else if (named("Content-Transfer-Encoding")) {
      mime.encoding = v;
    } else if (named("Content-Disposition")) {
      mime.disposition = v;
    }
    mime.any = mime.any || named("Content-Type") || named("Content-Transfer-Encoding") ||
               named("Content-Disposition") || named("MIME-Version");
  }
  const bool is_address = named("From") || named("Reply-To");
  const bool is_subject = named("Subject");
  if (!is_address && !is_subject) {
    append_undeclared(line, out);
    out += '\n';
    return;
  }
  // The name, the colon and the blanks after it stay as written, so the
  // line is found as an unconverted one is.
  out.append(line.substr(0, value));
  const std::string raw = undeclared_to_utf8(line.substr(value));
  append_utf8_as_cp437(one_line(is_address ? decode_address(raw) : decode_text(raw)), out);
  out += '\n';
}

void append_header(std::string_view header, std::string& out, MimeFields& mime) {
  std::string line;  // the logical line being unfolded
  bool have_line = false;
  for (std::size_t at = 0; at < header.size();) {
    std::size_t lf = header.find('\n', at);
    if (lf == std::string_view::npos) lf = header.size();
    const std::string_view physical = header.substr(at, lf - at);
    at = lf + 1;
    if (have_line && !physical.empty() && (physical[0] == ' ' || physical[0] == '\t')) {
      line += physical;
      continue;
    }
    if (have_line) append_header_line(line, out, mime);
    line.assign(physical);
    have_line = true;
  }
  if (have_line) append_header_line(line, out, mime);
}

// ---------------------------------------------------------------------------
// The body.

// The bytes a stream holds from its start.
std::string read_stream(GMimeStream* stream) {
  std::string out;
  g_mime_stream_reset(stream);
  char buf[4096];
  for (;;) {
    const gssize n = g_mime_stream_read(stream, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What each byte is in base64: 1 a letter of its alphabet, 2 white space,
// 3 the padding '=', 0 anything else.
constexpr std::array<std::uint8_t, 256> kBase64Class = [] {
  std::array<std::uint8_t, 256> c{};
  for (const char ch :
       std::string_view("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"))
    c[static_cast<unsigned char>(ch)] = 1;
  for (const char ch : std::string_view(" \t\r\n")) c[static_cast<unsigned char>(ch)] = 2;
  c['='] = 3;
  return c;
}();

// The size of what base64 content decodes to (three bytes for every four
// letters, less the padding), or nothing when it is no sound base64: a byte
// out of its alphabet, or a letter after the padding. Its decoder would make
// noise of such content.
std::optional<std::size_t> base64_size(std::string_view s) {
  std::size_t letters = 0;
  bool padding = false;
  for (const char c : s) {
    switch (kBase64Class[static_cast<unsigned char>(c)]) {
      case 1:
        if (padding) return std::nullopt;
        ++letters;
        break;
      case 2:
        break;
      case 3:
        padding = true;
        break;
      default:
        return std::nullopt;
    }
  }
  return letters / 4 * 3 + (letters % 4 == 0 ? 0 : letters % 4 - 1);
}

// One leaf of the MIME structure: what its header says and its content as
// it stands in the article.
struct Leaf {
  GMimeContentType* type = nullptr;                // never null
  GMimeContentDisposition* disposition = nullptr;  // null when there is none
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
  std::string_view raw;
};

// The content with its transfer encoding undone; broken base64 is left as
// found.
std::string decoded(const Leaf& leaf) {
  switch (leaf.encoding) {
    case GMIME_CONTENT_ENCODING_BASE64:
      if (!base64_size(leaf.raw)) return std::string(leaf.raw);
      break;
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
    case GMIME_CONTENT_ENCODING_UUENCODE:
      break;
    default:
      return std::string(leaf.raw);
  }
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, leaf.encoding);
  std::string out(g_mime_encoding_outlen(&state, leaf.raw.size()), '\0');
  out.resize(g_mime_encoding_flush(&state, leaf.raw.data(), leaf.raw.size(), out.data()));
  return out;
}

// The size of the decoded content; sound base64 is measured, not decoded.
std::size_t decoded_size(const Leaf& leaf) {
  if (leaf.encoding == GMIME_CONTENT_ENCODING_BASE64) {
    if (const std::optional<std::size_t> size = base64_size(leaf.raw)) return *size;
  }
  return decoded(leaf).size();
}

// format=flowed (RFC 3676) as the sender broke it: the lines stay, a blank
// put before a line that begins with a blank, "From " or ">" goes again.
// Quoted lines keep their "> " as it stands.
std::string unstuff(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] == ' ') ++at;
    std::size_t lf = text.find('\n', at);
    lf = lf == std::string::npos ? text.size() : lf + 1;
    out.append(text, at, lf - at);
    at = lf;
  }
  return out;
}

struct Walk {
  bool have_text = false;  // the text of the article has been written
  std::string& out;
};

void append_text_lines(std::string_view utf8, Walk& walk) {
  append_cp437_lines(utf8, walk.out);
  if (!utf8.empty() && utf8.back() != '\n') walk.out += '\n';
  walk.have_text = true;
}

// "[attachment: NAME, TYPE, N bytes]", N the size of the decoded content.
void append_attachment(const char* name, GMimeContentType* type, gssize size, Walk& walk) {
  GString mime_type(g_mime_content_type_get_mime_type(type));
  std::string line = "[attachment: ";
  line += name && *name ? undeclared_to_utf8(name) : std::string("unnamed");
  line += ", ";
  line += mime_type ? mime_type.get() : "application/octet-stream";
  line += ", ";
  line += std::to_string(size < 0 ? 0 : size);
  line += " bytes]";
  append_utf8_as_cp437(one_line(line), walk.out);
  walk.out += '\n';
}

bool is_plain_text(GMimeContentType* type, GMimeContentDisposition* disposition) {
  // A text file sent as an attachment is not the article's text.
  return g_mime_content_type_is_type(type, "text", "plain") &&
         (!disposition || !g_mime_content_disposition_is_attachment(disposition));
}

void walk_leaf(const Leaf& leaf, Walk& walk) {
  if (walk.have_text || !is_plain_text(leaf.type, leaf.disposition)) {
    const char* name = leaf.disposition
                           ? g_mime_content_disposition_get_parameter(leaf.disposition, "filename")
                           : nullptr;
    if (!name) name = g_mime_content_type_get_parameter(leaf.type, "name");
    append_attachment(name, leaf.type, static_cast<gssize>(decoded_size(leaf)), walk);
    return;
  }
  const std::string content = decoded(leaf);
  const char* charset = g_mime_content_type_get_parameter(leaf.type, "charset");
  std::string utf8 = declared_to_utf8(content, charset);
  if (same_nocase(g_mime_content_type_get_parameter(leaf.type, "format"), "flowed"))
    utf8 = unstuff(std::move(utf8));
  append_text_lines(utf8, walk);
}

void walk_object(GMimeObject* object, Walk& walk);

void walk_multipart(GMimeMultipart* multipart, Walk& walk) {
  const int count = g_mime_multipart_get_count(multipart);
  if (count == 0) {
    // No part was found (the boundary is missing or never comes): the
    // library kept everything as the preface, which is the text as found.
    const char* preface = g_mime_multipart_get_prologue(multipart);
    if (preface && *preface) append_text_lines(undeclared_to_utf8(preface), walk);
    return;
  }
  GMimeContentType* type = g_mime_object_get_content_type(GMIME_OBJECT(multipart));
  if (!walk.have_text && g_mime_content_type_is_type(type, "multipart", "alternative")) {
    // The same text in several forms: the plain one alone stands for all.
    for (int i = 0; i < count; ++i) {
      GMimeObject* part = g_mime_multipart_get_part(multipart, i);
      if (GMIME_IS_PART(part) && is_plain_text(g_mime_object_get_content_type(part),
                                               g_mime_object_get_content_disposition(part))) {
        walk_object(part, walk);
        return;
      }
    }
  }
  for (int i = 0; i < count; ++i) walk_object(g_mime_multipart_get_part(multipart, i), walk);
}

void walk_object(GMimeObject* object, Walk& walk) {
  if (GMIME_IS_MULTIPART(object)) {
    walk_multipart(GMIME_MULTIPART(object), walk);
  } else if (GMIME_IS_PART(object)) {
    GMimePart* part = GMIME_PART(object);
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    GMimeStream* stream = content ? g_mime_data_wrapper_get_stream(content) : nullptr;
    const std::string raw = stream ? read_stream(stream) : std::string();
    walk_leaf(
        {g_mime_object_get_content_type(object), g_mime_object_get_content_disposition(object),
         g_mime_part_get_content_encoding(part), raw},
        walk);
  } else {  // an attached message
    GPtr<GMimeStream> counter(g_mime_stream_null_new());
    const gssize size = g_mime_object_write_content_to_stream(object, nullptr, counter.get());
    append_attachment(nullptr, g_mime_object_get_content_type(object), size, walk);
  }
}

// The body of `text` (the whole article, "\n" line ends), which begins at
// `body_start`; `mime` holds the MIME fields of its header. Only a multipart article goes through
// the MIME parser: the single part of any other is read from its header fields, much faster.
void append_body(const std::string& text, std::size_t body_start, const MimeFields& mime,
                 std::string& out) {
  const std::string_view body = std::string_view(text).substr(body_start);
  Walk walk{false, out};
  if (!mime.any) {  // 8-bit text without MIME headers
    append_undeclared(body, out);
    if (!body.empty() && body.back() != '\n') out += '\n';
    return;
  }
  GPtr<GMimeContentType> type(
      g_mime_content_type_parse(nullptr, mime.type.empty() ? "text/plain" : mime.type.c_str()));
  if (!g_mime_content_type_is_type(type.get(), "multipart", "*")) {
    // A single text part is the article's text, whatever its disposition.
    GPtr<GMimeContentDisposition> disposition(
        mime.disposition.empty() || g_mime_content_type_is_type(type.get(), "text", "plain")
            ? nullptr
            : g_mime_content_disposition_parse(nullptr, mime.disposition.c_str()));
    walk_leaf({type.get(), disposition.get(),
               g_mime_content_encoding_from_string(mime.encoding.c_str()), body},
              walk);
    return;
  }
  // The parser is given the MIME fields alone: every other header line
  // would cost it an object.
  std::string part = "Content-Type: " + mime.type + "\n";
  if (!mime.encoding.empty()) part += "Content-Transfer-Encoding: " + mime.encoding + "\n";
  part += '\n';
  part += body;
  GPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(part.data(), part.size()));
  GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
  GPtr<GMimeObject> root(g_mime_parser_construct_part(parser.get(), nullptr));
  if (!root) {
    append_text_lines(undeclared_to_utf8(body), walk);
    return;
  }
  walk_object(root.get(), walk);
}

// The article with "\r\n" line ends made "\n".
std::string unix_line_ends(std::string_view article) {
  std::string text;
  text.reserve(article.size());
  for (std::size_t at = 0; at < article.size();) {
    std::size_t cr = article.find("\r\n", at);
    if (cr == std::string_view::npos) cr = article.size();
    text.append(article.substr(at, cr - at));
    if (cr == article.size()) break;
    text += '\n';
    at = cr + 2;
  }
  return text;
}

}  // namespace

bool is_plain(std::string_view article) {
  std::size_t at = 0;
  while (at < article.size()) {
    std::size_t lf = article.find('\n', at);
    if (lf == std::string_view::npos) lf = article.size();
    std::string_view line = article.substr(at, lf - at);
    at = lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the header ends
    char last = 0;
    for (const char c : line) {
      if (static_cast<unsigned char>(c) >= 0x80 || (last == '=' && c == '?')) return false;
      last = c;
    }
    if ((line[0] == 'M' || line[0] == 'm') && starts_with_nocase(line, "MIME-Version:"))
      return false;
    if ((line[0] == 'C' || line[0] == 'c') &&
        (starts_with_nocase(line, "Content-Type:") ||
         starts_with_nocase(line, "Content-Transfer-Encoding:")))
      return false;
  }
  return at >= article.size() || all_7bit(article.substr(at));
}

std::string to_cp437(std::string_view article) {
  const std::string text = unix_line_ends(article);
  // The header ends at the first empty line; an article without one is all
  // header.
  std::size_t header_end = text.size();
  std::size_t body_start = text.size();
  if (text.starts_with('\n')) {
    header_end = 0;
    body_start = 1;
  } else if (const std::size_t blank = text.find("\n\n"); blank != std::string::npos) {
    header_end = blank + 1;
    body_start = blank + 2;
  }
  std::string out;
  out.reserve(text.size() + 256);
  MimeFields mime;
  append_header(std::string_view(text).substr(0, header_end), out, mime);
  if (body_start == text.size() && header_end == text.size()) return out;
  out += '\n';
  append_body(text, body_start, mime, out);
  return out;
}

std::string cp437_to_utf8(std::string_view cp437) {
  std::string out;
  out.reserve(cp437.size() + cp437.size() / 2);
  for (const char c : cp437) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == kStoredLineEnd) {
      out += '\n';
    } else {
      out += cp437_byte_as_utf8(byte);
    }
  }
  return out;
}

}  // namespace charset
