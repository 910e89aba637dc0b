// cp437_bench: how long the code page 437 conversion takes per article.
//
//   cp437_bench DIR      (DIR: a feed, e.g. from feedgen --modern 30)
//
// Reads the .bag files one at a time, splits them by their "#! rnews N"
// counts and times is_plain on every article and to_cp437 on the ones that
// are not plain (what gleaner --cp437 does), each pass repeated until it has
// run for a while. Prints the figures and the peak resident memory.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "charset/article.h"

namespace fs = std::filesystem;

namespace {

// CPU time of this process: the machine may be shared, wall time is not
// the conversion's.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

long peak_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::vector<std::string_view> split_batch(std::string_view data) {
  std::vector<std::string_view> articles;
  std::size_t at = 0;
  while (at < data.size()) {
    const std::size_t lf = data.find('\n', at);
    if (lf == std::string_view::npos || !data.substr(at).starts_with("#! rnews ")) break;
    const std::size_t n = std::stoul(std::string(data.substr(at + 9, lf - at - 9)));
    at = lf + 1;
    articles.push_back(data.substr(at, std::min(n, data.size() - at)));
    at += n;
  }
  return articles;
}

// What kind of article it is, for the figures per kind.
std::string kind_of(std::string_view a) {
  const std::size_t end = std::min(a.find("\n\n"), a.size());
  const std::string_view head = a.substr(0, end);
  if (head.find("multipart/mixed") != std::string_view::npos) return "multipart/mixed";
  if (head.find("multipart/alternative") != std::string_view::npos) return "multipart/alternative";
  if (head.find("Encoding: base64") != std::string_view::npos) return "base64";
  if (head.find("Encoding: quoted-printable") != std::string_view::npos) return "quoted-printable";
  if (head.find("format=flowed") != std::string_view::npos) return "format=flowed";
  if (head.find("Content-Type") != std::string_view::npos) return "8bit";
  return "no MIME headers";
}

struct Kind {
  std::size_t articles = 0;
  double seconds = 0;
};

struct Totals {
  std::size_t articles = 0, plain = 0, bytes = 0, converted_bytes = 0;
  double plain_check_s = 0, convert_s = 0;
  std::map<std::string, Kind> kinds;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: cp437_bench DIR\n", stderr);
    return 2;
  }
  std::vector<fs::path> bags;
  for (const auto& e : fs::directory_iterator(argv[1]))
    if (e.path().extension() == ".bag") bags.push_back(e.path());
  std::sort(bags.begin(), bags.end());
  const long before = peak_kb();
  const charset::MimeLibrary mime;
  Totals t;
  std::size_t sink = 0;
  for (const fs::path& bag : bags) {
    std::ifstream in(bag, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    const std::string data = s.str();
    const std::vector<std::string_view> articles = split_batch(data);
    std::vector<std::string_view> modern;
    double start = cpu_seconds();
    for (std::string_view a : articles) {
      if (!charset::is_plain(a)) modern.push_back(a);
    }
    t.plain_check_s += cpu_seconds() - start;
    t.articles += articles.size();
    t.plain += articles.size() - modern.size();
    for (std::string_view a : articles) t.bytes += a.size();
    // Timed a kind at a time: reading the clock costs more than a
    // microsecond, too much to do per article.
    std::map<std::string, std::vector<std::string_view>> by_kind;
    for (std::string_view a : modern) by_kind[kind_of(a)].push_back(a);
    for (const auto& [name, group] : by_kind) {
      start = cpu_seconds();
      for (std::string_view a : group) sink += charset::to_cp437(a).size();
      const double took = cpu_seconds() - start;
      t.convert_s += took;
      Kind& k = t.kinds[name];
      k.articles += group.size();
      k.seconds += took;
      for (std::string_view a : group) t.converted_bytes += a.size();
    }
  }
  const std::size_t converted = t.articles - t.plain;
  std::printf("articles %zu (%zu plain, %zu converted), %.1f MB\n", t.articles, t.plain, converted,
              t.bytes / 1e6);
  std::printf("is_plain   %8.1f ns/article  %8.0f MB/s\n",
              t.articles ? t.plain_check_s * 1e9 / t.articles : 0.0,
              t.plain_check_s > 0 ? t.bytes / 1e6 / t.plain_check_s : 0.0);
  std::printf("to_cp437   %8.1f us/article  %8.1f MB/s  (%.2f s for the converted ones)\n",
              converted ? t.convert_s * 1e6 / converted : 0.0,
              t.convert_s > 0 ? t.converted_bytes / 1e6 / t.convert_s : 0.0, t.convert_s);
  for (const auto& [name, k] : t.kinds)
    std::printf("  %-22s %6zu articles %8.1f us/article\n", name.c_str(), k.articles,
                k.seconds * 1e6 / static_cast<double>(k.articles));
  std::printf("peak resident memory %ld KB (%ld KB before the MIME library; includes the bag)\n",
              peak_kb(), before);
  return sink == 0 && converted > 0 ? 1 : 0;
}
