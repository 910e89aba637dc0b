// Entry names that may be written below the target, for every extraction path.
#include <cctype>

#include "arcfeed/extract.h"

namespace arcfeed {

std::string check_entry_name(std::string_view name) {
  if (name.empty()) return "empty entry name";
  if (name.find('\0') != std::string_view::npos) return "entry name holds a NUL byte";
  if (name[0] == '/' || name[0] == '\\') return "absolute path";
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':')
    return "drive letter";
  // Archives made on DOS may separate with backslashes: ".." is refused
  // between either kind of separator.
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t sep = name.find_first_of("/\\", start);
    if (sep == std::string_view::npos) sep = name.size();
    if (name.substr(start, sep - start) == "..") return "parent directory reference";
    start = sep + 1;
  }
  return {};
}

std::string normal_entry_path(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t sep = name.find('/', start);
    if (sep == std::string_view::npos) sep = name.size();
    const std::string_view comp = name.substr(start, sep - start);
    if (!comp.empty() && comp != ".") {
      if (!out.empty()) out += '/';
      out += comp;
    }
    start = sep + 1;
  }
  return out;
}

}  // namespace arcfeed
