// feedgen: writes a reproducible rnews feed for the benchmark.
//
//   feedgen --seed S --articles N --groups G --bags K [--modern PERCENT] --out DIR
//
// --modern makes that share of the articles look as news posted today does:
// 8-bit UTF-8, quoted-printable and base64 bodies, multipart/alternative and
// multipart/mixed with an attachment, format=flowed, encoded words in From
// and Subject, and windows-1252 8-bit text without MIME headers. Without it
// (or with 0) the feed is the same, byte for byte, as before the option.
//
// Every random choice comes from one std::mt19937_64 (whose output the
// language fixes) through the small distributions below, so a seed gives the
// same bytes with any standard library.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gmime/gmime.h>

#include "charset/article.h"

namespace fs = std::filesystem;

namespace {

// Each helper takes a fixed number of values from the engine: one for below, range, unit and
// chance, twelve for normal. The feed therefore depends on the exact sequence of calls, and one
// draw added, dropped or moved changes everything generated after it for the same seed.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t next() { return engine_(); }
  // Uniform in [0, n). The modulo bias is far below anything a feed shows.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Uniform in [lo, hi].
  int range(int lo, int hi) {
    // Needs lo <= hi: with hi one below lo the modulus in below() would be zero. range(2, 7) is 2
    // + below(6), so both ends can come up.
    return lo + static_cast<int>(below(static_cast<std::size_t>(hi - lo + 1)));
  }
  // Keeps the top 53 bits, as many as a double's significand holds, and scales them by 2^-53. The
  // result lies in [0, 1) and never reaches 1.0, so 1.0 - unit() stays above zero for the power
  // taken in Generator::article.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // Uses up a draw whatever p is, so changing a probability does not by itself shift the sequence.
  // What shifts it is code that draws only when the chance came true.
  bool chance(double p) { return unit() < p; }
  // Approximately standard normal (sum of twelve uniforms), bounded at +-6.
  double normal() {
    // A uniform value on [0, 1) has mean 1/2 and variance 1/12, so twelve of them add up to mean 6
    // and variance 1. Taking off 6 centres the sum on zero.
    double s = 0;
    for (int i = 0; i < 12; ++i) s += unit();
    return s - 6.0;
  }

 private:
  // The only random state in the program. Generator owns the one Rng and hands it by reference to
  // the group, people and article code; a copy would repeat values already used.
  std::mt19937_64 engine_;
};

using Words = std::span<const std::string_view>;

// The list must not be empty, since its size becomes the modulus in below(). A word listed twice
// in a table is drawn twice as often, which is how the tables express weights. Growing or
// reordering a table changes the feed of a given seed.
std::string_view pick(Rng& rng, Words words) {
  return words[rng.below(words.size())];
}

// ---------------------------------------------------------------------------
// Vocabulary

constexpr std::string_view kTops[] = {"comp", "comp", "comp", "rec", "rec",  "sci",
                                      "soc",  "misc", "alt",  "alt", "news", "talk"};

// Second-level names that make_groups may put under one top-level name. The list must hold at
// least one name, because it is indexed with below(second.size()).
struct Hierarchy {
  std::string_view top;
  std::vector<std::string_view> second;
};

// Built on the first call and shared afterwards. Every name in kTops has an entry here; a
// top-level name without one would get its second level from the first entry, comp. The views
// point at string literals, so they stay valid for the whole run.
const std::vector<Hierarchy>& hierarchies() {
  static const std::vector<Hierarchy> h = {
      {"comp", {"lang",      "sys",      "os",           "windows",  "programming", "databases",
                "protocols", "graphics", "unix",         "std",      "sources",     "arch",
                "compilers", "dcom",     "text",         "mail",     "infosystems", "security",
                "ai",        "parallel", "software-eng", "realtime", "periphs",     "binaries"}},
      {"rec",
       {"arts",  "autos", "audio",      "bicycles",    "games",    "music",   "sport",
        "food",  "pets",  "photo",      "travel",      "outdoors", "boats",   "crafts",
        "radio", "humor", "collecting", "motorcycles", "aviation", "gardens", "woodworking"}},
      {"sci",
       {"physics", "math", "med", "bio", "chem", "astro", "space", "electronics", "crypt",
        "environment", "geo", "lang", "logic", "stat", "research", "engr", "archaeology"}},
      {"soc",
       {"culture", "history", "religion", "politics", "women", "men", "college", "genealogy",
        "couples", "rights", "veterans"}},
      {"misc",
       {"forsale", "jobs", "legal", "kids", "health", "invest", "books", "education", "consumers",
        "fitness", "writing", "wanted", "taxes", "transport"}},
      {"alt",
       {"binaries", "folklore", "fan", "music", "tv", "usenet", "sources", "support", "hackers",
        "activism", "comp", "culture", "config", "security", "games", "politics"}},
      {"news",
       {"announce", "admin", "groups", "software", "lists", "answers", "newusers", "config", "misc",
        "future"}},
      {"talk",
       {"politics", "religion", "abortion", "bizarre", "environment", "origins", "rumors",
        "philosophy"}},
  };
  return h;
}

// Names for the third level and below. None contains a dot, so appending one adds exactly one
// level, which keeps the level arithmetic in make_groups right.
constexpr std::string_view kDeeper[] = {
    "misc",       "announce",  "discussion", "questions",   "programmer", "hardware",  "software",
    "networking", "motif",     "x",          "c",           "apple2",     "amiga",     "ibm",
    "pc",         "mac",       "d",          "pictures",    "sounds",     "computers", "wanted",
    "theory",     "numerical", "analysis",   "classic",     "modern",     "fiction",   "startrek",
    "jazz",       "classical", "folk",       "marketplace", "offered",    "help",      "advocacy",
    "tools",      "mideast",   "europe",     "asia",        "california", "texas",     "quantum",
    "particle",   "fusion",    "policy",     "general",     "recordings", "written",   "german",
    "french",     "japan",     "drivers",    "utilities",   "databases",  "games",     "action",
    "strategy",   "storage",   "video",      "sound",       "modems",     "printers",  "unix",
    "internals",  "admin",     "bugs",       "wizards",     "lisp",       "pascal",    "fortran",
    "ada",        "smalltalk", "prolog",     "basic",       "languages",  "objective", "models",
    "collecting", "reviews",   "info",       "binaries",    "sources",    "talk",      "moderated",
    "tv",         "movies",    "books",      "comics",      "humor",      "startup",   "ms-windows",
    "os2",        "vms",       "msdos",      "semantics",   "standards"};

// Names that must exist in every feed big enough: parents that are also
// groups, and levels longer than eight characters.
constexpr std::string_view kSeedGroups[] = {"comp.windows.x",
                                            "comp.windows.x.motif",
                                            "misc.forsale",
                                            "misc.forsale.computers",
                                            "comp.programming.languages",
                                            "comp.lang.c",
                                            "comp.sys.ibm.pc.hardware",
                                            "rec.arts.sf.written",
                                            "sci.physics",
                                            "sci.physics.research",
                                            "news.announce.newusers",
                                            "alt.folklore.computers",
                                            "soc.culture.german",
                                            "talk.politics.mideast",
                                            "rec.music.classical",
                                            "rec.music.classical.recordings"};

// ASCII only, since lower() changes nothing beyond A to Z and these names go into addresses and
// headers as they are. Names with other letters are in kModernNames, which is used only in encoded
// form.
constexpr std::string_view kFirstNames[] = {
    "John",     "Mary",    "Robert",      "Linda",     "Michael",     "Barbara",  "David",
    "Susan",    "James",   "Karen",       "William",   "Nancy",       "Richard",  "Lisa",
    "Thomas",   "Betty",   "Mark",        "Helen",     "Steven",      "Sandra",   "Paul",
    "Donna",    "Kenneth", "Carol",       "Peter",     "Ruth",        "Andrew",   "Sharon",
    "Joseph",   "Laura",   "Christopher", "Ingrid",    "Hans",        "Juergen",  "Francois",
    "Kazuhiro", "Lars",    "Anneliese",   "Giuseppe",  "Olga",        "Bjorn",    "Mei",
    "Rajesh",   "Tomasz",  "Alexander",   "Elisabeth", "Bartholomew", "Guinevere"};

