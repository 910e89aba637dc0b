/*
 * Reads and writes the lines of the group list and turns slash paths into the DOS form they carry.
 * Parsing checks from the coarse to the fine: bytes, blanks, number of fields, then the date, and
 * the first failure is the answer.
 */
#include "msgbase/groups_list.h"

#include <algorithm>

#include "dosio/dosio.h"

namespace msgbase {

namespace {

bool has_control_byte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes past 127 are negative and would pass for control bytes without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

bool is_date(std::string_view d) {
  // The length is tested first, since the fixed positions below are read unchecked.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return false;
  const int month = (d[5] - '0') * 10 + (d[6] - '0');
  const int day = (d[8] - '0') * 10 + (d[9] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

}  // namespace

std::string parse_group_line(std::string_view line, GroupLine& out) {
  if (line.empty()) return "empty line";
  if (has_control_byte(line)) return "holds a control byte";
  if (line.front() == ' ' || line.back() == ' ' || line.find("  ") != std::string_view::npos)
    return "fields not separated by single blanks";
  std::string_view fields[3];
  std::size_t n = 0;
  // Counts fields beyond the third without storing them, so the message can give the real number.
  // The last field sets from to size + 1, which ends the loop.
  for (std::size_t from = 0; from <= line.size(); ++n) {
    std::size_t blank = line.find(' ', from);
    if (blank == std::string_view::npos) blank = line.size();
    if (n < 3) fields[n] = line.substr(from, blank - from);
    from = blank + 1;
  }
  if (n != 3)
    return std::to_string(n) + (n == 1 ? " field" : " fields") +
           ", expected 3: NEWSGROUP DOSPATH YYYY-MM-DD";
  if (!is_date(fields[2])) return "date " + std::string(fields[2]) + " is not YYYY-MM-DD";
  // The fields are views into the caller's line and are valid only as long as its text is.
  out = {fields[0], fields[1], fields[2]};
  return "";
}

std::string group_line(std::string_view group, std::string_view dos_path,
                       std::string_view created) {
  std::string line;
  // The 4 covers two blanks, CR and LF.
  line.reserve(group.size() + dos_path.size() + created.size() + 4);
  line.append(group).append(1, ' ').append(dos_path).append(1, ' ').append(created);
  return line.append("\r\n");
}

std::string dos_path(std::string_view path) {
  std::string dos;
  for (std::size_t from = 0; from <= path.size();) {
    std::size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    if (!dos.empty()) dos += '\\';
    dos += dosio::cut83(path.substr(from, slash - from));
    from = slash + 1;
  }
  // Only a to z change; bytes past 127 stay as they are.
  for (char& c : dos)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return dos;
}

}  // namespace msgbase
