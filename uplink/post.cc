/*
 * Posts the board's own messages to the news server as articles. Poster::run takes the lock, loads
 * the saved numbers and the list of bases, and has scan turn the new messages of each base into
 * finished articles. Only then does it open the history and connect, and post_one sends the
 * articles one at a time, saving the base's number after each. The free functions above Poster do
 * the text work, from code page 437 to UTF-8 headers, body and wire form. A Stop that tests true
 * ends the run with its status, while local_error_ records trouble that lets the other bases go
 * on.
 */
#include "uplink/post.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <set>
#include <vector>

#include "charset/cp437.h"
#include "dosio/dosio.h"
#include "dosio/fsops.h"
#include "history/history.h"
#include "msgbase/base.h"
#include "msgbase/reader.h"
#include "uplink/state.h"
#include "version.h"

namespace uplink {
namespace {

constexpr std::size_t kMaxLine = 998;  // bytes of a line of an article, its CR LF not counted
// Unlike kMaxLine this is a wish and not a limit: a single word longer than this still goes out in
// one piece.
constexpr std::size_t kFoldAt = 78;    // a header line is folded before it grows past this

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

// The length of the UTF-8 sequence at s[i], 0 when none starts there.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
  // byte such as 0xA9 matches no case and gives 0.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  // A sequence cut off by the end of the text counts as none, so the loop below stays inside the
  // string.
  if (n == 0 || i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k)
    if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return 0;
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Cannot fail, since each Latin-1 byte is the character of the same number. 0xE9 becomes 0xC0 | 3
// and 0x80 | 0x29, that is C3 A9.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      out += static_cast<char>(0xc0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3f));
    }
  }
  return out;
}

// RFC 2047 encoded words (Q) for UTF-8 text, each at most 75 characters,
// never splitting a character; separated by blanks, which readers drop
// between encoded words.
std::string encoded_words(std::string_view utf8) {
  static const char kHex[] = "0123456789ABCDEF";
  constexpr std::string_view kOpen = "=?UTF-8?Q?", kClose = "?=";
  // 75 less 10 and 2 leaves 63 characters. One UTF-8 character takes at most 12 (four bytes of
  // "=XX"), so it fits into an empty word.
  constexpr std::size_t kRoom = 75 - kOpen.size() - kClose.size();
  std::string out, word;
  const auto flush = [&] {
    if (word.empty()) return;
    if (!out.empty()) out += ' ';
    out.append(kOpen).append(word).append(kClose);
    word.clear();
  };
  for (std::size_t i = 0; i < utf8.size();) {
    std::size_t n = utf8_length(utf8, i);
    // A byte that starts no sequence is encoded by itself, so the loop moves on whatever the
    // input.
    if (n == 0) n = 1;
    std::string piece;
    for (std::size_t k = i; k < i + n; ++k) {
      const auto b = static_cast<unsigned char>(utf8[k]);
      if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '!' ||
          b == '*' || b == '+' || b == '-' || b == '/') {
        piece += static_cast<char>(b);
      } else if (b == ' ') {
        // A raw blank would end the encoded word, and header_line could fold in the middle of it;
        // Q encoding writes '_' instead.
        piece += '_';
      } else {
        piece += '=';
        piece += kHex[b >> 4];
        piece += kHex[b & 15];
      }
    }
    // The check comes before the piece is added, so a character that does not fit moves whole into
    // the next word.
    if (word.size() + piece.size() > kRoom) flush();
    word += piece;
    i += n;
  }
  flush();
  return out;
}