// Some names are shorter than the prefixes make_people cuts from them. substr stops at the end of
// the string, so the three-letter prefix of "Ng" is simply "Ng".
constexpr std::string_view kLastNames[] = {
    "Smith",       "Johnson",       "Williams",     "Brown",        "Jones",        "Miller",
    "Davis",       "Wilson",        "Anderson",     "Taylor",       "Thomas",       "Moore",
    "Martin",      "Jackson",       "Thompson",     "White",        "Harris",       "Clark",
    "Lewis",       "Robinson",      "Walker",       "Young",        "Mueller",      "Schneider",
    "Dubois",      "Tanaka",        "Nakamura",     "Johansson",    "Rossi",        "Kowalski",
    "Petrov",      "Chen",          "Gupta",        "Fitzgerald",   "Vanderhoeven", "Montgomery",
    "Oppenheimer", "Wojciechowski", "Christiansen", "Papadopoulos", "Lee",          "Ng"};

// Each entry must begin with a lower-case letter, because make_people capitalises it for the
// organization name by plain subtraction. A hyphen or a length of at most three selects a country
// domain instead of edu.
constexpr std::string_view kSchools[] = {
    "berkeley",     "stanford",    "mit",      "cmu",    "umich",   "uiuc",     "wisc", "cornell",
    "utexas",       "washington",  "colorado", "purdue", "rutgers", "toronto",  "ed",   "cam",
    "uni-erlangen", "tu-muenchen", "ethz",     "kth",    "uva",     "helsinki", "anu",  "waterloo"};

constexpr std::string_view kDepartments[] = {"cs",   "ee",   "math", "physics", "cc",  "acs",
                                             "eecs", "engr", "chem", "ai",      "ucs", "sun"};

constexpr std::string_view kCompanies[] = {
    "acme",      "globex",  "initech", "hooli",  "vandelay",  "widgetco", "sirius",
    "northwind", "contoso", "stark",   "tyrell", "cyberdyne", "dynamics", "zenith-systems",
    "megadata",  "netcom",  "panix",   "world",  "well",      "crl",      "halcyon"};

constexpr std::string_view kCountryTlds[] = {"de", "uk", "fr", "se", "fi", "nl",
                                             "ch", "au", "ca", "jp", "it", "no"};

constexpr std::string_view kRelays[] = {"uunet",
                                        "news.uu.net",
                                        "ames",
                                        "decwrl",
                                        "pa.dec.com",
                                        "howland.reston.ans.net",
                                        "agate",
                                        "ucbvax",
                                        "mcnc",
                                        "ncar",
                                        "sol.ctr.columbia.edu",
                                        "usc",
                                        "cs.utexas.edu",
                                        "zaphod.mps.ohio-state.edu",
                                        "math.ohio-state.edu",
                                        "darwin.sura.net",
                                        "spool.mu.edu",
                                        "olivea",
                                        "sdd.hp.com",
                                        "swrinde",
                                        "gatech",
                                        "rutgers",
                                        "psinntp",
                                        "europa.eng.gtefsd.com",
                                        "news.sprintlink.net",
                                        "ihnp4",
                                        "mcvax",
                                        "seismo"};

constexpr std::string_view kOrgKinds[] = {
    "University",  "College",         "Institute of Technology", "Laboratories",
    "Corporation", "Research Center", "Public Access Unix",      "Inc."};

constexpr std::string_view kReaders[] = {
    "Quill [version 1.2 PL2]", "Yarn 3.6",       "NewsHound 1.4.1",      "Scroll v4.4",
    "Pigeonpost 0.92.6",       "Tattler 6.4.18", "Gazette for DOS 2.0b", "Courier 2.1"};

// Every word must begin with a lower-case letter: sentence_words and paragraph capitalise with
// w[0] - 'a' + 'A' and do not test the character first. The order matters too, since a draw
// selects a position in this table.
constexpr std::string_view kWords[] = {"the",
                                       "of",
                                       "and",
                                       "to",
                                       "a",
                                       "in",
                                       "is",
                                       "it",
                                       "that",
                                       "for",
                                       "you",
                                       "was",
                                       "with",
                                       "on",
                                       "as",
                                       "have",
                                       "but",
                                       "be",
                                       "they",
                                       "this",
                                       "not",
                                       "are",
                                       "or",
                                       "at",
                                       "from",
                                       "by",
                                       "one",
                                       "had",
                                       "there",
                                       "can",
                                       "if",
                                       "would",
                                       "what",
                                       "about",
                                       "which",
                                       "when",
                                       "will",
                                       "some",
                                       "any",
                                       "my",
                                       "so",
                                       "do",
                                       "think",
                                       "know",
                                       "anyone",
                                       "problem",
                                       "system",
                                       "version",
                                       "program",
                                       "file",
                                       "files",
                                       "memory",
                                       "disk",
                                       "driver",
                                       "compiler",
                                       "source",
                                       "code",
                                       "machine",
                                       "network",
                                       "server",
                                       "client",
                                       "window",
                                       "screen",
                                       "keyboard",
                                       "modem",
                                       "printer",
                                       "software",
                                       "hardware",
                                       "board",
                                       "card",
                                       "question",
                                       "answer",
                                       "help",
                                       "thanks",
                                       "please",
                                       "email",
                                       "post",
                                       "article",
                                       "group",
                                       "list",
                                       "reply",
                                       "message",
                                       "people",
                                       "time",
                                       "year",
                                       "work",
                                       "way",
                                       "really",
                                       "actually",
                                       "probably",
                                       "however",
                                       "because",
                                       "since",
                                       "although",
                                       "interesting",
                                       "important",
                                       "different",
                                       "following",
                                       "several",
                                       "everything",
                                       "something",
                                       "nothing",
                                       "anything",
                                       "information",
                                       "available",
                                       "experience",
                                       "performance",
                                       "implementation",
                                       "configuration",
                                       "documentation",
                                       "government",
                                       "political",
                                       "economic",
                                       "scientific",
                                       "theory",
                                       "evidence",
                                       "argument",
                                       "point",
                                       "fact",
                                       "example",
                                       "reason",
                                       "result",
                                       "number",
                                       "price",
                                       "sale",
                                       "offer",
                                       "shipping",
                                       "condition",
                                       "excellent",
                                       "used",
                                       "new",
                                       "old",
                                       "good",
                                       "bad",
                                       "better",
                                       "best",
                                       "worst",
                                       "same",
                                       "should",
                                       "could",
                                       "might",
                                       "must",
                                       "also",
                                       "just",
                                       "only",
                                       "very",
                                       "much",
                                       "many",
                                       "more",
                                       "most",
                                       "other",
                                       "another",
                                       "game",
                                       "music",
                                       "record",
                                       "album",
                                       "band",
                                       "car",
                                       "engine",
                                       "bike",
                                       "trip",
                                       "book",
                                       "author",
                                       "story",
                                       "character",
                                       "episode",
                                       "physics",
                                       "energy",
                                       "particle",
                                       "universe",
                                       "theory",
                                       "experiment",
                                       "data"};

constexpr std::string_view kSubjectOpeners[] = {
    "Help with",   "Question about", "WANTED:",     "FOR SALE:",     "Problem with", "Info on",
    "Looking for", "Summary:",       "ANNOUNCE:",   "Why",           "How to",       "Review of",
    "FAQ:",        "Bug in",         "Opinions on", "Need advice on"};

