// The input bytes as a .bag, tossed into an empty root by GLEANER's own steps;
// every base it leaves must pass the checker.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "dosio/dosio.h"
#include "gleaner/gleaner.h"
#include "tests/support/sound.h"

namespace fs = std::filesystem;

namespace {

std::string g_workdir;  // removed at exit

void remove_workdir() {
  std::error_code ec;
  fs::remove_all(g_workdir, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Key waits read standard input; the console lines are of no interest.
  const int null_in = ::open("/dev/null", O_RDONLY);
  if (null_in < 0 || ::dup2(null_in, 0) < 0) std::abort();
  ::close(null_in);
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  // The root is a short relative name, as on the command line, in a
  // directory of our own.
  char tmpl[] = "/tmp/fuzz_tossXXXXXX";
  if (::mkdtemp(tmpl) == nullptr || ::chdir(tmpl) != 0) std::abort();
  g_workdir = tmpl;
  std::atexit(remove_workdir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove_all("NEWS", ec);
  fs::remove_all("in", ec);
  fs::create_directory("NEWS");
  fs::create_directory("in");
  std::ofstream("in/in.bag", std::ios::binary)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

  // As the command line "gleaner in NEWS n" sets a run up, the history on.
  {
    auto run = std::make_unique<gleaner::Run>();
    gleaner::Options options;
    options.sourcedir = "in";
    options.rootdir = "NEWS";
    std::string error;
    if (!gleaner::init_run(*run, options, error)) std::abort();
    const int status = gleaner::exit_status(gleaner::toss(*run));
    if (status != gleaner::kExitDone && status != gleaner::kExitError &&
        status != gleaner::kExitSetAside)
      std::abort();
  }  // closes every base, so that all is on disk

  // The checker looks at the tree as it is on disk, without the 8.3 rules.
  const std::string problems = testrun::base_problems("NEWS");
  if (!problems.empty()) {
    std::fprintf(stderr, "unsound base after toss:\n%s", problems.c_str());
    std::abort();
  }
  return 0;
}
