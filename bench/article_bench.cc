// Micro-benchmarks of the per-article path: converting articles of a batch
// into messages (in a temporary root, the batch in the page cache), reading
// dates, and the MBF conversions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "gleaner/batch.h"
#include "gleaner/convdate.h"
#include "gleaner/gleaner.h"
#include "msgbase/mbf.h"

namespace fs = std::filesystem;

namespace {

constexpr int kArticles = 1000;

std::string make_batch() {
  std::string batch;
  for (int i = 0; i < kArticles; ++i) {
    std::string body;
    // Bodies run from 20 to 59 lines, so the articles differ in size.
    for (int l = 0; l < 20 + i % 40; ++l)
      body += "A line of article text, wrapped as newsreaders wrap it, about seventy chars.\n";
    std::string art =
        "Path: news.example.com!not-for-mail\nFrom: Some One <some.one@example.com>\n"
        "Newsgroups: comp.group" +
        std::to_string(i % 10) +
        ".sub\nSubject: Re: a subject of the usual length here\n"
        "Date: Tue, 15 Feb 1994 10:22:33 GMT\nMessage-ID: <x@y>\nLines: 20\n\n" +
        body;
    // The count covers header, empty line and body, but not the batch line itself.
    batch += "#! rnews " + std::to_string(art.size()) + "\n" + art;
  }
  return batch;
}

// Tosses the same batch again and again into one root; standard output (the
// progress lines) goes to /dev/null while the clock runs.
void BM_TossArticles(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("article_bench." + std::to_string(::getpid()));
  fs::create_directories(dir / "NEWS");
  // The working directory belongs to the whole process, so it is kept here and put back before the
  // next benchmark runs.
  const fs::path old = fs::current_path();
  fs::current_path(dir);
  const std::string batch = make_batch();
  // The temporary stream closes at the end of this statement, so the batch is complete on disk
  // before it is opened for reading.
  std::ofstream("batch.bag", std::ios::binary) << batch;
  auto run = std::make_unique<gleaner::Run>();
  gleaner::Options options;
  options.sourcedir = ".";
  options.rootdir = "NEWS";
  options.remember_days = 0;  // the same articles again and again
  std::string error;
  if (!gleaner::init_run(*run, options, error)) std::abort();
  run->host_root = "NEWS";
  if (run->journal.open(run->platform.disk(), run->host_root)) std::abort();

  // Text still buffered belongs to the real standard output and must leave before descriptor 1 is
  // redirected.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  for (auto _ : state) {
    gleaner::Bag bag;
    std::string why;
    if (bag.open(run->platform, "batch.bag", why) != gleaner::Bag::Opened::kOk) std::abort();
    while (bag.next_article()) gleaner::procmsg(*run, bag);
    if (gleaner::flush(*run, true)) std::abort();  // what the tosser writes every few megabytes
  }
  // Flushing before descriptor 1 is restored sends the last progress lines to /dev/null too.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(devnull);
  state.SetItemsProcessed(state.iterations() * kArticles);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(batch.size()));

  // The run ends while its relative paths still resolve, before the directory is left and removed.
  run.reset();
  fs::current_path(old);
  fs::remove_all(dir);
}
BENCHMARK(BM_TossArticles)->Unit(benchmark::kMillisecond);

void BM_Convdate(benchmark::State& state) {
  const char* const lines[] = {"Date: Tue, 15 Feb 1994 10:22:33 GMT", "Date: 15 Feb 94 7:22:33 GMT",
                               "Date: Friday, 19-Nov-82 16:14:55 EST",
                               "Date: Fri Nov 19 16:14:55 1982"};
  std::size_t i = 0;
  for (auto _ : state) {
    // The four layouts take turns, so the reported time is a mean over them.
    const auto d = gleaner::convdate(lines[i++ % 4]);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_Convdate);

void BM_Dectobs(benchmark::State& state) {
  std::uint32_t v = 1;
  std::uint8_t b1, b2, b3, b4, s[5];
  for (auto _ : state) {
    dectobs(b1, b2, b3, b4, v, s);
    benchmark::DoNotOptimize(s);
    // The product wraps at 32 bits and the remainder keeps v below 2^31 - 1: from 1 the next value
    // is 2654435761 - 2147483647 = 506952114.
    v = v * 2654435761u % 2147483647u;
  }
}
BENCHMARK(BM_Dectobs);

void BM_Bstodec(benchmark::State& state) {
  std::uint32_t v = 0, x = 12345;
  for (auto _ : state) {
    // The mask clears the sign bit, and the exponent byte runs from 129 to 159, which keeps the
    // values from 1 to just below 2^31. The first x, 12345, leaves 7 when divided by 31 and so
    // gives exponent 136.
    bstodec(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8),
            static_cast<std::uint8_t>(x >> 16) & 0x7F, static_cast<std::uint8_t>(129 + x % 31), v);
    benchmark::DoNotOptimize(v);
    x = x * 1103515245u + 12345u;
  }
}
BENCHMARK(BM_Bstodec);

}  // namespace

BENCHMARK_MAIN();