constexpr std::string_view kQuotes[] = {
    "\"The opinions expressed are my own.\"",
    "Standard disclaimer applies.",
    "Any sufficiently advanced bug is indistinguishable from a feature.",
    "If it ain't broke, don't fix it.",
    "Life is what happens while you are busy making other plans.",
    "My employer does not share my views, or any views at all."};

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// Indexed by the result of weekday(), so Sunday has to stay first here and in kLongDays.
constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// The first eight entries are zone names and the last four numeric offsets. date() draws from the
// whole table for one format and from the first eight for two others, so a new name belongs before
// the offsets and needs the 8 in date() raised. GMT is listed twice to make it twice as likely.
constexpr std::string_view kZones[] = {"GMT", "GMT", "EST",   "EDT",   "PST",   "PDT",
                                       "CST", "MST", "-0500", "+0100", "+0200", "-0800"};

// ---------------------------------------------------------------------------
// Small text helpers

void append_num(std::string& s, std::uint64_t v, int width = 0) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room here.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  // The width is a minimum: 7 with width 5 gives 00007, while 123456 with width 5 keeps its six
  // digits.
  for (int n = static_cast<int>(r.ptr - buf); n < width; ++n) s += '0';
  s.append(buf, r.ptr);
}

// Converts ASCII letters only and does not consult the locale, so the addresses come out the same
// on every machine.
std::string lower(std::string_view v) {
  std::string s(v);
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// January and February count as months of the year before, which puts the leap day at the end of
// the counted year; the table holds each month's shift. For 15 Feb 1994, y becomes 1993 and the
// sum is 1993 + 498 - 19 + 4 + 3 + 15 = 2494, which leaves 2 modulo 7: a Tuesday.
int weekday(int y, int m, int d) {  // 0 = Sunday
  static const int t[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + t[m - 1] + d) % 7;
}

// The month runs from 1 to 12. February has 29 days in 1984, 1988 and 1992, the leap years within
// the range date() draws from.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

// ---------------------------------------------------------------------------
// Groups

bool valid_group(std::string_view g) {
  // Both limits apply to the full name: at most 35 characters and at most four dots, that is five
  // levels. make_groups treats a refusal like a duplicate and tries another name.
  if (g.size() > 35) return false;
  return std::count(g.begin(), g.end(), '.') <= 4;
}

// Returns exactly count distinct names. Position in the vector is popularity, because GroupPicker
// gives index 0 the greatest weight. The seed groups go in first and random names fill the rest; a
// count below the number of seed groups just keeps the first ones.
std::vector<std::string> make_groups(Rng& rng, std::size_t count) {
  std::vector<std::string> groups;
  std::set<std::string> seen;
  auto add = [&](std::string g) {
    // The insertion into seen comes last, so only a name that passed the other two tests is
    // recorded. The size test lets the seed loop run to its end even when count is small.
    if (groups.size() < count && valid_group(g) && seen.insert(g).second) groups.push_back(g);
  };
  for (std::string_view g : kSeedGroups) add(std::string(g));
  // Marks where the random names begin. The closing shuffle swaps only positions from here on,
  // walking down from the end and picking a partner at or below the current position. The seed
  // names keep the top ranks, while the others lose the order in which they were made.
  const std::size_t fixed = groups.size();

  const auto& hs = hierarchies();
  // Counts refusals in a row; an accepted name sets it back to zero. Refusals grow common as the
  // vocabulary fills up, and this count is what guarantees that the loop ends.
  std::size_t failures = 0;
  while (groups.size() < count) {
    std::string g;
    if (failures > 1000) {
      // The vocabulary is exhausted: number the rest.
      g = "alt.misc.g";
      // The current group count serves as the number. It rises with each accepted name, so no
      // number is used twice and this name is always accepted.
      append_num(g, groups.size());
    } else if (!groups.empty() && rng.chance(0.25)) {
      // A child of an existing group, so the parent is a group and a directory.
      g = groups[rng.below(groups.size())];
      g += '.';
      g += pick(rng, kDeeper);
    } else {
      std::string_view top = pick(rng, kTops);
      // Stands in when no hierarchy matches the top-level name drawn.
      const Hierarchy* h = &hs[0];
      for (const auto& x : hs)
        if (x.top == top) h = &x;
      g = top;
      g += '.';
      g += h->second[rng.below(h->second.size())];
      double r = rng.unit();
      // Gives a quarter of these names no further level, 45% one, 20% two and 10% three. An r of
      // 0.80 means two extra levels, so four in all. Three extra levels make five, just what
      // valid_group still accepts, though the name can fail on its length.
      int extra = r < 0.25 ? 0 : r < 0.70 ? 1 : r < 0.90 ? 2 : 3;
      for (int i = 0; i < extra; ++i) {
        g += '.';
        g += pick(rng, kDeeper);
      }
    }
    std::size_t before = groups.size();
    add(std::move(g));
    // add() reports nothing, so an unchanged size is the sign that the name was refused.
    failures = groups.size() == before ? failures + 1 : 0;
  }
  // The seed groups stay most popular (so parents and children both see
  // traffic); the rest get their ranks at random.
  for (std::size_t i = groups.size(); i > fixed + 1; --i)
    std::swap(groups[i - 1], groups[fixed + rng.below(i - fixed)]);
  return groups;
}

// Zipf (exponent 1) over group ranks.
class GroupPicker {
 public:
  // Stores running sums of 1, 1/2, 1/3 and so on. Three groups give 1, 1.5 and about 1.833. n must
  // be at least 1, because pick() reads the last sum; main guarantees that by refusing zero
  // groups.
  explicit GroupPicker(std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      sum += 1.0 / static_cast<double>(i + 1);
      cdf_.push_back(sum);
    }
  }
  // Scales a uniform value to the total weight and finds the first running sum above it by binary
  // search. With three groups a value of 1.2 falls between 1 and 1.5 and yields index 1. The first
  // group is thus drawn about 55% of the time, the second 27% and the third 18%.
  std::size_t pick(Rng& rng) const {
    double x = rng.unit() * cdf_.back();
    auto it = std::upper_bound(cdf_.begin(), cdf_.end(), x);
    // Rounding in the multiplication may give the total itself, and upper_bound then returns the
    // end. The limit turns that into the last group.
    return std::min(static_cast<std::size_t>(it - cdf_.begin()), cdf_.size() - 1);
  }

 private:
  // Ascending and not normalised: the last element is the total weight, which pick() multiplies
  // by.
  std::vector<double> cdf_;
};

// ---------------------------------------------------------------------------
// People

struct Person {
  std::string name;
  std::string address;
  std::string host;  // posting host
  // Written in the Path header between the relays and the user name. It is the domain without the
  // machine name, and without the .uucp ending if there is one.
  std::string site;  // the last hop of the Path
  std::string org;   // empty: no Organization header
  // Empty means that the article gets no X-Newsreader header.
  std::string reader;
  std::string reply_to;     // empty: none
  bool name_first = false;  // "Name <addr>" instead of "addr (Name)"
  bool signature = false;
};

