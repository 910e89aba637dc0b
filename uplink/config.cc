/*
 * Reads the INI-like configuration into a Config and answers what is asked of it later: which
 * groups are carried and what the From line of a post looks like. load_config() reads the text and
 * passes it to parse_config(), which takes one setting at a time and afterwards tests what
 * concerns several keys together. Errors travel as strings: empty means sound, and the first
 * problem found ends the reading. carried() runs wildmat_match() over the patterns in the order
 * parse_config() stored them.
 */
#include "uplink/config.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

namespace uplink {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // '\r' goes at the end of a line, so a file with CRLF line ends reads like one with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The whole of v must be a decimal number from lo to hi. from_chars takes no leading blank or '+',
// and the test of p refuses trailing text, so "60s" fails. On failure out stays as it was.
bool parse_long(std::string_view v, long lo, long hi, long& out) {
  long n = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi) return false;
  out = n;
  return true;
}

// A size with an optional K, M or G (powers of 1024).
bool parse_size(std::string_view v, std::uint64_t& out) {
  std::uint64_t mult = 1;
  if (!v.empty()) {
    switch (v.back()) {
      case 'k':
      case 'K':
        mult = 1024;
        break;
      case 'm':
      case 'M':
        mult = 1024 * 1024;
        break;
      case 'g':
      case 'G':
        mult = 1024 * 1024 * 1024;
        break;
      default:
        break;
    }
    // Takes the letter off so that parse_long sees digits alone: "512K" becomes 512 * 1024 =
    // 524288. An unknown letter stays and makes parse_long fail, as in "4X".
    if (mult != 1) v.remove_suffix(1);
  }
  long n = 0;
  // The lower bound refuses "0"; a bare "K" fails too, since nothing is left to read.
  if (!parse_long(v, 1, 1L << 40, n)) return false;
  out = static_cast<std::uint64_t>(n) * mult;
  return true;
}

// A file holding a password is read only when no one but its owner may read it.
std::string private_file_problem(const std::string& file) {
  struct stat st;
  if (::stat(file.c_str(), &st) != 0) return file + ": " + std::strerror(errno);
  // 077 covers the bits of the group and of others, and one of them is enough to refuse: 0600
  // passes, 0640 and 0644 do not.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return file + " holds a password but others may read it (mode " + mode + "): chmod 600 " + file;
  }
  return "";
}

// The pattern goes as it is into a LIST ACTIVE or GROUP command, so blanks and control characters
// are refused. ',' separates patterns, and a leading '!' has been taken off by parse_config()
// before the call.
bool valid_group_pattern(std::string_view p) {
  if (p.empty()) return false;
  for (const char c : p) {
    if (static_cast<unsigned char>(c) <= ' ' || c == ',' || c == '!') return false;
  }
  return true;
}

// A host name or an IP address, without blanks or a scheme.
bool valid_host(std::string_view h) {
  // 253 characters is the longest host name DNS allows in text form. ':' is let through below for
  // IPv6 addresses such as ::1.
  if (h.empty() || h.size() > 253) return false;
  for (const char c : h) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool valid_domain(std::string_view d) {
  // Stricter than a host: no ':' and a dot somewhere inside, so "localhost" and "example." both
  // fail.
  return valid_host(d) && d.find(':') == std::string_view::npos &&
         d.find('.') != std::string_view::npos && d.front() != '.' && d.back() != '.';
}

// The placeholders a From pattern may use; "" when it is sound.
std::string from_pattern_problem(std::string_view p) {
  bool has_name = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '{') continue;
    const std::size_t end = p.find('}', i);
    if (end == std::string_view::npos) return "an unclosed '{'";
    const std::string_view key = p.substr(i + 1, end - i - 1);
    if (key == "name" || key == "user") {
      has_name = true;
    } else if (key != "domain") {
      return "unknown placeholder {" + std::string(key) + "} (known: {name}, {user}, {domain})";
    }
    // Continues behind the '}', which the ++i of the loop steps over.
    i = end;
  }
  // With {domain} alone, all callers would post under the same From line.
  if (!has_name) return "it names no caller: use {name} or {user}";
  if (p.find('@') == std::string_view::npos) return "it gives no address (no '@')";
  return "";
}

}  // namespace

