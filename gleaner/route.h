// Newsgroup routing: the article's first newsgroup becomes the path of its
// message file below the root, each dot a directory level.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dosio/dosio.h"
#include "textutil/console.h"

namespace gleaner {

// Why a newsgroup was refused; its article is then filed in `junk`.
enum class Refusal {
  kNone,
  kTooLong,      // over 35 characters
  kPathTooLong,  // over 40 characters with the root
  kBadName,      // a name no DOS file can have
};

struct Route {
  std::string oldecho;     // the dotted name, for the progress line
  std::string echo_fname;  // the message file's path
  std::string notices;     // what working it out printed that every later working out would
};

// The ways worked out so far, and the notices each printed then. The one
// rule of every cache of the tosser holds here too: what was learned of
// the tree below the root stays true until the program removes something
// there (the platform's generation then moves on, and this starts afresh).
// Only a way whose message file exists is kept: a directory is never made
// where a file is (the level is renamed instead), so such a way cannot
// change otherwise.
class RouteCache {
 public:
  explicit RouteCache(const dosio::Platform& platform) : platform_(platform) {}
  // What is kept of a way: the route's dotted name is the newsgroup's, the
  // key, and is not kept twice.
  struct Known {
    std::string echo_fname;
    std::string notices;
  };
  const Known* find(std::string_view name);
  void add(const std::string& name, const Route& route, std::string notices);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // A way takes about 300 bytes: 2,048 of them keep a feed of many groups
  // within the memory goal; a feed of more first groups works some out again.
  static constexpr std::size_t kMax = 2048;
  const dosio::Platform& platform_;
  std::unordered_map<std::string, Known, Hash, std::equal_to<>> routes_;
  std::uint64_t generation_ = 0;
};

// The Newsgroups step, on a trimmed line that begins with "Newsgroups: ":
// the first newsgroup's route below `rootname` (which ends in '/'), its
// directory chain made. False, after its error line, when the name is
// refused (`why` says why).
bool newsgroups(dosio::Platform& platform, std::string_view line, std::string_view rootname,
                const Console& console, RouteCache& cache, Route& route, Refusal& why);

// Makes every missing directory level of `echoname` (levels separated by
// '/') below `rootname`, except the last component. A level that meets an
// ordinary file (the message file of a parent group) is renamed as the
// collision rule renames, and so is a DOS device name; the path with the
// renamed levels is returned. The collision lines printed are also added to
// `notices` (the lines about directories made are not: made once, they are
// not printed again).
std::string crtdirs(dosio::Platform& platform, std::string_view echoname, std::string_view rootname,
                    const Console& console, std::string& notices);

// True for the names DOS keeps for its devices (con, nul, aux, prn, com1-4,
// lpt1-3, clock$), in any case.
bool is_device_name(std::string_view name);

}  // namespace gleaner