// Makes a fixed cast whose members keep their address, host, signature and reader over the whole
// feed. Nothing forces addresses to be unique, so code that needs to identify a person should use
// the index, as Posted::author does.
std::vector<Person> make_people(Rng& rng, std::size_t count) {
  std::vector<Person> people(count);
  for (Person& p : people) {
    std::string_view first = pick(rng, kFirstNames);
    std::string_view last = pick(rng, kLastNames);
    p.name = std::string(first);
    if (rng.chance(0.3)) {
      p.name += ' ';
      p.name += static_cast<char>('A' + rng.below(26));
      p.name += '.';
    }
    p.name += ' ';
    p.name += last;

    std::string user;
    // Four styles of user name. Juergen Mueller becomes jmueller, juergen.mueller, muelle, or
    // jumue followed by a number from 0 to 99.
    switch (rng.below(4)) {
      case 0:
        user = lower(first.substr(0, 1)) + lower(last);
        break;
      case 1:
        user = lower(first) + "." + lower(last);
        break;
      case 2:
        user = lower(last.substr(0, std::min<std::size_t>(last.size(), 6)));
        break;
      default:
        user = lower(first.substr(0, 2)) + lower(last.substr(0, 3));
        append_num(user, rng.below(100));
        break;
    }

    std::string domain;
    // Two of the four values lead to a school, so half the people are at one, a quarter at a
    // company and a quarter at a .uucp site.
    switch (rng.below(4)) {
      case 0:
      case 1: {
        std::string_view school = pick(rng, kSchools);
        std::string_view dept = pick(rng, kDepartments);
        // With a department of cs, berkeley gives cs.berkeley.edu, while tu-muenchen gives
        // cs.tu-muenchen plus a country domain drawn at random. The country is drawn only in the
        // second case, so the two cases use different numbers of draws.
        bool abroad = school.find('-') != std::string_view::npos || school.size() <= 3;
        domain = std::string(dept) + "." + std::string(school) + "." +
                 std::string(abroad ? pick(rng, kCountryTlds) : "edu");
        p.org = std::string(1, static_cast<char>(school[0] - 'a' + 'A')) +
                std::string(school.substr(1)) + " " + std::string(pick(rng, kOrgKinds));
        if (rng.chance(0.4)) p.org = "Department of Computer Science, " + p.org;
        break;
      }
      case 2: {
        std::string_view co = pick(rng, kCompanies);
        domain = std::string(co) + ".com";
        p.org = std::string(1, static_cast<char>(co[0] - 'a' + 'A')) + std::string(co.substr(1)) +
                " " + std::string(pick(rng, kOrgKinds));
        break;
      }
      default: {
        std::string_view co = pick(rng, kCompanies);
        domain = std::string(co) + ".uucp";
        p.org = "";
        break;
      }
    }
    // Removes the organization from a further 15%. The draw is made for .uucp people as well,
    // whose organization is already empty.
    if (rng.chance(0.15)) p.org.clear();

    static constexpr std::string_view kMachines[] = {"sun4",  "vax1",  "hal",     "zeus",
                                                     "atlas", "orion", "gandalf", "crash"};
    p.host = std::string(pick(rng, kMachines)) + "." + domain;
    // The five characters cut off are ".uucp", so acme.uucp appears in the Path as plain acme.
    p.site = domain.ends_with(".uucp") ? domain.substr(0, domain.size() - 5) : domain;
    // The host must be set before this, since half the addresses name the machine and the other
    // half only the domain. The user part is never empty and the '@' is always there, which the
    // Path code in article() relies on.
    p.address = user + "@" + (rng.chance(0.5) ? domain : p.host);
    p.name_first = rng.chance(0.4);
    p.signature = rng.chance(0.7);
    if (rng.chance(0.6)) p.reader = std::string(pick(rng, kReaders));
    if (rng.chance(0.1)) p.reply_to = user + "@" + domain;
  }
  return people;
}

// ---------------------------------------------------------------------------
// Articles

struct Posted {
  std::string subject;  // without "Re: "
  std::string message_id;
  // Empty for an article that started a thread. A follow-up copies this and appends the parent's
  // message_id.
  std::string references;  // the References this article carried
  std::string newsgroups;
  // Index into Generator::people_, used to name the parent's author in the line that introduces
  // quoted text.
  std::size_t author = 0;
};

// ---------------------------------------------------------------------------
// Modern articles

// Words of modern text, as UTF-8 and as windows-1252 (nullptr: it has none).
struct ModernWord {
  std::string_view utf8;
  // Test for null before making a string_view of it, because constructing one from a null pointer
  // is undefined.
  const char* cp1252;
};

// The windows-1252 form of the first word is split into two literals because a hex escape takes
// every hex digit that follows, so the final e would be read as part of \xDF. Every UTF-8 form
// must contain a character beyond ASCII, and at least one entry needs a windows-1252 form, or
// sprinkle() could search forever.
constexpr ModernWord kModernWords[] = {
    {"Gr\u00FC\u00DFe",
     "Gr\xFC\xDF"
     "e"},
    {"K\u00F6ln", "K\xF6ln"},
    {"caf\u00E9", "caf\xE9"},
    {"na\u00EFve", "na\xEFve"},
    {"S\u00E3o Paulo", "S\xE3o Paulo"},
    {"20 \u20AC", "20 \x80"},
    {"\u201Cquoted\u201D", "\x93quoted\x94"},
    {"\u2014", "\x97"},
    {"and so on\u2026", "and so on\x85"},
    {"M\u00FCller", "M\xFCller"},
    {"\u00C5ngstr\u00F6m", "\xC5ngstr\xF6m"},
    {"\u00BD", "\xBD"},
    {"Brand\u2122", "Brand\x99"},
    {"\u03C0 \u2248 3.14", nullptr},
    {"\u0141\u00F3d\u017A", nullptr},
    {"\u65E5\u672C", nullptr},
    {"\u2018single\u2019", "\x91single\x92"},
};

constexpr std::string_view kModernNames[] = {
    "J\u00FCrgen M\u00FCller", "Fran\u00E7ois Dubois",    "Bj\u00F6rn Johansson",
    "Jos\u00E9 Garc\u00EDa",   "Zo\u00EB Bront\u00EB",    "\u0141ukasz W\u00F3jcik",
    "S\u00F8ren Kierkegaard",  "Ana Concei\u00E7\u00E3o", "Mikul\u00E1\u0161 Dvo\u0159\u00E1k"};

// article() picks a kind by casting 1 plus a random number, so kNone must stay at zero and the
// others must follow without gaps.
enum class Modern {
  kNone,
  kUtf8,             // 8-bit UTF-8
  kQuotedPrintable,  // UTF-8, or windows-1252 labelled ISO-8859-1
  kBase64,           // UTF-8
  kFlowed,           // 8-bit UTF-8, format=flowed
  kAlternative,      // a plain and an HTML part
  kMixed,            // a plain part and a base64 picture
  kWindows1252,      // 8-bit windows-1252 without MIME headers
};
// Must equal the number of enumerators after kNone. If it is too small the last kinds never occur;
// if too large the cast gives a value modernise() has no case for.
constexpr int kModernKinds = 7;

// The string starts at the worst-case length, the encoder writes into it and returns the length
// used, and resize cuts off the rest. The closing form of the call also writes the last incomplete
// group with its padding, so each call encodes a complete text.
std::string base64(std::string_view bytes) {
  std::string out(GMIME_BASE64_ENCODE_LEN(bytes.size()), '\0');
  int state = 0;
  guint32 save = 0;
  out.resize(g_mime_encoding_base64_encode_close(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
      reinterpret_cast<unsigned char*>(out.data()), &state, &save));
  return out;
}

std::string quoted_printable(std::string_view bytes) {
  std::string out(GMIME_QP_ENCODE_LEN(bytes.size()), '\0');
  // GMime's quoted-printable encoder keeps the previous character in its state, and -1 says that
  // there is none yet. The base64 encoder begins with 0 instead.
  int state = -1;
  guint32 save = 0;
  out.resize(g_mime_encoding_quoted_encode_close(
      reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
      reinterpret_cast<unsigned char*>(out.data()), &state, &save));
  return out;
}

// An RFC 2047 Q word: what is not a letter or digit as =XX, blanks as '_'.
std::string q_word(std::string_view charset, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string w = "=?";
  w += charset;
  w += "?Q?";
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')) {
      w += c;
    } else if (u == ' ') {
      w += '_';
    } else {
      w += '=';
      w += kHex[u >> 4];
      w += kHex[u & 15];
    }
  }
  return w + "?=";
}

std::string b_word(std::string_view bytes) {
  // The encoder ends its output with a line feed, which would break the header line, so it is
  // stripped before the word is closed. The names and phrases passed in are short enough to fit on
  // one encoded line.
  std::string encoded = base64(bytes);
  while (!encoded.empty() && encoded.back() == '\n') encoded.pop_back();
  return "=?UTF-8?B?" + encoded + "?=";
}