// "Name: value", folded at blanks so that lines stay short where they can;
// a word longer than a line may be is cut (it cannot be sent whole).
std::string header_line(std::string_view name, std::string_view value) {
  std::string out(name);
  out += ':';
  std::size_t line_start = 0;
  std::size_t i = 0;
  bool first = true;
  while (i < value.size()) {
    while (i < value.size() && value[i] == ' ') ++i;
    if (i >= value.size()) break;
    std::size_t end = value.find(' ', i);
    if (end == std::string_view::npos) end = value.size();
    std::string_view word = value.substr(i, end - i);
    // A line of 70 characters still takes a word of 7 (70 + 1 + 7 = 78), while one of 8 goes to
    // the next line. The first word stays beside the name, so no header starts with an empty line.
    if (!first && out.size() - line_start + 1 + word.size() > kFoldAt) {
      out += "\n";
      line_start = out.size();
    }
    if (word.size() > kMaxLine - 2) word = word.substr(0, kMaxLine - 2);
    // After a fold this blank also marks the line as a continuation of the header. Runs of blanks
    // in the value come out as one.
    out += ' ';
    out.append(word);
    first = false;
    i = end;
  }
  out += '\n';
  return out;
}

// A display name as a From line may hold it: encoded when it is not ASCII,
// quoted when it holds characters with a meaning in an address ('.' is
// left alone, as readers take it).
std::string display_name(std::string_view utf8) {
  // This test comes first because encoded words are not recognized inside quotes. Encoding also
  // covers the special characters, so no quoting is needed then.
  if (!is_ascii(utf8)) return encoded_words(utf8);
  if (utf8.find_first_of("()<>[]:;@\\,\"") == std::string_view::npos) return std::string(utf8);
  std::string out = "\"";
  for (const char c : utf8) {
    // Within the quotes only these two need a backslash: Tom "T" becomes "Tom \"T\"".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// The caller's name in plain letters for the address part: the accented
// letters of code page 437 without their accents.
std::string ascii_name(std::string_view cp437) {
  // Indexed by byte less 0x80, with 38 entries, so the bound 0xa5 below must match its length.
  // 0x91 is entry 17, "ae"; empty entries drop their byte, as do the bytes above the table except
  // 0xe1.
  static const char* const kLetters[] = {"C", "u", "e", "a", "a", "a", "a", "c",  "e",  "e",
                                         "e", "i", "i", "i", "A", "A", "E", "ae", "AE", "o",
                                         "o", "o", "u", "u", "y", "O", "U", "",   "",   "",
                                         "",  "",  "a", "i", "o", "u", "n", "N"};  // 0x80 .. 0xa5
  std::string out;
  for (const char c : cp437) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out += c;
    else if (b <= 0xa5)
      out += kLetters[b - 0x80];
    else if (b == 0xe1)
      out += "ss";
  }
  return out;
}

// A stored field without the blanks (and NULs) that pad it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\0')) s.remove_prefix(1);
  return s;
}

// A CR or LF in a stored name or subject would otherwise end its header line and let the rest pass
// for another header.
void append_utf8_line(std::string_view cp437, std::string& out) {
  for (const char c : cp437) {
    const auto b = static_cast<unsigned char>(c);
    if (b == 0 || b == '\r' || b == '\n')
      out += ' ';  // no control byte of the wire in a line
    else
      out.append(charset::cp437_byte_as_utf8(b));
  }
}

}  // namespace

bool marked_for_network(std::uint8_t echo) {
  return echo != ' ' && echo != 0;
}

// Lists the statuses that may go out, so a message with any other status byte stays on the board.
bool public_status(std::uint8_t status) {
  return status == ' ' || status == '-';
}

std::string post_message_id(std::string_view domain, const Destination& to, std::uint32_t number) {
  // Only characters a Message-ID may hold, whatever the group's name.
  std::string group;
  for (const char c : to.group) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_' || c == '+';
    // A dot may not come first or follow another dot, so "a..b" becomes "a._b".
    group += ok && !(c == '.' && (group.empty() || group.back() == '.')) ? c : '_';
  }
  std::string made;
  for (const char c : to.made)
    if (c >= '0' && c <= '9') made += c;
  return "<" + std::to_string(number) + "." + (made.empty() ? "0" : made) + "." + group + "@" +
         std::string(domain) + ">";
}

