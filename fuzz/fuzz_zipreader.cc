// Writes the input to a temporary file, opens it as a zip archive and
// extracts every entry into a sink that keeps nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "arcfeed/zip/zipreader.h"

namespace {

// Entries may share their data, so one small input can stand for a lot of
// output; a budget per input keeps each run short.
class BudgetSink : public zip::Sink {
 public:
  bool write(const std::uint8_t*, std::size_t n) override {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

 private:
  std::size_t left_ = 8 << 20;
};

// One temporary file per process, removed at exit.
struct TempFile {
  TempFile() {
    char tmpl[] = "/tmp/fuzz_zipreader.XXXXXX";
    const int fd = mkstemp(tmpl);
    if (fd < 0) std::abort();
    close(fd);
    path = tmpl;
  }
  ~TempFile() { std::remove(path.c_str()); }
  std::string path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TempFile temp;
  const std::string& path = temp.path;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);

  zip::ZipReader reader;
  if (!reader.open(path).empty()) return 0;
  BudgetSink sink;
  for (const zip::Entry& e : reader.entries()) reader.extract(e, sink);
  return 0;
}