std::string Config::root_dir() const {
  // Without dir the root is taken relative to the working directory.
  if (board.empty()) return root;
  return board.back() == '/' ? board + root : board + "/" + root;
}

// Walks pattern and text side by side and, on a mismatch, goes back to the latest '*' only;
// earlier ones need no second try. "comp.*.c" on "comp.lang.c": the '*' at 5 first stands for
// nothing, '.' fails against 'l', 'a', 'n' and 'g' in turn, and each failure moves star_t on by
// one. At text position 9 the '.' fits, then the 'c', and both strings are used up.
bool wildmat_match(std::string_view p, std::string_view t) {
  std::size_t pi = 0, ti = 0;
  std::size_t star_p = std::string_view::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == '*') {
      // The '*' begins empty; star_t marks the place in the text from which it may grow.
      star_p = pi++;
      star_t = ti;
      continue;
    }
    bool ok = false;
    std::size_t next = pi + 1;
    if (pi < p.size()) {
      if (p[pi] == '?') {
        ok = true;
      } else if (p[pi] == '[') {
        std::size_t j = pi + 1;
        const bool negate = j < p.size() && p[j] == '^';
        if (negate) ++j;
        bool in = false;
        bool first = true;
        // A ']' straight after "[" or "[^" is an ordinary member, which is what first is for:
        // "[]a]" matches ']' or 'a'. A '-' just before the closing ']' is ordinary too, because
        // the range test looks at the character after it.
        for (; j < p.size() && (p[j] != ']' || first); ++j, first = false) {
          if (j + 2 < p.size() && p[j + 1] == '-' && p[j + 2] != ']') {
            if (t[ti] >= p[j] && t[ti] <= p[j + 2]) in = true;
            j += 2;
          } else if (p[j] == t[ti]) {
            in = true;
          }
        }
        if (j < p.size()) {
          ok = in != negate;
          next = j + 1;
        } else {
          ok = p[pi] == t[ti];  // no closing ']': a plain '['
        }
      } else if (p[pi] == '\\' && pi + 1 < p.size()) {
        // A backslash takes the special meaning from the next character, so both are used up for
        // one character of text.
        ok = p[pi + 1] == t[ti];
        next = pi + 2;
      } else {
        ok = p[pi] == t[ti];
      }
    }
    if (ok) {
      pi = next;
      ++ti;
    } else if (star_p != std::string_view::npos) {
      // Lets the last '*' swallow one more character and tries the pattern behind it again from
      // there.
      pi = star_p + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // With the text used up, only '*' may be left in the pattern: "comp.lang.*" does not match
  // "comp.lang".
  return pi == p.size();
}

bool carried(const std::vector<GroupPattern>& carry, std::string_view group) {
  bool yes = false;
  for (const GroupPattern& g : carry) {
    // No early exit, since a later pattern may turn the answer round. With comp.lang.*,
    // !comp.lang.java.*, comp.lang.java.help the group comp.lang.java.help goes yes, no, yes.
    if (wildmat_match(g.wildmat, group)) yes = !g.refuse;
  }
  return yes;
}

bool is_plain_group(std::string_view w) {
  // A backslash counts as well: a pattern with an escape in it is not the literal name of a group.
  return w.find_first_of("*?[\\") == std::string_view::npos;
}

// The pattern must have passed from_pattern_problem(), as parse_config() sees to: the closing '}'
// is taken for granted below, and a key that is neither name nor user is filled in as the domain.
std::string format_from(const std::string& pattern, std::string_view name, std::string_view domain,
                        std::string_view display) {
  // The address part: the caller's name in lower case, blanks as dots,
  // anything else outside letters and digits left out.
  std::string user;
  // "John Q. Doe" gives john.q.doe: the dot after Q is left out and the blank behind it becomes
  // the dot. Several blanks in a row give one dot, and a leading blank gives none.
  for (const char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      user += c;
    } else if (c >= 'A' && c <= 'Z') {
      user += static_cast<char>(c - 'A' + 'a');
    } else if (c == ' ' && !user.empty() && user.back() != '.') {
      user += '.';
    }
  }
  while (!user.empty() && user.back() == '.') user.pop_back();
  // A name without a letter or digit would otherwise leave nothing before the '@'.
  if (user.empty()) user = "caller";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      const std::size_t end = pattern.find('}', i);
      const std::string key = pattern.substr(i + 1, end - i - 1);
      out += key == "name"   ? std::string(display.empty() ? name : display)
             : key == "user" ? user
                             : std::string(domain);
      i = end;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