// The text with "\r\n" line ends made "\n".
std::string unix_lines(std::string_view text) {
  // Drops every carriage return, wherever it stands. The bodies made here contain them only in
  // line ends.
  std::string out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != '\r') out += c;
  return out;
}

// Escapes the three characters that have a meaning in HTML text and keeps each line end behind a
// break tag: "a < b" and a line feed become "a &lt; b<br>" and a line feed. Quotation marks can
// stay, because the text never goes into an attribute.
std::string html_of(std::string_view text) {
  std::string out = "<html><body><p>";
  for (const char c : text) {
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (c == '\n') {
      out += "<br>\n";
    } else {
      out += c;
    }
  }
  return out + "</p></body></html>\n";
}

// Holds all state that lasts from one article to the next: the random engine, the fixed groups and
// people, the recent articles and the serial number. article() is the only entry point, and its
// calls are not independent: each takes up the random sequence where the last one stopped and may
// reply to an earlier article.
class Generator {
 public:
  // Members are initialised in the order of their declaration, not of this list. rng_ must come
  // before groups_ and people_, which both draw from it, and groups_ before picker_, which needs
  // its size. Reordering the declarations would read members before they exist or change the feed.
  Generator(std::uint64_t seed, std::size_t groups, int modern_percent)
      : modern_percent_(modern_percent),
        rng_(seed),
        groups_(make_groups(rng_, groups)),
        picker_(groups_.size()),
        people_(make_people(rng_, 2000)) {}

  // Appends one complete article (header, empty line, body) to `out`.
  void article(std::string& out);

 private:
  void sentence_words(std::string& line, std::size_t target);
  void paragraph(std::string& body, std::size_t width, int lines, std::string_view prefix);
  void long_line(std::string& body);
  void binary_block(std::string& body, std::size_t bytes);
  std::string subject();
  std::string date();
  // Makes the body of a modern article and its MIME header lines.
  void modernise(Modern kind, std::string& body, std::string& mime_header);
  void sprinkle(std::string& text, bool cp1252);
  std::string modern_from(const std::string& address);
  std::string modern_subject();

  // Zero makes article() skip the draw for the kind altogether, which differs from drawing and
  // always losing.
  int modern_percent_;
  Rng rng_;
  std::vector<std::string> groups_;
  GroupPicker picker_;
  // Never changes size after construction, so references to its elements and indices into it stay
  // valid.
  std::vector<Person> people_;
  std::vector<Posted> recent_;  // ring of recent articles that replies follow up
  // The slot to overwrite next, which is also the oldest article. It stays 0 until recent_ is
  // full.
  std::size_t recent_next_ = 0;
  // article() advances this at its start, so during an article it is already one more than that
  // article's id.
  std::uint64_t serial_ = 0;
  // Line end of the body being written. article() sets it before any helper that appends body
  // lines is called.
  std::string eol_ = "\n";
};

std::string Generator::subject() {
  std::string s;
  if (rng_.chance(0.5)) {
    s = pick(rng_, kSubjectOpeners);
    s += ' ';
  }
  int words = rng_.range(1, 8);
  for (int i = 0; i < words; ++i) {
    std::string_view w = pick(rng_, kWords);
    // The first word gets a capital only if no opener precedes it; after an opener s is no longer
    // empty.
    if (i == 0 && s.empty()) {
      s += static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 'a' + 'A' : w[0]);
      s += w.substr(1);
    } else {
      s += w;
    }
    if (i + 1 < words) s += ' ';
  }
  if (rng_.chance(0.2)) s += '?';
  return s;
}

// Appends a non-ASCII word to about a quarter of the lines. Empty lines and quoted ones stay as
// they are, and because the draw is the last test they use none. The text must have "\n" line
// ends: with "\r\n" the word would land after the carriage return.
void Generator::sprinkle(std::string& text, bool cp1252) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t lf = text.find('\n', at);
    if (lf == std::string::npos) lf = text.size();
    const std::string_view line(text.data() + at, lf - at);
    out += line;
    if (!line.empty() && line[0] != '>' && rng_.chance(0.25)) {
      // When windows-1252 is wanted, words without such a form are drawn again, so the number of
      // draws varies here.
      const ModernWord* w = &kModernWords[rng_.below(std::size(kModernWords))];
      while (cp1252 && !w->cp1252) w = &kModernWords[rng_.below(std::size(kModernWords))];
      out += ' ';
      out += cp1252 ? std::string_view(w->cp1252) : w->utf8;
    }
    // Adds a line end only where the input had one. For a last line without one, lf is the text
    // size, and at then moves past the end and stops the loop.
    if (lf < text.size()) out += '\n';
    at = lf + 1;
  }
  text = std::move(out);
}

std::string Generator::modern_from(const std::string& address) {
  const std::string_view name = pick(rng_, kModernNames);
  // The name goes out as an encoded word in either the Q or the base64 form. The address after it
  // stays plain, as addresses may not be encoded.
  std::string from = rng_.chance(0.5) ? q_word("UTF-8", name) : b_word(name);
  from += " <";
  from += address;
  from += '>';
  return from;
}

std::string Generator::modern_subject() {
  const ModernWord& w = kModernWords[rng_.below(std::size(kModernWords))];
  const std::string_view phrase = w.utf8;
  // Split right after the first byte of the first character past ASCII:
  // inside that character, as some posting software does.
  std::size_t split = 0;
  while (split < phrase.size() && static_cast<unsigned char>(phrase[split]) < 0x80) ++split;
  split = std::min(split + 1, phrase.size());
  switch (rng_.below(4)) {
    case 0:
      return q_word("UTF-8", phrase);
    case 1:
      // Blanks between neighbouring encoded words are not part of the text, so a reader that joins
      // the bytes before decoding gets the whole character back. The next case does the same with
      // a tab between Q words.
      return b_word(phrase.substr(0, split)) + " " + b_word(phrase.substr(split));
    case 2:
      return q_word("UTF-8", phrase.substr(0, split)) + "\t" +
             q_word("UTF-8", phrase.substr(split));
    default:
      // Labels windows-1252 bytes as ISO-8859-1. The two agree for most letters but not from 80 to
      // 9F: the euro sign is 80 here, which ISO-8859-1 has as a control code. A word without a
      // windows-1252 form goes out as UTF-8 base64 instead.
      return w.cp1252 ? q_word("ISO-8859-1", w.cp1252) : b_word(phrase);
  }
}

