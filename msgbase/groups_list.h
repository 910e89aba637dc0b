// The list of the bases gleaner made below a root, ROOT/GROUPS.LST: one
// line per base, "NEWSGROUP DOSPATH YYYY-MM-DD" and CR LF, appended when
// the base gets its first message. DOSPATH is the message file as the
// board names it (root included, each level cut to 8.3, capitals,
// backslashes). The list says which group owns a base: gleaner gives no
// base to a second group, and a reply written on the board goes back to
// the group its base carries.
#pragma once

#include <string>
#include <string_view>

namespace msgbase {

inline constexpr std::string_view kGroupsList = "GROUPS.LST";

struct GroupLine {
  std::string_view group, dos_path, created;
};

// Splits one line of the list, its line end already cut off. Returns "" and
// fills `out` when the line is well formed, otherwise what is wrong with it.
std::string parse_group_line(std::string_view line, GroupLine& out);

// The line for a base, with its line end.
std::string group_line(std::string_view group, std::string_view dos_path, std::string_view created);

// A path below the current directory ("NEWS/comp/lang/c") as DOS names it
// ("NEWS\COMP\LANG\C"): each level cut to 8.3, in capitals.
std::string dos_path(std::string_view path);

}  // namespace msgbase