std::string parse_config(std::string_view text, const std::string& path, Config& c) {
  // Starts from the defaults, so nothing of an earlier load survives in c. After an error c holds
  // what was set up to that point and is not to be used.
  c = Config{};
  c.path = path;
  std::string section;
  std::string login_file;
  bool password_inline = false;
  int line_no = 0;
  int host_line = 0, login_line = 0, user_line = 0;
  std::size_t pos = 0;
  // "<=" also reads the piece behind the last newline. A text that ends in a newline thus counts
  // one more, empty line, and missing() reports that number.
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    ++line_no;
    const std::string at = path + ":" + std::to_string(line_no) + ": ";
    line = trim(line);
    // '#' and ';' start a comment only at the beginning of a line; further on they belong to the
    // value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return at + "a section line must end with ']'";
      section = std::string(trim(line.substr(1, line.size() - 2)));
      if (section != "server" && section != "groups" && section != "board" && section != "limits")
        return at + "unknown section [" + section +
               "] (known: [server], [groups], [board], [limits])";
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos)
      return at + "expected KEY = VALUE, found '" + std::string(line) + "'";
    const std::string key(trim(line.substr(0, eq)));
    std::string value(trim(line.substr(eq + 1)));
    if (section.empty()) return at + key + ": a key before the first [section]";
    const auto bad = [&](const std::string& why) { return at + key + ": " + why; };
    // One pair of quotes comes off after the trimming, so a quoted value may begin or end with
    // blanks.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    long n = 0;
    if (section == "server") {
      if (key == "host") {
        if (!valid_host(value)) return bad("'" + value + "' is no host name or address");
        c.host = value;
        host_line = line_no;
      } else if (key == "port") {
        if (!parse_long(value, 1, 65535, n)) return bad("'" + value + "' is no port (1 to 65535)");
        c.port = static_cast<int>(n);
      } else if (key == "tls") {
        if (value == "yes") {
          c.tls = Tls::kYes;
        } else if (value == "starttls") {
          c.tls = Tls::kStartTls;
        } else if (value == "no") {
          c.tls = Tls::kNo;
        } else {
          return bad("'" + value + "' is none of yes, starttls, no");
        }
      } else if (key == "ca-file") {
        if (value.empty()) return bad("empty (leave the key out for the system's certificates)");
        c.ca_file = value;
      } else if (key == "user") {
        c.user = value;
        user_line = line_no;
      } else if (key == "password") {
        c.password = value;
        // Kept apart from the value, because even an empty password line clashes with login-file.
        password_inline = true;
        c.password_line = line_no;
      } else if (key == "login-file") {
        login_file = value;
        login_line = line_no;
      } else if (key == "timeout") {
        if (!parse_long(value, 1, 3600, n))
          return bad("'" + value + "' is no number of seconds (1 to 3600)");
        c.timeout = static_cast<int>(n);
      } else {
        return at + "unknown key '" + key + "' in [server]";
      }
    } else if (section == "groups") {
      if (key != "carry") return at + "unknown key '" + key + "' in [groups]";
      std::string_view rest = value;
      // An empty item between two commas is an error, while a comma at the very end adds nothing.
      // Patterns are appended, so several carry lines form one list.
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        std::string_view item = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        GroupPattern g;
        if (!item.empty() && item.front() == '!') {
          g.refuse = true;
          item.remove_prefix(1);
        }
        if (!valid_group_pattern(item))
          return bad("'" + std::string(item) + "' is no group or wildcard");
        g.wildmat = std::string(item);
        c.carry.push_back(g);
      }
    } else if (section == "board") {
      if (key == "dir") {
        c.board = value;
      } else if (key == "root") {
        if (value.empty() || value.size() > 8 || value.find('/') != std::string::npos)
          return bad("'" + value + "' is no root name (at most 8 characters, no '/')");
        c.root = value;
      } else if (key == "bags") {
        c.bags = value;
      } else if (key == "domain") {
        if (!valid_domain(value))
          return bad("'" + value + "' is no domain name (such as bbs.example.org)");
        c.domain = value;
      } else if (key == "from") {
        const std::string why = from_pattern_problem(value);
        if (!why.empty()) return bad("'" + value + "': " + why);
        c.from_pattern = value;
      } else {
        return at + "unknown key '" + key + "' in [board]";
      }
    } else {  // limits
      std::uint64_t size = 0;
      if (key == "articles-per-group") {
        if (!parse_long(value, 1, 100000000, n))
          return bad("'" + value + "' is no count (1 or more)");
        c.articles_per_group = n;
      } else if (key == "new-group-articles") {
        if (!parse_long(value, 0, 100000000, n))
          return bad("'" + value + "' is no count (0 or more)");
        c.new_group_articles = n;
      } else if (key == "max-article-size") {
        if (!parse_size(value, size)) return bad("'" + value + "' is no size (such as 512K or 2M)");
        c.max_article = size;
      } else if (key == "bag-size") {
        if (!parse_size(value, size) || size < 1024)
          return bad("'" + value + "' is no size of 1K or more");
        c.bag_size = size;
      } else if (key == "remember") {
        if (!parse_long(value, 1, 100000, n))
          return bad("'" + value + "' is no number of days (1 or more)");
        c.remember = static_cast<int>(n);
      } else {
        return at + "unknown key '" + key + "' in [limits]";
      }
    }
  }
  const auto missing = [&](const char* what) {
    return path + ":" + std::to_string(line_no) + ": " + what;
  };
  // These four are required of every configuration; dir, domain and from may still be empty when
  // parsing ends.
  if (c.host.empty()) return missing("host: missing in [server]");
  if (c.carry.empty()) return missing("carry: missing in [groups] (which groups to fetch)");
  if (c.root.empty()) return missing("root: missing in [board]");
  if (c.bags.empty()) return missing("bags: missing in [board]");
  if (!login_file.empty()) {
    const std::string at = path + ":" + std::to_string(login_line) + ": login-file: ";
    if (password_inline || !c.user.empty())
      return at + "give either login-file or user and password, not both";
    // The mode is looked at before the file is opened, so a refused login file is not read.
    const std::string why = private_file_problem(login_file);
    if (!why.empty()) return at + why;
    std::ifstream in(login_file);
    std::string u, p;
    if (!in || !std::getline(in, u) || !std::getline(in, p))
      return at + login_file + " must hold two lines: the user, then the password";
    c.user = std::string(trim(u));
    c.password = std::string(trim(p));
    if (c.user.empty() || c.password.empty())
      return at + login_file + " must hold two lines: the user, then the password";
  }
  // Both empty means no login; one without the other is an error. This runs after the login file
  // has filled in its pair, so it covers both ways of giving a login.
  if (c.user.empty() != c.password.empty()) {
    const int l = user_line != 0 ? user_line : line_no;
    return path + ":" + std::to_string(l) + ": " + (c.user.empty() ? "user" : "password") +
           ": missing (a login needs both)";
  }
  // The loopback names are exempt, because the password then does not leave the machine.
  if (c.tls == Tls::kNo && !c.password.empty() && c.host != "127.0.0.1" && c.host != "localhost" &&
      c.host != "::1") {
    // A password in clear text over the network is refused, not sent.
    return path + ":" + std::to_string(host_line) +
           ": tls: 'no' would send the password in clear text to " + c.host +
           ": use yes or starttls";
  }
  return "";
}

std::string load_config(const std::string& path, Config& config) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + ": cannot read the configuration: " + std::strerror(errno);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string err = parse_config(text.str(), path, config);
  if (!err.empty()) return err;
  // Known only after parsing: password_line is 0 when the login came from a login file or there is
  // none.
  if (config.password_line != 0) {
    // The password stands in the file itself: the same rule as a login file.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      char mode[8];
      std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
      return path + ":" + std::to_string(config.password_line) +
             ": password: the file holds a password but others may read it (mode " + mode +
             "): chmod 600 " + path + ", or put the login in a login-file";
    }
  }
  return "";
}

}  // namespace uplink
