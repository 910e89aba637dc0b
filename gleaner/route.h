// Newsgroup routing: the first newsgroup of an article that can have a
// base becomes the path of its message file below the root, each dot a
// directory level; no two groups share a base.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dosio/dosio.h"
#include "textutil/console.h"

namespace gleaner {

// Why a newsgroup was refused; its article is then filed in `junk`.
enum class Refusal {
  kNone,
  kPathTooLong,  // its path as DOS names it, root included, over kDosPathMax
  kBadName,      // a name no DOS file can have
};

// The longest path of a message file, root included, as DOS names it
// ("NEWS\COMP\OS\MS-WINDO\PROGRAMM\TOOLS\MFC"): DOS holds a directory
// path of at most 64 characters, and the board opens its bases by these.
inline constexpr std::size_t kDosPathMax = 64;

struct Route {
  std::string oldecho;     // the dotted name, for the progress line
  std::string echo_fname;  // the message file's path
  std::string notices;     // what working it out printed that every later working out would
  // A base that exists but that the list of bases gives to no group: the
  // group that comes to it first takes it (the caller lists it).
  bool unowned = false;
};

// Which group owns which base, by GROUPS.LST and the bases taken since.
// Keyed by the base's DOS path below the root (the root's own name may be
// given in another case). A rule of its own: it holds what the list on
// disk holds and what the run added to it; when a unit of work is taken
// back, it is read again.
class BaseOwners {
 public:
  // Reads ROOTNAME/GROUPS.LST (a missing one is an empty list). Lines that
  // are not well formed are skipped, each told in a line in `notes`.
  void load(dosio::Platform& platform, std::string_view rootname, std::vector<std::string>& notes);
  // The group that owns the base at `path` (below the current directory,
  // root included); null when none does.
  const std::string* owner(std::string_view path) const;
  void take(std::string_view group, std::string_view path);

 private:
  static std::string key(std::string_view dos_path);
  std::unordered_map<std::string, std::string> owners_;
};

// The ways worked out so far, and the notices each printed then. The one
// rule of every cache of the tosser holds here too: what was learned of
// the tree below the root stays true until the program removes something
// there (the platform's generation then moves on, and this starts afresh).
// Only a way whose message file exists is kept: a directory is never made
// where a file is (the level is renamed instead), and an existing base
// keeps its owner, so such a way cannot change otherwise.
// Beside them, the names refused in this run, so that each refusal is
// told once a run: a name's length and letters do not change.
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
  // The refusal of a name refused before in this run, or kNone.
  Refusal refused(std::string_view name) const;
  void refuse(std::string_view name, Refusal why);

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
  // Names take some 40 bytes: a feed of more refused names than this tells
  // some of them again.
  static constexpr std::size_t kRefusedMax = 4096;
  std::unordered_map<std::string, Refusal, Hash, std::equal_to<>> refused_;
};

// The Newsgroups step, on a trimmed line that begins with "Newsgroups: ":
// the route below `rootname` (which ends in '/') of the first of the
// article's newsgroups that can have a base, its directory chain made. A
// group whose base path belongs to another group in `owners` gets a path
// of its own (the collision rule's 2, 3 ... in its last level); without
// `owners` (junk) nothing is owned. False when no group can have a base:
// `why` says why the first could not. Each refused name is told in an
// error line, once a run.
bool newsgroups(dosio::Platform& platform, std::string_view line, std::string_view rootname,
                const Console& console, RouteCache& cache, const BaseOwners* owners, Route& route,
                Refusal& why);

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
