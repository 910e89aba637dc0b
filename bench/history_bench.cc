// Micro-benchmarks of the Message-ID history: what a toss pays per article
// for the history, on a first run (every article new) and a second run
// (every article a duplicate) of 200,000 articles, and lookups and inserts
// on a history of 2,000,000 entries (built once per run in a temporary
// directory, which takes a while).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "history/history.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr int kToss = 200'000;          // the articles of one benchmark toss
constexpr int kBigDefault = 2'000'000;  // the entries of the big history
constexpr int kCommitEvery = 16'384;    // as the tosser commits
constexpr int kProbes = 100'000;        // keys each lookup benchmark cycles through

// Message-IDs as news servers make them, all different.
std::string message_id(int i) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "<1994Feb%02d.%02d%02d%02d.%d@news%d.example.com>", 1 + i % 28,
                i / 3600 % 24, i / 60 % 60, i % 60, i, i % 97);
  return buf;
}

std::vector<history::Key> keys(int from, int count) {
  std::vector<history::Key> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = from; i < from + count; ++i)
    out.push_back(history::key_of_message_id(message_id(i)));
  return out;
}

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_((fs::temp_directory_path() / (name + "." + std::to_string(::getpid()))).string()) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Adds the keys as a toss does: one add per article, a commit every few
// thousand; then the end of the run's commit, compaction and close.
void toss(const std::string& root, const std::vector<history::Key>& ks, benchmark::State& state) {
  history::History h;
  std::vector<std::string> notes;
  if (h.open(dosio::posix_disk(), root, 60, notes)) state.SkipWithError("cannot open");
  int n = 0;
  for (const history::Key& k : ks) {
    if (!h.contains(k, kNow)) h.add(k, history::Kind::kStored, kNow);
    if (++n % kCommitEvery == 0 && h.commit()) state.SkipWithError("commit failed");
  }
  if (h.compact(kNow) || h.close()) state.SkipWithError("close failed");
}

// A first run: 200,000 new articles into an empty history.
void BM_FirstRun200k(benchmark::State& state) {
  const std::vector<history::Key> ks = keys(0, kToss);
  for (auto _ : state) {
    state.PauseTiming();
    ScratchDir dir("history_bench_first");
    state.ResumeTiming();
    toss(dir.path(), ks, state);
    state.PauseTiming();
    state.counters["DB_bytes"] = static_cast<double>(fs::file_size(dir.path() + "/HISTORY.DB"));
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kToss);
}
BENCHMARK(BM_FirstRun200k)->Unit(benchmark::kMillisecond)->Iterations(3);

// A second run of the same feed: every article a duplicate.
void BM_SecondRun200k(benchmark::State& state) {
  const std::vector<history::Key> ks = keys(0, kToss);
  ScratchDir dir("history_bench_second");
  toss(dir.path(), ks, state);
  for (auto _ : state) {
    history::History h;
    std::vector<std::string> notes;
    if (h.open(dosio::posix_disk(), dir.path(), 60, notes)) state.SkipWithError("cannot open");
    std::int64_t dups = 0;
    int n = 0;
    for (const history::Key& k : ks) {
      dups += h.contains(k, kNow) ? 1 : 0;
      if (++n % kCommitEvery == 0) h.commit();
    }
    state.PauseTiming();
    if (dups != kToss) state.SkipWithError("not every article found");
    state.ResumeTiming();
    h.close();
  }
  state.SetItemsProcessed(state.iterations() * kToss);
}
BENCHMARK(BM_SecondRun200k)->Unit(benchmark::kMillisecond)->Iterations(3);

// HISTORY_BENCH_ENTRIES in the environment sets another size (a quick run).
const int kBig = [] {
  const char* v = std::getenv("HISTORY_BENCH_ENTRIES");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : kBigDefault;
}();

// The big history, built on first use and kept open for the benchmarks
// below; keys 0 .. kBig-1 are in it.
struct Big {
  ScratchDir dir{"history_bench_big"};
  history::History h;
  int next = kBig;  // the next key no entry has
  Big() {
    std::vector<std::string> notes;
    if (h.open(dosio::posix_disk(), dir.path(), 60, notes)) std::abort();
    for (int i = 0; i < kBig; ++i) {
      h.add(history::key_of_message_id(message_id(i)), history::Kind::kStored, kNow);
      if ((i + 1) % 50'000 == 0 && h.commit()) std::abort();
    }
    if (h.close()) std::abort();
    if (h.open(dosio::posix_disk(), dir.path(), 60, notes)) std::abort();
    std::printf("history of %d entries: %ju bytes\n", kBig,
                static_cast<std::uintmax_t>(fs::file_size(dir.path() + "/HISTORY.DB")));
  }
};
Big& big() {
  static Big b;
  return b;
}

void BM_Big_LookupKnown(benchmark::State& state) {
  Big& b = big();
  std::vector<history::Key> ks;
  for (int i = 0; i < kProbes; ++i)
    ks.push_back(
        history::key_of_message_id(message_id(static_cast<int>(std::int64_t{i} * 7919 % kBig))));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.h.contains(ks[i], kNow));
    if (++i == ks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Big_LookupKnown);

void BM_Big_LookupUnknown(benchmark::State& state) {
  Big& b = big();
  const std::vector<history::Key> ks = keys(3 * kBig, kProbes);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.h.contains(ks[i], kNow));
    if (++i == ks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Big_LookupUnknown);

// add() of a duplicate.
void BM_Big_AddDuplicate(benchmark::State& state) {
  Big& b = big();
  std::vector<history::Key> ks;
  for (int i = 0; i < kProbes; ++i)
    ks.push_back(
        history::key_of_message_id(message_id(static_cast<int>(std::int64_t{i} * 104729 % kBig))));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.h.add(ks[i], history::Kind::kStored, kNow));
    if (++i == ks.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Big_AddDuplicate);

// add() of new articles with a commit every 16,384, the commit's cost
// spread over them.
void BM_Big_AddNew(benchmark::State& state) {
  Big& b = big();
  std::vector<history::Key> ks = keys(b.next, 500'000);
  std::size_t i = 0;
  for (auto _ : state) {
    if (i == ks.size()) {
      state.PauseTiming();
      b.next += static_cast<int>(ks.size());
      ks = keys(b.next, 500'000);
      i = 0;
      state.ResumeTiming();
    }
    b.h.add(ks[i++], history::Kind::kStored, kNow);
    if (i % kCommitEvery == 0) b.h.commit();
  }
  b.h.commit();
  b.next += static_cast<int>(i);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Big_AddNew);

}  // namespace

BENCHMARK_MAIN();