// Replaces the finished plain body with one of the given kind and fills mime_header with complete
// lines ending in "\n". For kNone and kWindows1252 the header stays as it came, which is empty.
void Generator::modernise(Modern kind, std::string& body, std::string& mime_header) {
  const bool crlf = eol_ == "\r\n";
  // All the work is done on "\n" line ends and the article's own are restored at the end, so the
  // encoders and sprinkle() see one form only.
  std::string text = unix_lines(body);
  const std::string mime = "MIME-Version: 1.0\n";
  std::string boundary = "=_part_";
  // The serial number is already advanced, so the first article gets the boundary =_part_1. In
  // quoted-printable text an equals sign comes only before hex digits or a line end, so "=_"
  // cannot occur there. The equals sign is also why the boundary stands in quotation marks in the
  // header.
  append_num(boundary, serial_);
  switch (kind) {
    case Modern::kNone:
      return;
    case Modern::kUtf8:
      sprinkle(text, false);
      mime_header = mime +
                    "Content-Type: text/plain; charset=UTF-8\n"
                    "Content-Transfer-Encoding: 8bit\n";
      body = text;
      break;
    case Modern::kQuotedPrintable: {
      // About three in ten are encoded from windows-1252 but labelled ISO-8859-1, so the label
      // does not cover curly quotes, dashes or the euro sign.
      const bool latin = rng_.chance(0.3);
      sprinkle(text, latin);
      mime_header = mime + "Content-Type: text/plain; charset=" + (latin ? "ISO-8859-1" : "UTF-8") +
                    "\nContent-Transfer-Encoding: quoted-printable\n";
      body = quoted_printable(text);
      break;
    }
    case Modern::kBase64:
      sprinkle(text, false);
      mime_header = mime +
                    "Content-Type: text/plain; charset=UTF-8\n"
                    "Content-Transfer-Encoding: base64\n";
      body = base64(text);
      break;
    case Modern::kFlowed: {
      sprinkle(text, false);
      // Guarantees that each flowed article has a line beginning with "From ", one of the cases
      // that need the extra leading blank.
      text.insert(0, "From the archive, as promised:\n\n");
      // Space-stuffing, and a trailing blank on each line the next one
      // continues.
      body.clear();
      for (std::size_t at = 0; at < text.size();) {
        std::size_t lf = text.find('\n', at);
        if (lf == std::string::npos) lf = text.size();
        const std::string_view line(text.data() + at, lf - at);
        const std::size_t next = lf + 1;
        // A line runs on only if it and the next are both non-empty and unquoted. "one", "two" and
        // an empty line become "one " and "two": the trailing blank joins the first two, and the
        // empty line ends the paragraph. The size test must come before the reads of text[next].
        const bool continued = !line.empty() && line[0] != '>' && next < text.size() &&
                               text[next] != '\n' && text[next] != '>';
        // A reader of format=flowed removes one leading blank, so a line that has its own needs a
        // second, and "From " is kept off the start of the line.
        if (line.starts_with("From ") || line.starts_with(' ')) body += ' ';
        body += line;
        // The signature separator ends in a blank of its own and must stay a line by itself, so it
        // gets no other.
        if (continued && line != "-- ") body += ' ';
        if (lf < text.size()) body += '\n';
        at = next;
      }
      mime_header = mime +
                    "Content-Type: text/plain; charset=UTF-8; format=flowed\n"
                    "Content-Transfer-Encoding: 8bit\n";
      break;
    }
    case Modern::kAlternative:
      sprinkle(text, false);
      // Both parts hold the same text, the plain one first, since the preferred version goes last
      // in multipart/alternative. The line end before each delimiter belongs to the delimiter, so
      // an extra one is written to leave the text's own intact.
      body = "This is a multi-part message in MIME format.\n\n--" + boundary +
             "\nContent-Type: text/plain; charset=UTF-8\n"
             "Content-Transfer-Encoding: quoted-printable\n\n" +
             quoted_printable(text) + "\n--" + boundary +
             "\nContent-Type: text/html; charset=UTF-8\n"
             "Content-Transfer-Encoding: 8bit\n\n" +
             html_of(text) + "\n--" + boundary + "--\n";
      mime_header = mime + "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\n";
      break;
    case Modern::kMixed: {
      sprinkle(text, false);
      std::string picture(static_cast<std::size_t>(rng_.range(300, 4000)), '\0');
      // One draw for each byte, so the picture's size decides how far the random sequence
      // advances. The bytes are noise and form no real image.
      for (char& c : picture) c = static_cast<char>(rng_.next() & 0xFF);
      std::string name = "photo";
      append_num(name, serial_);
      name += ".jpg";
      body = "This is a multi-part message in MIME format.\n\n--" + boundary +
             "\nContent-Type: text/plain; charset=UTF-8\n"
             "Content-Transfer-Encoding: 8bit\n\n" +
             text + "\n--" + boundary + "\nContent-Type: image/jpeg; name=\"" + name +
             "\"\nContent-Transfer-Encoding: base64\n"
             "Content-Disposition: attachment; filename=\"" +
             name + "\"\n\n" + base64(picture) + "\n--" + boundary + "--\n";
      mime_header = mime + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n";
      break;
    }
    case Modern::kWindows1252:
      // With mime_header left empty, nothing in the article names its character set.
      sprinkle(text, true);
      body = text;
      break;
  }
  // Runs after encoding, so the delimiters and encoded lines get carriage returns too, while the
  // text inside base64 keeps "\n". No carriage return is left at this point, so none is doubled.
  if (crlf) {
    std::string out;
    out.reserve(body.size() + body.size() / 32);
    for (const char c : body) {
      if (c == '\n') out += '\r';
      out += c;
    }
    body = std::move(out);
  }
}

std::string Generator::date() {
  int year = rng_.chance(0.1) ? rng_.range(1982, 1989) : rng_.range(1990, 1995);
  int month = rng_.range(1, 12);
  // Drawn after the year and month, so the date always exists. Each draw has its own initialiser,
  // which fixes the order; as arguments of one call they could be evaluated in any order.
  int day = rng_.range(1, days_in_month(year, month));
  int hh = rng_.range(0, 23), mm = rng_.range(0, 59), ss = rng_.range(0, 59);
  int wd = weekday(year, month, day);
  std::string s;
  auto two = [&s](int v) { append_num(s, static_cast<std::uint64_t>(v), 2); };
  auto clock = [&] {
    two(hh);
    s += ':';
    two(mm);
    s += ':';
    two(ss);
  };
  // Chooses among four date formats with shares of 60, 20, 10 and 10 percent. All use the same
  // drawn date, and the weekday always agrees with it.
  double r = rng_.unit();
  if (r < 0.60) {  // Tue, 15 Feb 1994 10:22:33 GMT
    s += kDays[wd];
    s += ", ";
    append_num(s, static_cast<std::uint64_t>(day));
    s += ' ';
    s += kMonths[month - 1];
    s += ' ';
    append_num(s, static_cast<std::uint64_t>(year));
    s += ' ';
    clock();
    s += ' ';
    s += pick(rng_, kZones);
  } else if (r < 0.80) {  // 15 Feb 94 10:22:33 GMT
    append_num(s, static_cast<std::uint64_t>(day));
    s += ' ';
    s += kMonths[month - 1];
    s += ' ';
    two(year % 100);
    s += ' ';
    clock();
    s += ' ';
    // Stays within the first eight zones, so this two-digit-year format has a zone name and never
    // a numeric offset.
    s += kZones[rng_.below(8)];
  } else if (r < 0.90) {  // Friday, 19-Nov-82 16:14:55 EST
    s += kLongDays[wd];
    s += ", ";
    two(day);
    s += '-';
    s += kMonths[month - 1];
    s += '-';
    two(year % 100);
    s += ' ';
    clock();
    s += ' ';
    s += kZones[rng_.below(8)];
  } else {  // Fri Nov 19 16:14:55 1982
    s += kDays[wd];
    s += ' ';
    s += kMonths[month - 1];
    s += ' ';
    // Fills a one-digit day to two columns with a blank, as ctime does. This format has no zone.
    if (day < 10) s += ' ';
    append_num(s, static_cast<std::uint64_t>(day));
    s += ' ';
    clock();
    s += ' ';
    append_num(s, static_cast<std::uint64_t>(year));
  }
  return s;
}

// Fills `line` with words of a running sentence until it reaches `target`.
void Generator::sentence_words(std::string& line, std::size_t target) {
  // An empty line or one ending in a blank counts as the start of a sentence, so the next word
  // gets a capital.
  bool start = line.empty() || line.back() == ' ';
  while (line.size() < target) {
    if (!line.empty() && line.back() != ' ') line += ' ';
    std::string_view w = pick(rng_, kWords);
    if (start) {
      line += static_cast<char>(w[0] - 'a' + 'A');
      line += w.substr(1);
    } else {
      line += w;
    }
    start = false;
    // One word in sixteen ends the sentence and one in sixteen gets a comma. Since the length is
    // tested before a word is added, the line may pass the target by that last word.
    std::uint64_t r = rng_.below(16);
    if (r == 0) {
      line += '.';
      start = true;
    } else if (r == 1) {
      line += ',';
    }
  }
}