// Reads MM-DD-YY and HH:MM as local time and writes the date of an article with its zone. The
// characters between the numbers are not checked. On false `out` keeps what it held.
bool article_date(std::string_view date, std::string_view time, std::string& out) {
  const auto num = [](std::string_view s, std::size_t at, int& v) {
    if (at + 2 > s.size() || s[at] < '0' || s[at] > '9' || s[at + 1] < '0' || s[at + 1] > '9')
      return false;
    v = (s[at] - '0') * 10 + (s[at + 1] - '0');
    return true;
  };
  int mon = 0, day = 0, yy = 0, hh = 0, mm = 0;
  if (date.size() < 8 || !num(date, 0, mon) || !num(date, 3, day) || !num(date, 6, yy) ||
      time.size() < 5 || !num(time, 0, hh) || !num(time, 3, mm) || mon < 1 || mon > 12 || day < 1 ||
      day > 31 || hh > 23 || mm > 59)
    return false;
  std::tm tm{};
  // 95 gives 1995, 68 gives 2068 and 69 gives 1969.
  tm.tm_year = (yy < 69 ? 2000 + yy : 1900 + yy) - 1900;  // two digits, as POSIX reads them
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  // Lets mktime work out whether summer time held on that day; the offset printed below depends on
  // it.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  // mktime carries an impossible day into the next month instead of failing: 02-31 turns into a
  // day early in March, so a changed tm_mday shows it.
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day) return false;  // 02-31 and such
  // The names are spelled out because an article needs the English ones, while strftime would
  // follow the locale.
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const long off = tm.tm_gmtoff / 60;
  char buf[64];
  // The offset is split into hours and minutes without its sign: -210 minutes gives "-0330".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  out = buf;
  return true;
}

// A subject that starts with "Re:" in any mix of capitals is kept, so the prefix does not pile up
// along a thread.
std::string reply_subject(std::string_view subject) {
  subject = trimmed(subject);
  if (subject.size() >= 3 && (subject[0] == 'R' || subject[0] == 'r') &&
      (subject[1] == 'E' || subject[1] == 'e') && subject[2] == ':')
    return std::string(subject);
  return "Re: " + std::string(subject);
}

std::string header_text(std::string_view text) {
  if (is_ascii(text)) return std::string(text);
  // The text may come from PATH.ids, where a subject need not be UTF-8. What is not valid UTF-8 is
  // taken as Latin-1, which gives every byte a meaning.
  const std::string utf8 = valid_utf8(text) ? std::string(text) : latin1_to_utf8(text);
  // Leading ASCII words stay readable ("Re: ", a name); the rest is encoded.
  std::size_t plain = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    if ((utf8[i] & 0x80) != 0) break;
    if (utf8[i] == ' ') plain = i + 1;
  }
  // `plain` stands just after the last blank before the first non-ASCII byte. "Re: Größe" is split
  // at 4 and becomes "Re: =?UTF-8?Q?Gr=C3=B6=C3=9Fe?=".
  return utf8.substr(0, plain) + encoded_words(std::string_view(utf8).substr(plain));
}

std::string field_utf8(std::string_view cp437) {
  std::string out;
  append_utf8_line(trimmed(cp437), out);
  return out;
}

