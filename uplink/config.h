// uplink.conf: the news server, the login, the groups to carry, the board
// and the limits of a fetch. An INI-like file a sysop edits by hand.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uplink {

enum class Tls { kYes, kStartTls, kNo };

// One entry of the `carry` lists, in the order written. The last entry
// that matches a group decides whether it is carried.
struct GroupPattern {
  std::string wildmat;  // without the leading '!'
  bool refuse = false;  // written with '!'
};

struct Config {
  std::string path;  // where it was read from, for messages

  // [server]
  std::string host;
  int port = 0;  // 0: 563 with tls = yes, 119 otherwise
  Tls tls = Tls::kYes;
  std::string ca_file;  // empty: the system's trusted certificates
  std::string user, password;
  int password_line = 0;  // where `password` stands in this file, 0: not here
  int timeout = 60;       // seconds without an answer before the server counts as gone

  // [groups]
  std::vector<GroupPattern> carry;

  // [board]
  std::string board;         // the board's directory, which holds the root
  std::string root;          // the root of the bases, as gleaner names it (NEWS)
  std::string bags;          // where the .bag files go
  std::string domain;        // for the Message-IDs of posts
  std::string from_pattern;  // From of posts: {name}, {user}, {domain}

  // [limits]
  long articles_per_group = 5000;       // per run; the rest waits for the next run
  std::uint64_t max_article = 1 << 20;  // larger articles are left on the server
  long new_group_articles = 200;        // a group seen the first time starts this far back
  std::uint64_t bag_size = 8 << 20;     // a bag is closed when it holds this much
  int remember = 60;                    // gleaner's --remember: entries older count as new

  int effective_port() const { return port != 0 ? port : tls == Tls::kYes ? 563 : 119; }
  std::string root_dir() const;  // board/root
};

// Reads and checks the file. "" when it is sound; otherwise one line naming
// the file, the line and the key ("uplink.conf:7: timeout: ...").
std::string load_config(const std::string& path, Config& config);

// The same for text already read (the tests); `path` names it in messages.
std::string parse_config(std::string_view text, const std::string& path, Config& config);

// Whether a group is carried: the last pattern that matches decides; none
// matching: not carried.
bool carried(const std::vector<GroupPattern>& carry, std::string_view group);

// True when the pattern holds no wildcard: it names one group.
bool is_plain_group(std::string_view wildmat);

// RFC 3977 wildmat matching of one pattern (no commas): '*', '?', and
// [...] classes with ranges and '^' for "none of".
bool wildmat_match(std::string_view pattern, std::string_view text);

// The From line of a post by `name` on the board, by the configured pattern:
// {user} is made of the name's letters and digits; {name} is `display`
// when given (the name made fit for a header), else the name itself.
std::string format_from(const std::string& pattern, std::string_view name, std::string_view domain,
                        std::string_view display = {});

}  // namespace uplink