// Appends `lines` wrapped lines of at most `width` characters.
void Generator::paragraph(std::string& body, std::size_t width, int lines,
                          std::string_view prefix) {
  std::string line;
  std::string word;  // the next word, capitalised and punctuated
  bool sentence_start = true;
  // Prepares one word ahead, because its length with punctuation must be known before it can be
  // tried on the line. A word that does not fit opens the next line, and the one left over at the
  // end is dropped, though its draws are spent.
  auto next_word = [&] {
    word.assign(pick(rng_, kWords));
    if (sentence_start) word[0] = static_cast<char>(word[0] - 'a' + 'A');
    std::uint64_t r = rng_.below(16);
    sentence_start = r == 0;
    if (r == 0) word += '.';
    if (r == 1) word += ',';
  };
  next_word();
  for (int i = 0; i < lines; ++i) {
    // The prefix counts towards the width: with a width of 74 and "> ", 72 characters remain for
    // the words.
    line.assign(prefix);
    bool first = true;
    // The first word always goes in, so a line cannot stay empty.
    while (first || line.size() + 1 + word.size() <= width) {
      if (!first) line += ' ';
      line += word;
      first = false;
      next_word();
    }
    if (i + 1 == lines) {
      // The paragraph ends with one full stop: a closing comma is replaced, and a stop already
      // there is kept. At least one word is on the line, so back() is never called on an empty
      // string.
      if (line.back() == ',') line.pop_back();
      if (line.back() != '.') line += '.';
    }
    body += line;
    body += eol_;
  }
}

void Generator::long_line(std::string& body) {
  std::string line;
  // Well over the width of wrapped text, with at least 301 characters before the closing stop.
  sentence_words(line, static_cast<std::size_t>(rng_.range(301, 900)));
  body += line;
  body += '.';
  body += eol_;
}

void Generator::binary_block(std::string& body, std::size_t bytes) {
  body += "begin 644 picture";
  append_num(body, rng_.below(1000));
  body += ".gif";
  body += eol_;
  // Counts characters written, not bytes encoded: 'M', 60 data characters and a line feed make 62.
  // The number of lines is rounded up, so a request for 20000 gives 323.
  for (std::size_t done = 0; done < bytes; done += 62) {
    body += 'M';
    for (int i = 0; i < 6; ++i) {
      std::uint64_t r = rng_.next();
      // Each draw yields ten characters of six bits, 60 of its 64 bits, so six draws fill a line.
      // The characters run from '!' to '`', hence no blank that could be lost at a line end.
      for (int k = 0; k < 10; ++k, r >>= 6) body += static_cast<char>('!' + (r & 63));
    }
    body += eol_;
  }
  body += '`';
  body += eol_;
  body += "end";
  body += eol_;
}

// The body is finished before any header is written, because Lines and the MIME headers depend on
// it. The header goes straight into out with "\n" line ends whatever eol_ is, and the article is
// remembered last.
void Generator::article(std::string& out) {
  const std::size_t id = serial_++;
  const Person& who = people_[rng_.below(people_.size())];
  eol_ = rng_.chance(0.02) ? "\r\n" : "\n";

  // Thread: a quarter to a third of articles follow up a recent one.
  const Posted* parent = nullptr;
  // Points into recent_, so it holds only until that vector is changed at the end of this method.
  // Every use must come before that.
  if (!recent_.empty() && rng_.chance(0.33)) parent = &recent_[rng_.below(recent_.size())];

  Posted self;
  self.author = static_cast<std::size_t>(&who - people_.data());
  if (parent) {
    self.subject = parent->subject;
    self.newsgroups = parent->newsgroups;
    self.references = parent->references;
    // Keep References short the way posting software trimmed them.
    std::size_t n = std::count(self.references.begin(), self.references.end(), '<');
    // Drops the oldest reference once there are six, by erasing up to the second '<'. The parent's
    // id then makes six again, so the header never grows beyond that.
    if (n >= 6) self.references.erase(0, self.references.find('<', 1));
    if (!self.references.empty()) self.references += ' ';
    self.references += parent->message_id;
  } else {
    self.subject = subject();
    self.newsgroups = groups_[picker_.pick(rng_)];
    if (rng_.chance(0.15)) {
      int more = rng_.range(1, 3);
      for (int i = 0; i < more; ++i) {
        const std::string& g = groups_[picker_.pick(rng_)];
        // Leaves out a group whose name occurs anywhere in the list so far. That also covers a
        // parent whose child is listed: comp.windows.x is not added after comp.windows.x.motif.
        if (self.newsgroups.find(g) == std::string::npos) {
          self.newsgroups += ',';
          self.newsgroups += g;
        }
      }
    }
  }
  self.message_id = "<";
  // The serial number makes the id unique within the feed; the random number after it adds only
  // variety.
  append_num(self.message_id, id + 1000);
  self.message_id += '.';
  append_num(self.message_id, rng_.below(100000));
  self.message_id += '@';
  self.message_id += who.host;
  self.message_id += '>';

  // Body. Sizes are log-normal around 1.2 KB with a Pareto tail from 4 KB,
  // capped at 60 KB.
  double size = rng_.chance(0.025) ? 4096.0 * std::pow(1.0 - rng_.unit(), -1.0 / 1.2)
                                   : std::exp(7.08 + 0.7 * rng_.normal());
  // The median of the ordinary sizes is exp(7.08), about 1190 bytes. In the tail a draw of 0.9
  // gives 4096 * 0.1^(-1/1.2), about 27900. The limits are applied before the conversion to an
  // integer. The target is for the body without signature and MIME additions, and the last lines
  // may pass it.
  std::size_t target = static_cast<std::size_t>(std::clamp(size, 60.0, 60000.0));
  std::string body;
  body.reserve(target + 512);
  if (parent) {
    const Person& them = people_[parent->author];
    body += "In article ";
    body += parent->message_id;
    body += ", ";
    body += them.address;
    body += " (";
    body += them.name;
    body += ") writes:";
    body += eol_;
    // The older quotation, marked twice, comes before the parent's own text, as in a reply to a
    // reply.
    if (rng_.chance(0.3)) paragraph(body, 76, rng_.range(1, 4), ">> ");
    paragraph(body, 74, rng_.range(2, 12), "> ");
    body += eol_;
  }
  if (target > 20000 && rng_.chance(0.3)) {
    body += "Here it is, enjoy.";
    body += eol_;
    body += eol_;
    // The text so far is a few quoted lines, far below the 20000 needed to get here, so the
    // subtraction cannot wrap. The block fills the rest of the target, and the paragraph loop
    // below then has nothing to add.
    binary_block(body, target - body.size());
  }
  if (rng_.chance(0.015)) long_line(body);
  while (body.size() < target) {
    std::size_t width = static_cast<std::size_t>(rng_.range(60, 78));
    // Between two and eight lines, or fewer near the target: with 100 characters left and a width
    // of 70 the limit is 100 / 70 + 1 = 2. The added one keeps it from reaching zero.
    int lines = static_cast<int>(
        std::min<std::size_t>(rng_.below(7) + 2, (target - body.size()) / width + 1));
    paragraph(body, width, lines, "");
    body += eol_;
  }
  if (who.signature) {
    body += "-- ";
    body += eol_;
    body += who.name;
    body += "  ";
    body += who.address;
    body += eol_;
    if (!who.org.empty()) {
      body += who.org;
      body += eol_;
    }
    body += pick(rng_, kQuotes);
    body += eol_;
  }
  // A modern article: drawn only when asked for, so that a feed without
  // modern articles takes the same random numbers as before.
  Modern kind = Modern::kNone;
  std::string mime_header;
  if (modern_percent_ > 0 && rng_.below(100) < static_cast<std::size_t>(modern_percent_)) {
    // The added one skips kNone, so an article chosen to be modern always gets a modern form.
    kind = static_cast<Modern>(1 + rng_.below(kModernKinds));
    modernise(kind, body, mime_header);
  }
  // False for ordinary articles and for windows-1252 ones, which have no MIME headers. It is
  // tested before chance() further down, so those articles spend no draws on encoded headers.
  const bool encoded_header = kind != Modern::kNone && kind != Modern::kWindows1252;
  // Counted after modernise(), which can change the number of lines through encoding and extra
  // parts. Counting line feeds works for both kinds of line end.
  std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));

  // Header, in the order posting software wrote it.
  out += "Path: ";
  int hops = rng_.range(2, 7);
  for (int i = 0; i < hops; ++i) {
    out += pick(rng_, kRelays);
    out += '!';
  }
  out += who.site;
  out += '!';
  out += who.address.substr(0, who.address.find('@'));
  out += "\nFrom: ";
  if (encoded_header && rng_.chance(0.7)) {
    out += modern_from(who.address);
  } else if (who.name_first) {
    out += who.name;
    out += " <";
    out += who.address;
    out += '>';
  } else {
    out += who.address;
    out += " (";
    out += who.name;
    out += ')';
  }
  out += "\nNewsgroups: ";
  out += self.newsgroups;
  out += "\nSubject: ";
  if (parent) out += "Re: ";
  if (encoded_header && rng_.chance(0.7)) {
    out += modern_subject();
    out += ' ';
  }
  out += self.subject;
  out += "\nDate: ";
  out += date();
  out += '\n';
  if (!who.org.empty()) {
    out += "Organization: ";
    out += who.org;
    out += '\n';
  }
  out += "Lines: ";
  append_num(out, lines);
  out += "\nMessage-ID: ";
  out += self.message_id;
  out += '\n';
  if (!self.references.empty()) {
    out += "References: ";
    out += self.references;
    out += '\n';
  }
  if (!who.reply_to.empty()) {
    out += "Reply-To: ";
    out += who.reply_to;
    out += '\n';
  }
  if (rng_.chance(0.5)) {
    out += "NNTP-Posting-Host: ";
    out += who.host;
    out += '\n';
  }
  if (!who.reader.empty()) {
    out += "X-Newsreader: ";
    out += who.reader;
    out += '\n';
  }
  // Either empty or whole lines with their line ends, so the next line feed always produces the
  // empty line that ends the header.
  out += mime_header;
  out += '\n';
  out += body;

  // Follow-ups are stored too, so threads can grow deep. Once the ring is full each new article
  // replaces the oldest, which bounds memory and keeps replies close to their parents.
  constexpr std::size_t kRecent = 4000;
  if (recent_.size() < kRecent) {
    recent_.push_back(std::move(self));
  } else {
    recent_[recent_next_] = std::move(self);
    recent_next_ = (recent_next_ + 1) % kRecent;
  }
}