// Turns the stored text into lines ending in LF, without blanks at their ends and without empty
// lines at the end of the text. Lines over kMaxLine are broken up, counted in bytes after the
// change to UTF-8, as one stored byte can become several. A text of empty lines only gives an
// empty string.
std::string body_text(std::string_view cp437) {
  std::string out, line;
  std::size_t kept = 0;  // out's length up to its last line that is not empty
  const auto put = [&](std::string_view l) {
    out.append(l);
    out += '\n';
    if (!l.empty()) kept = out.size();
  };
  std::size_t pos = 0;
  while (pos < cp437.size()) {
    std::size_t end = cp437.find(static_cast<char>(charset::kStoredLineEnd), pos);
    if (end == std::string_view::npos) end = cp437.size();
    line.clear();
    append_utf8_line(cp437.substr(pos, end - pos), line);
    pos = end + 1;
    // "-- " is the line that sets off a signature, and newsreaders know it only with its blank.
    if (line != "-- ")
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
    std::string_view rest = line;
    while (rest.size() > kMaxLine) {
      // `rest` is longer than kMaxLine here, so rest[cut] exists. Stepping back over continuation
      // bytes puts the cut before a whole character.
      std::size_t cut = kMaxLine;
      while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xc0) == 0x80) --cut;
      const std::size_t blank = rest.rfind(' ', cut);
      std::size_t next = cut;
      // A blank is used only past byte 748, so that the pieces do not get too short. With one at
      // 990 the head has 990 bytes and the blank is dropped; with the last at 500 the word is cut.
      if (blank != std::string_view::npos && blank > kMaxLine * 3 / 4) {
        cut = blank;
        next = blank + 1;
      }
      std::string_view head = rest.substr(0, cut);
      while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
      put(head);
      rest.remove_prefix(next);
    }
    put(rest);
  }
  // Drops the empty lines after the last one with text; those in between stay.
  out.resize(kept);
  return out;
}

// Builds the whole article with LF line ends; wire_form makes the CR LF later. `note` is filled
// only when the message's own date could not be used, and the caller prints it.
std::string make_article(const Config& c, const Destination& to, const BoardMessage& m,
                         const Answered& answered, std::string& note) {
  note.clear();
  const std::string name = field_utf8(m.from);
  const std::string from = format_from(c.from_pattern, ascii_name(trimmed(m.from)), c.domain,
                                       name.empty() ? "caller" : display_name(name));
  std::string subject = field_utf8(m.subject);
  // The board's field may hold only part of the subject, so a reply takes the whole one of the
  // message it answers, when that is known.
  if (m.reference != 0 && !answered.subject.empty()) subject = reply_subject(answered.subject);
  if (subject.empty()) subject = "(no subject)";
  std::string date;
  if (!article_date(m.date, m.time, date)) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char mdy[16], hm[8];
    std::strftime(mdy, sizeof mdy, "%m-%d-%y", &tm);
    std::strftime(hm, sizeof hm, "%H:%M", &tm);
    article_date(mdy, hm, date);
    note = "its date '" + field_utf8(m.date) + " " + field_utf8(m.time) +
           "' is no date: dated with the time of posting";
  }
  std::string a;
  a += header_line("From", from);
  a += header_line("Newsgroups", to.group);
  a += header_line("Subject", header_text(subject));
  a += header_line("Date", date);
  a += header_line("Message-ID", post_message_id(c.domain, to, m.number));
  if (m.reference != 0 && !answered.message_id.empty()) {
    a += header_line("References", answered.message_id);
    a += header_line("In-Reply-To", answered.message_id);
  }
  a += "MIME-Version: 1.0\n";
  a += "Content-Type: text/plain; charset=UTF-8\n";
  a += "Content-Transfer-Encoding: 8bit\n";
  a += std::string("User-Agent: uplink/") + kVersion + "\n";
  a += '\n';
  const std::string body = body_text(m.text);
  a += body.empty() ? std::string("\n") : body;
  return a;
}

// Puts the article into the form POST expects: CR LF after each line and a lone dot as the end. A
// last line without LF gets its CR LF too, so the final dot stands on its own line.
std::string wire_form(std::string_view article) {
  std::string out;
  out.reserve(article.size() + article.size() / 32 + 8);
  std::size_t pos = 0;
  while (pos < article.size()) {
    std::size_t end = article.find('\n', pos);
    if (end == std::string_view::npos) end = article.size();
    // A line that starts with a dot gets a second one, which the receiver takes off again. Without
    // it a line holding just "." would end the article early.
    if (article[pos] == '.') out += '.';
    out.append(article.substr(pos, end - pos));
    out += "\r\n";
    pos = end + 1;
  }
  out += ".\r\n";
  return out;
}

