/*
 * Checks message bases on disk and reports damage as text, where an empty string means sound. The
 * walk over a directory tree gathers message files, plus indexes left without one, and hands each
 * message file to the single-base check. That check loads the file and its ".ndx" index whole,
 * then follows the messages from header to header, holding numbers, block counts and index entries
 * against each other. It stops at the first fault in a base, while the tree walk goes on to the
 * next file and gives one line per fault.
 */
#include "tests/support/basecheck.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "msgbase/mbf.h"

namespace fs = std::filesystem;

namespace basecheck {
namespace {

constexpr std::size_t kBlock = 128;
constexpr unsigned char kActive = 225;

bool slurp(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

// Does no bounds check: the caller must make sure that four bytes exist from `at` on.
std::uint32_t num(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  bstodec(static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(bytes[at + 1]),
          static_cast<std::uint8_t>(bytes[at + 2]), static_cast<std::uint8_t>(bytes[at + 3]), v);
  return v;
}

// Blocks count from 1, as in the index: offset 256 is block 3.
std::string at_block(std::size_t pos) {
  return " (block " + std::to_string(pos / kBlock + 1) + ")";
}

}  // namespace

std::string check_base(const std::string& path, Stats* stats) {
  std::string m, x;
  if (!slurp(path, m)) return "message file cannot be read";
  if (!slurp(path + ".ndx", x)) return "index missing or unreadable";
  if (m.size() < kBlock) return "message file of " + std::to_string(m.size()) + " bytes";
  if (m.size() % kBlock != 0)
    return "message file length " + std::to_string(m.size()) + " not a multiple of 128";
  if (x.size() % 4 != 0) return "index length " + std::to_string(x.size()) + " not a multiple of 4";
  // The length checks above make these reads, and those at each header below, stay inside the
  // file.
  const std::uint32_t high = num(m, 0), low = num(m, 4), active = num(m, 8);
  std::size_t pos = kBlock;
  std::uint32_t n = low + 1, count = 0;
  while (pos < m.size()) {
    const std::string which = "message " + std::to_string(n) + at_block(pos);
    if (static_cast<unsigned char>(m[pos + 120]) != kActive) return which + ": no active mark";
    if (num(m, pos + 1) != n) return which + ": number " + std::to_string(num(m, pos + 1));
    const auto blocks = static_cast<std::uint8_t>(m[pos + 9]);
    // A zero would leave `pos` on this same header, and the next round would blame its number
    // instead.
    if (blocks == 0) return which + ": block count 0";
    if (pos + kBlock * blocks > m.size())
      return which + ": " + std::to_string(blocks) + " blocks run past the end of the file";
    // With low 100, message 101 at offset 128 has its entry at index byte 4, which must hold 2. If
    // it takes 3 blocks, message 102 starts at offset 512 and its entry at byte 8 must hold 5.
    const std::size_t e = 4u * (n - low);
    if (e + 4 > x.size()) return which + ": index too short for its entry";
    if (num(x, e) != pos / kBlock + 1)
      return which + ": index entry " + std::to_string(num(x, e)) + ", header at block " +
             std::to_string(pos / kBlock + 1);
    pos += kBlock * blocks;
    ++n;
    ++count;
  }
  // In a base without messages n - 1 is still low, so high must equal low.
  if (high != n - 1)
    return "highest number " + std::to_string(high) + ", last message " + std::to_string(n - 1);
  if (active != count)
    return "active count " + std::to_string(active) + ", messages " + std::to_string(count);
  // An entry beyond the last message would be the trace of one not stored.
  for (std::size_t e = 4u * (n - low); e + 4 <= x.size(); e += 4)
    if (x.compare(e, 4, std::string(4, '\0')) != 0)
      return "index entry " + std::to_string(e / 4) + " set beyond the last message";
  // Reached only by a sound base, so damaged ones add nothing to the totals.
  if (stats != nullptr) {
    ++stats->bases;
    stats->messages += count;
  }
  return "";
}

std::string check_root(const std::string& root, Stats* stats) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::string p = it->path().string();
    if (p.size() > 4 && p.compare(p.size() - 4, 4, ".ndx") == 0) {
      // An index alone is what is left of a base that was half removed.
      if (!fs::exists(p.substr(0, p.size() - 4))) files.push_back(p);
      continue;
    }
    files.push_back(p);
  }
  // A failed walk returns this error alone; the files found so far are not checked.
  if (ec) return root + ": " + ec.message() + "\n";
  // Directory order is unspecified; sorting keeps the report's order stable.
  std::sort(files.begin(), files.end());
  std::string problems;
  for (const auto& f : files) {
    const bool lone_index = f.size() > 4 && f.compare(f.size() - 4, 4, ".ndx") == 0;
    const std::string p = lone_index ? "index without its message file" : check_base(f, stats);
    if (!p.empty()) problems += f + ": " + p + "\n";
  }
  return problems;
}

}  // namespace basecheck