// ---------------------------------------------------------------------------
// Command line

struct Options {
  std::uint64_t seed = 1;
  std::uint64_t articles = 1000;
  std::uint64_t groups = 100;
  std::uint64_t bags = 10;
  std::uint64_t modern = 0;  // percent of modern articles
  std::string out;
};

// Returns the exit status for wrong usage, so that main can print and return in one statement.
int usage() {
  std::fputs(
      "usage: feedgen [--seed S] [--articles N] [--groups G] [--bags K] [--modern PERCENT]\n"
      "               --out DIR\n"
      "Writes K rnews batches DIR/batch00001.bag ... holding N articles over G groups;\n"
      "PERCENT of them (default 0) MIME, 8-bit and encoded-word articles of today.\n",
      stderr);
  return 2;
}

// Accepts only digits up to the end of the text: from_chars takes no plus sign, minus sign or
// leading blank here, and reports empty or too large input. For "12x" the value is already set to
// 12 when false is returned, so a caller must not use it then.
bool parse_number(std::string_view text, std::uint64_t& value) {
  auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// Success may only mean that the data reached the stream's buffer. An error on the device can show
// up as late as fclose.
bool write_all(std::FILE* f, const std::string& s) {
  return std::fwrite(s.data(), 1, s.size(), f) == s.size();
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // The comma operator turns the status into 0, since asking for help is not an error.
    if (a == "--help" || a == "-h") return usage(), 0;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "feedgen: %s needs a value\n", argv[i]);
      return usage();
    }
    // Moves on to the value, so from here the option's name is argv[i - 1].
    std::string_view v = argv[++i];
    std::uint64_t* target = a == "--seed"       ? &opt.seed
                            : a == "--articles" ? &opt.articles
                            : a == "--groups"   ? &opt.groups
                            : a == "--bags"     ? &opt.bags
                            : a == "--modern"   ? &opt.modern
                                                : nullptr;
    if (a == "--out") {
      opt.out = v;
    } else if (!target) {
      std::fprintf(stderr, "feedgen: unknown option %s\n", argv[i - 1]);
      return usage();
    } else if (!parse_number(v, *target)) {
      std::fprintf(stderr, "feedgen: %s: not a number: %s\n", argv[i - 1], argv[i]);
      return usage();
    }
  }
  if (opt.out.empty()) {
    std::fputs("feedgen: --out DIR is required\n", stderr);
    return usage();
  }
  // At least one group is needed because GroupPicker and the draws from the group list cannot work
  // on nothing. The upper limit for bags keeps every number within the five digits of the file
  // name.
  if (opt.groups < 1 || opt.groups > 1000000 || opt.bags < 1 || opt.bags > 99999) {
    std::fputs("feedgen: need 1..1000000 groups and 1..99999 bags\n", stderr);
    return 2;
  }
  if (opt.modern > 100) {
    std::fputs("feedgen: --modern is a percentage, 0..100\n", stderr);
    return 2;
  }

  std::error_code ec;
  fs::create_directories(opt.out, ec);
  if (ec) {
    std::fprintf(stderr, "feedgen: cannot create %s: %s\n", opt.out.c_str(), ec.message().c_str());
    return 1;
  }
  // Bags left from an earlier run would be read as part of this feed, since cp437_bench takes
  // every .bag file in the directory. If the directory cannot be opened the loop does not run at
  // all, so the error is checked after it.
  for (const auto& e : fs::directory_iterator(opt.out, ec)) {
    if (e.path().extension() == ".bag") {
      std::fprintf(stderr, "feedgen: %s already holds .bag files; give an empty directory\n",
                   opt.out.c_str());
      return 1;
    }
  }
  if (ec) {
    std::fprintf(stderr, "feedgen: cannot read %s: %s\n", opt.out.c_str(), ec.message().c_str());
    return 1;
  }

  const charset::MimeLibrary mime;  // the encoders of modern articles
  Generator gen(opt.seed, static_cast<std::size_t>(opt.groups), static_cast<int>(opt.modern));
  std::string art, head;
  // Carries on from bag to bag, so each one starts where the last ended.
  std::uint64_t next_article = 0;
  for (std::uint64_t b = 0; b < opt.bags; ++b) {
    std::string name = "batch";
    append_num(name, b + 1, 5);
    name += ".bag";
    fs::path path = fs::path(opt.out) / name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::fprintf(stderr, "feedgen: cannot create %s: %s\n", path.c_str(), std::strerror(errno));
      return 1;
    }
    // Static because a megabyte is a lot for the stack and because the stream uses it until
    // fclose. One buffer is enough, as each file is closed before the next is opened. setvbuf has
    // to come before the first write.
    static char buffer[1 << 20];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    // Articles are spread evenly; bag b ends before article (b+1)*N/K.
    const std::uint64_t end = (b + 1) * opt.articles / opt.bags;
    bool ok = true;
    for (; next_article < end && ok; ++next_article) {
      art.clear();
      gen.article(art);
      head = "#! rnews ";
      // The count covers the article alone, without this line. A reader skips that many bytes to
      // find the next "#! rnews" line, so it must be taken after the article is complete.
      append_num(head, art.size());
      head += '\n';
      ok = write_all(f, head) && write_all(f, art);
    }
    // fclose stands first so that the file is closed even after a failed write. It also flushes
    // the buffer, so its result can be the first sign of a full disk.
    if (std::fclose(f) != 0 || !ok) {
      std::fprintf(stderr, "feedgen: write error on %s\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