namespace {

// A base of GROUPS.LST, with what post needs of it.
struct ListedBase {
  Destination to;
  std::string path;  // below the root, as the platform finds it
};

// A message that goes out.
struct Outgoing {
  // Points into Poster::bases_, which must not grow or shrink once scan has started.
  const ListedBase* base = nullptr;
  std::uint32_t number = 0;
  std::string message_id;
  std::string article;
};

class Poster {
 public:
  Poster(const Config& c, const PostOptions& o, dosio::Disk& disk, std::ostream& out,
         std::ostream& err)
      : c_(c), o_(o), disk_(disk), platform_(disk), out_(out), err_(err), session_(c, err) {}
  int run();

 private:
  Stop fail(int status, const std::string& text) { return session_.fail(status, text); }
  void step(std::string_view name) {
    if (o_.step) o_.step(name);
  }
  bool read_groups_list();
  // The messages of one base to post; false when the base cannot be read.
  bool scan(const ListedBase& b, std::vector<Outgoing>& todo, long& highest);
  void read_ids(const ListedBase& b, const std::set<std::uint32_t>& wanted,
                std::map<std::uint32_t, Answered>& found);
  Stop post_one(const Outgoing& o);
  Stop advance(const ListedBase& b, long number);

  const Config& c_;
  const PostOptions& o_;
  dosio::Disk& disk_;
  dosio::Platform platform_;
  std::ostream& out_;
  std::ostream& err_;
  Session session_;
  std::string root_;
  PostedState state_;
  history::History history_;
  std::vector<ListedBase> bases_;
  // Set when one base or message failed and the run went on; it turns the exit status into
  // kLocalError at the end.
  bool local_error_ = false;
  long posted_ = 0, refused_ = 0, there_ = 0;
};

bool Poster::read_groups_list() {
  const std::string list = root_ + "/GROUPS.LST";
  dosio::File f;
  if (!f.open(platform_, list)) {
    if (errno == ENOENT) {
      // A root without the list is no error: the run goes on with no bases and posts nothing.
      out_ << "No GROUPS.LST in " << root_ << ": no base carries a newsgroup yet\n";
      return true;
    }
    fail(kLocalError, "cannot read " + list + ": " + std::strerror(errno));
    return false;
  }
  std::map<std::string, std::size_t> at;  // DOS path in capitals -> index in bases_
  std::string_view line;
  int line_no = 0;
  while (f.read_line(4096, line)) {
    ++line_no;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    // A line is the group, the DOS path and the date, parted by single blanks. "news.test
    // ROOT\SUB\TEST 01-02-1995" has a = 9, and the part after ROOT becomes the path SUB/TEST below
    // the root.
    const std::size_t a = line.find(' '), b = line.find(' ', a == line.npos ? a : a + 1);
    const std::string_view dos =
        b == line.npos ? std::string_view() : line.substr(a + 1, b - a - 1);
    std::string rest;  // the path below the root
    const std::size_t slash = dos.find('\\');
    if (a == 0 || b == line.npos || slash == std::string_view::npos ||
        line.substr(b + 1).size() != 10) {
      err_ << "uplink: " << list << ":" << line_no << ": not a line of the list, skipped: " << line
           << "\n";
      continue;
    }
    if (!dosio::same_name(dos.substr(0, slash), c_.root)) {
      err_ << "uplink: " << list << ":" << line_no << ": " << dos << " is not below the root "
           << c_.root << ", skipped\n";
      continue;
    }
    for (const char ch : dos.substr(slash + 1)) rest += ch == '\\' ? '/' : ch;
    std::string key(dos);
    // The key in capitals makes two spellings of one DOS path the same base, both here and in the
    // saved state.
    for (char& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ListedBase lb;
    lb.to.group = std::string(line.substr(0, a));
    lb.to.base = key;
    lb.to.made = std::string(line.substr(b + 1));
    lb.path = root_ + "/" + rest;
    // A base made anew is listed again: the last line is the base there now.
    const auto [it, fresh] = at.emplace(key, bases_.size());
    // A repeated base takes the place of the earlier entry, so it keeps its position and is
    // scanned only once.
    if (fresh)
      bases_.push_back(std::move(lb));
    else
      bases_[it->second] = std::move(lb);
  }
  // read_line ends the loop on an error as well as at the end; without this check half a list
  // would pass for the whole.
  if (f.error()) {
    fail(kLocalError, "cannot read " + list + ": " + std::strerror(errno));
    return false;
  }
  return true;
}

// Collects the ID and subject for the numbers in `wanted` only, so the size of `found` follows the
// new messages and not the whole base. When a number has several lines, the last one counts.
void Poster::read_ids(const ListedBase& b, const std::set<std::uint32_t>& wanted,
                      std::map<std::uint32_t, Answered>& found) {
  const std::string path = msgbase::ids_path(b.path);
  dosio::File f;
  if (!f.open(platform_, path)) {
    if (errno != ENOENT) {
      err_ << "uplink: cannot read " << path << ": " << std::strerror(errno) << "\n";
      local_error_ = true;
    }
    return;
  }
  f.keep_nul();
  std::string whole;
  std::string_view piece;
  while (f.read_line(65536, piece)) {
    whole.append(piece);
    if (whole.back() != '\n') continue;  // a line longer than a read: the rest comes next
    whole.pop_back();
    msgbase::IdsLine l;
    if (msgbase::parse_ids_line(whole, l) && wanted.count(l.number) != 0)
      found[l.number] = Answered{std::string(l.message_id), std::string(l.subject)};
    whole.clear();
  }
}

bool Poster::scan(const ListedBase& b, std::vector<Outgoing>& todo, long& highest) {
  const long last = state_.last(b.to.base, b.to.made);
  highest = last;
  msgbase::Reader reader;
  if (!reader.open(platform_, b.path)) {
    if (reader.error() == "no such file") {
      out_ << b.to.base << " (" << b.to.group << "): no such base any more, skipped\n";
      return true;
    }
    err_ << "uplink: " << b.path << ": " << reader.error() << "\n";
    return false;
  }
  std::vector<BoardMessage> found;
  msgbase::Item item;
  while (reader.next(item)) {
    if (item.kind != msgbase::Item::kMessage || !item.number()) continue;
    const std::uint32_t n = *item.number();
    if (n <= last) continue;
    // Raised before the tests below, so messages that stay on the board are passed by as well once
    // the run completes.
    highest = std::max(highest, static_cast<long>(n));
    const std::string_view pass = trimmed(item.password());
    if (!item.active() || !marked_for_network(item.echo()) || !public_status(item.status()) ||
        !pass.empty())
      continue;
    BoardMessage m;
    m.number = n;
    m.reference = item.reference().value_or(0);
    m.from = std::string(item.from());
    m.subject = std::string(item.subject());
    m.date = std::string(item.date());
    m.time = std::string(item.time());
    if (!reader.text(item, [&](std::string_view s) { m.text.append(s); })) {
      err_ << "uplink: " << b.path << ": message " << n
           << " is cut off or damaged in the base: not posted\n";
      local_error_ = true;
      continue;
    }
    found.push_back(std::move(m));
  }
  if (!reader.error().empty()) {
    err_ << "uplink: " << b.path << ": " << reader.error() << "\n";
    return false;
  }
  if (found.empty()) return true;
  // Messages gleaner stored have their line in PATH.ids: they came from the
  // network and never go back. Replies take the ID and whole subject of
  // the message they answer from there.
  std::set<std::uint32_t> wanted;
  for (const BoardMessage& m : found) {
    wanted.insert(m.number);
    if (m.reference != 0) wanted.insert(m.reference);
  }
  std::map<std::uint32_t, Answered> ids;
  read_ids(b, wanted, ids);
  for (const BoardMessage& m : found) {
    if (ids.count(m.number) != 0) continue;
    Answered answered;
    if (m.reference != 0) {
      const auto it = ids.find(m.reference);
      // Without a line for the reference `answered` stays empty, and the message goes out under
      // its own subject with no References.
      if (it != ids.end()) answered = it->second;
    }
    Outgoing o;
    o.base = &b;
    o.number = m.number;
    o.message_id = post_message_id(c_.domain, b.to, m.number);
    std::string note;
    o.article = make_article(c_, b.to, m, answered, note);
    if (!note.empty()) out_ << b.to.base << " message " << m.number << ": " << note << "\n";
    todo.push_back(std::move(o));
  }
  return true;
}

Stop Poster::advance(const ListedBase& b, long number) {
  // The saved number only ever grows. This lets run call advance with the highest number after
  // post_one has saved the single ones.
  if (number <= state_.last(b.to.base, b.to.made)) return {};
  if (const std::string e = state_.save_last(b.to.base, b.to.made, number); !e.empty())
    return fail(kLocalError, e);
  return {};
}

// One article: its ID into the history (committed), then POST, then the
// base's number moves on. A kill between any two steps posts it again on
// the next run, where the server has it already (STAT, or a duplicate
// refused): it is counted as posted and the number moves on.
Stop Poster::post_one(const Outgoing& o) {
  const std::string where = o.base->to.base + " message " + std::to_string(o.number);
  // The ID is on disk before the article leaves, so at no moment can the article be on the server
  // with its ID missing from the history.
  history_.add(history::key_of_message_id(o.message_id), history::Kind::kStored,
               dosio::now_seconds());
  if (const Problem p = history_.commit())
    return fail(kLocalError, "cannot write the history of " + root_ + ": " + p.text());
  step("history");
  Reply r;
  if (Stop s = session_.command("STAT " + o.message_id, r)) return s;
  // 223 means that the server has the article, left by an earlier run that stopped before its
  // number was saved. Only the number is still to be moved on.
  if (r.code == 223) {
    ++there_;
    out_ << where << ": " << o.message_id << " is on the server already\n";
    step("posted");
    return advance(*o.base, o.number);
  }
  if (Stop s = session_.command("POST", r)) return s;
  if (r.code == 440)
    return fail(kServerFailed, session_.server() + ": the server does not let us post: " + r.line);
  if (r.code == 480)
    return fail(kLoginRefused,
                session_.server() +
                    ": the server wants a login to post (set user and password): " + r.line);
  // 340 is the go-ahead. Sending the article after any other reply would have the server read its
  // lines as commands.
  if (r.code != 340) return fail(kServerFailed, session_.server() + ": POST refused: " + r.line);
  if (Stop s = session_.send(wire_form(o.article), "sending " + where)) return s;
  step("sent");
  if (Stop s = session_.read_reply(r)) return s;
  if (r.code == 240) {
    ++posted_;
    out_ << where << ": posted as " << o.message_id << "\n";
  } else {
    // A duplicate of our own ID is the post of an earlier run that was cut off.
    std::string low = r.line;
    for (char& ch : low) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Servers word this refusal differently, so either the word "duplicate" in any case or a reply
    // starting with "441 435" will do.
    if (low.find("duplicate") != std::string::npos || low.rfind("441 435", 0) == 0) {
      ++there_;
      out_ << where << ": " << o.message_id << " is on the server already (" << r.line << ")\n";
    } else {
      // Not retried: the same article would be refused again on every run.
      ++refused_;
      err_ << "uplink: " << where << " (" << o.base->to.group << ") refused by "
           << session_.server() << ": " << r.line << "\n";
    }
  }
  step("posted");
  return advance(*o.base, o.number);
}

int Poster::run() {
  root_ = c_.root_dir();
  dosio::FileInfo info;
  if (!dosio::file_info(disk_, root_, info, true) || info.type != dosio::FileType::kDirectory)
    return fail(kUsage,
                root_ + ": the root does not exist (dir and root in [board] of " + c_.path + ")")
        .status;
  if (c_.domain.empty())
    return fail(kUsage, c_.path + ": domain: missing in [board] (post makes its Message-IDs of it)")
        .status;
  if (c_.from_pattern.empty())
    return fail(kUsage, c_.path +
                            ": from: missing in [board] (post makes its From lines by it, "
                            "such as {name} <{user}@{domain}>)")
        .status;
  // Everything that reads or writes below the root comes after the lock: the saved numbers, the
  // list, the bases and the history.
  platform_.set_root(root_);
  // The root's lock, as gleaner takes it: the history has one writer, and
  // no base is read while a toss writes it.
  dosio::LockFile lock;
  long holder = 0;
  switch (lock.lock(platform_, root_ + "/GLEANER.LCK", holder)) {
    case dosio::LockFile::kLocked:
      break;
    case dosio::LockFile::kBusy:
      err_ << "uplink: another run holds the root " << root_ << " (pid " << holder
           << "): a gleaner tossing or another uplink posting\n";
      return kBusy;
    case dosio::LockFile::kError:
      return fail(kLocalError, "cannot lock " + root_ + "/GLEANER.LCK: " + std::strerror(errno))
          .status;
  }
  if (const std::string e = state_.load(disk_, root_); !e.empty())
    return fail(kLocalError, e).status;
  if (!read_groups_list()) return kLocalError;

  std::vector<Outgoing> todo;
  // Bases that could not be read get no entry, so their saved number stays and the next run reads
  // them again.
  std::vector<std::pair<const ListedBase*, long>> highest;
  for (const ListedBase& b : bases_) {
    long h = 0;
    if (!scan(b, todo, h)) {
      local_error_ = true;
      continue;
    }
    highest.emplace_back(&b, h);
  }
  // Leaves before the history is opened, the server is called or a number is saved, so a dry run
  // can be repeated with the same result.
  if (o_.dry_run) {
    for (const Outgoing& o : todo) {
      out_ << "--- " << o.base->to.base << " message " << o.number << "\n" << o.article;
    }
    out_ << "Summary: " << bases_.size() << " bases, " << todo.size()
         << " messages to post (dry run: nothing sent)\n";
    return local_error_ ? kLocalError : kDone;
  }
  // With nothing to send, neither the history nor the server is touched.
  if (!todo.empty()) {
    std::vector<std::string> notes;
    if (const Problem p = history_.open(disk_, root_, c_.remember, notes))
      return fail(kLocalError, "cannot open the history of " + root_ + ": " + p.text()).status;
    for (const std::string& n : notes) out_ << n << "\n";
    if (Stop s = session_.connect()) return s.status;
    for (const Outgoing& o : todo) {
      if (dosio::break_requested()) return kInterrupted;
      // A Stop ends the run at once. The articles before it have their numbers saved, so the next
      // run starts with this one.
      if (Stop s = post_one(o)) return s.status;
    }
    session_.quit();
    if (const Problem p = history_.close())
      return fail(kLocalError, "cannot write the history of " + root_ + ": " + p.text()).status;
  }
  // The messages looked at and not posted are not looked at again.
  for (const auto& [b, h] : highest) {
    if (Stop s = advance(*b, h)) return s.status;
  }
  out_ << "Summary: " << bases_.size() << " bases, " << posted_ << " posted, " << there_
       << " on the server already, " << refused_ << " refused\n";
  // A local error outranks a refusal in the exit status; the summary line shows the refusals
  // either way.
  if (local_error_) return kLocalError;
  return refused_ > 0 ? kRefused : kDone;
}

}  // namespace

int post(const Config& config, const PostOptions& options, std::ostream& out, std::ostream& err,
         dosio::Disk& disk) {
  Poster p(config, options, disk, out, err);
  const int status = p.run();
  // The break is reported here once, since it can surface in several places of the run, some of
  // which return the bare status.
  if (status == kInterrupted) err << "uplink: interrupted\n";
  return status;
}

}  // namespace uplink
