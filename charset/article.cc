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
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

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
  // The library's check refuses a NUL, which is valid UTF-8 (and a blank
  // once converted).
  for (std::size_t at = 0; at <= s.size();) {
    std::size_t nul = s.find('\0', at);
    if (nul == std::string_view::npos) nul = s.size();
    if (!g_utf8_validate_len(s.data() + at, nul - at, nullptr)) return false;
    at = nul + 1;
  }
  return true;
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

// One encoded word (RFC 2047), "=?charset?B?text?=" or "=?charset?Q?text?=".
struct EncodedWord {
  std::size_t begin = 0, end = 0;  // its place in the header text
  std::string_view charset;        // without a language ("UTF-8" of "UTF-8*de")
  char encoding = 'Q';             // 'B' or 'Q'
  std::string_view text;
};

// The encoded word that begins at `at` ("=?" stands there), if it is one.
std::optional<EncodedWord> encoded_word_at(std::string_view s, std::size_t at) {
  const auto token = [](std::string_view t) {
    return !t.empty() && t.find_first_of(" \t\r\n?") == std::string_view::npos;
  };
  const std::size_t q1 = s.find('?', at + 2);
  if (q1 == std::string_view::npos || q1 + 3 > s.size() || s[q1 + 2] != '?') return std::nullopt;
  const char encoding = static_cast<char>(s[q1 + 1] & ~0x20);  // upper case
  const std::size_t end = s.find("?=", q1 + 3);
  if (end == std::string_view::npos || (encoding != 'B' && encoding != 'Q')) return std::nullopt;
  EncodedWord w;
  w.begin = at;
  w.end = end + 2;
  w.charset = s.substr(at + 2, q1 - at - 2);
  w.encoding = encoding;
  w.text = s.substr(q1 + 3, end - q1 - 3);
  if (!token(w.charset) || (!w.text.empty() && !token(w.text))) return std::nullopt;
  w.charset = w.charset.substr(0, w.charset.find('*'));
  return w;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Appends the bytes the word's text stands for.
void append_word_bytes(const EncodedWord& w, std::string& out) {
  if (w.encoding == 'B') {
    // The decoder drops a last group of letters without its padding, which
    // many senders leave out.
    std::string text(w.text);
    text.resize((text.size() + 3) / 4 * 4, '=');
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, GMIME_CONTENT_ENCODING_BASE64);
    const std::size_t old_size = out.size();
    out.resize(old_size + g_mime_encoding_outlen(&state, text.size()));
    out.resize(old_size +
               g_mime_encoding_flush(&state, text.data(), text.size(), out.data() + old_size));
    return;
  }
  for (std::size_t i = 0; i < w.text.size(); ++i) {
    const char c = w.text[i];
    const int high = c == '=' && i + 2 < w.text.size() ? hex_value(w.text[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(w.text[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += c == '_' ? ' ' : c;
    }
  }
}

// True when `bytes` are whole characters of `charset` (none cut short).
bool whole_characters(std::string_view bytes, std::string_view charset) {
  const std::string name(charset);
  const char* canon = g_mime_charset_canon_name(name.c_str());
  if (same_nocase(canon, "utf-8")) return valid_utf8(bytes);
  return iconv_to_utf8(bytes, g_mime_charset_iconv_name(name.c_str()), true).has_value();
}

// The bytes of a run of adjacent encoded words of one charset, as one text.
// RFC 2047 drops the blanks between the words, which is right for text that
// its sender's program cut into words where it liked: the blanks of the text
// inside the words, a character perhaps split across two. Some programs
// encode each word of a name alone and put the blank between the encoded
// words; when no word of the run holds a blank and each is whole
// characters, the blanks between them are kept, as the sender meant.
std::string run_bytes(const std::vector<EncodedWord>& run) {
  std::vector<std::string> words(run.size());
  bool words_alone = true;
  for (std::size_t i = 0; i < run.size(); ++i) {
    append_word_bytes(run[i], words[i]);
    words_alone = words_alone && words[i].find_first_of(" \t") == std::string::npos &&
                  whole_characters(words[i], run[i].charset);
  }
  std::string bytes;
  for (std::size_t i = 0; i < run.size(); ++i) {
    if (i > 0 && words_alone && run[i].begin > run[i - 1].end) bytes += ' ';
    bytes += words[i];
  }
  return bytes;
}

// The header text with every run of adjacent encoded words of one charset
// made one word, so that the MIME library decodes it whole. It would join
// the encoded text of such words before decoding it, and so stop at the
// padding of the first base64 word and lose the words after it; here each
// word is decoded alone and the bytes joined, which also keeps a character
// split across two words whole, as newsreaders do. All else stays as
// written.
std::string join_adjacent_words(const std::string& text) {
  std::string out;
  std::size_t copied = 0;  // the bytes of `text` before this are in `out`
  std::vector<EncodedWord> run;
  const auto close_run = [&] {
    if (run.size() >= 2) {
      const std::string bytes = run_bytes(run);
      GString base64(g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size()));
      out.append(text, copied, run.front().begin - copied);
      out += "=?";
      out += run.front().charset;
      out += "?B?";
      out += base64.get();
      out += "?=";
      copied = run.back().end;
    }
    run.clear();
  };
  for (std::size_t at = text.find("=?"); at != std::string::npos; at = text.find("=?", at + 1)) {
    const std::optional<EncodedWord> w = encoded_word_at(text, at);
    if (!w) continue;
    const bool adjacent =
        !run.empty() && text.find_first_not_of(" \t", run.back().end) >= w->begin &&
        w->charset.size() == run.front().charset.size() &&
        strncasecmp(w->charset.data(), run.front().charset.data(), w->charset.size()) == 0;
    if (!adjacent) close_run();
    run.push_back(*w);
    at = w->end - 1;
  }
  close_run();
  if (copied == 0) return text;
  out.append(text, copied);
  return out;
}

std::string decode_text(const std::string& utf8) {
  const std::string joined = join_adjacent_words(utf8);
  GString decoded(g_mime_utils_header_decode_text(nullptr, joined.c_str()));
  return decoded ? std::string(decoded.get()) : joined;
}

// From and Reply-To: the display name of the first address, else the address.
std::string decode_address(const std::string& utf8) {
  const std::string joined = join_adjacent_words(utf8);
  GPtr<InternetAddressList> list(internet_address_list_parse(nullptr, joined.c_str()));
  if (list && internet_address_list_length(list.get()) > 0) {
    InternetAddress* first = internet_address_list_get_address(list.get(), 0);
    const char* name = internet_address_get_name(first);
    if (name && *name) return name;
    if (INTERNET_ADDRESS_IS_MAILBOX(first)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
      // A name sent as one encoded word alone is taken for the address.
      if (addr && std::strstr(addr, "=?")) return decode_text(addr);
      if (addr && *addr) return addr;
    }
  }
  return decode_text(joined);
}

// Without the blanks at either end.
std::string trimmed(std::string s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  s.erase(s.find_last_not_of(' ') + 1);
  s.erase(0, first);
  return s;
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
  const std::string raw = undeclared_to_utf8(line.substr(value));
  if (is_address) {
    // The name, the colon and the first blank stay as written, so the line
    // is found as an unconverted one is; further blanks would begin the
    // name.
    out.append(line.substr(0, std::min(value, colon + 2)));
    append_utf8_as_cp437(trimmed(one_line(decode_address(raw))), out);
  } else {
    // The name, the colon and the blanks after it stay as written.
    out.append(line.substr(0, value));
    append_utf8_as_cp437(one_line(decode_text(raw)), out);
  }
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

// What the MIME library holds while it parses a multipart body, measured:
// about 2 KiB for every part and half a KiB for every header line of a part
// or of a message attached in one, however small.
constexpr std::size_t kPartCost = 2048;
constexpr std::size_t kHeaderLineCost = 512;
// What an article may cost it: four times the article, and never less than
// this, which is more than any article sent by a newsreader needs.
constexpr std::size_t kMinParseBudget = std::size_t{16} << 20;

std::string lower_case(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// True when a header line begins a Content-Type field.
bool is_content_type(std::string_view line) {
  if (!starts_with_nocase(line, "Content-Type")) return false;
  const std::size_t colon = line.find_first_not_of(" \t", 12);
  return colon != std::string_view::npos && line[colon] == ':';
}

// The most that parsing `body` ("\n" line ends) may cost, by kPartCost and
// kHeaderLineCost. Every line that begins with "--" is taken for a boundary
// and the lines after it up to an empty line for the header of a part; a
// header whose Content-Type names a message (message/rfc822, or any part of
// a digest) is followed by the message's own header. One pass.
std::size_t parse_cost(std::string_view body, bool digest) {
  enum class Reading { kText, kHeader };
  Reading reading = Reading::kText;
  bool names_message = false;  // the header being read is followed by another
  bool in_type = false;        // the line is of a Content-Type field
  std::size_t cost = kPartCost;
  for (std::size_t at = 0; at < body.size();) {
    std::size_t lf = body.find('\n', at);
    if (lf == std::string_view::npos) lf = body.size();
    const std::string_view line = body.substr(at, lf - at);
    at = lf + 1;
    if (line.starts_with("--")) {
      cost += kPartCost;
      reading = Reading::kHeader;
      names_message = digest;
    } else if (reading == Reading::kText) {
      continue;
    } else if (line.empty()) {
      reading = names_message ? Reading::kHeader : Reading::kText;
      names_message = false;
    } else {
      cost += kHeaderLineCost;
      const bool continued = line[0] == ' ' || line[0] == '\t';
      in_type = continued ? in_type : is_content_type(line);
      if (in_type) {
        const std::string type = lower_case(line);
        names_message = names_message || type.find("message/") != std::string::npos;
        digest = digest || type.find("multipart/digest") != std::string::npos;
      }
    }
  }
  return cost;
}

// Said at the top of the text of an article whose MIME structure would cost
// more than its budget to take apart: its body is stored as it came.
constexpr std::string_view kTooLarge = "[MIME structure too large to decode: stored as received]\n";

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
  if (parse_cost(body, lower_case(mime.type).find("multipart/digest") != std::string::npos) >
      std::max(4 * text.size(), kMinParseBudget)) {
    out += kTooLarge;
    append_undeclared(body, out);
    if (!body.empty() && body.back() != '\n') out += '\n';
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

// A NUL stands for a blank: the rest of its line is text all the same, and
// nothing that reads text as C strings may end it there.
void blank_nuls(std::string& s) {
  if (s.find('\0') != std::string::npos) std::replace(s.begin(), s.end(), '\0', ' ');
}

// The article with "\r\n" line ends made "\n" and NULs made blanks.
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
  blank_nuls(text);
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
  // A NUL is made a blank by the conversion.
  return (at >= article.size() || all_7bit(article.substr(at))) &&
         article.find('\0') == std::string_view::npos;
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
  blank_nuls(out);  // those a transfer encoding or a charset gave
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
