// The checker and the listing on any message file and index: the input is
// split into the two files of one base in a temporary directory.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msgscan/check.h"
#include "msgscan/listing.h"

namespace {

std::string g_dir;
std::FILE* g_null = nullptr;

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_msgscanXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  g_null = std::fopen("/dev/null", "w");
  if (g_null == nullptr || !std::freopen("/dev/null", "r", stdin)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes give the index length, taken from the end; 0xFFFF: no index at all.
  const std::size_t want = data[0] | (data[1] << 8);
  data += 2;
  size -= 2;
  const std::size_t ndx_len = want == 0xFFFF ? 0 : (want < size ? want : size);
  const std::string base = g_dir + "/base";
  put(base, data, size - ndx_len);
  if (want == 0xFFFF)
    ::unlink((base + ".ndx").c_str());
  else
    put(base + ".ndx", data + size - ndx_len, ndx_len);

  dosio::Platform platform;
  const auto result = msgbase::check_base(platform, base, base + ".ndx", "base");
  if (result.problems.lines().size() > msgbase::Problems::kKept + 1) std::abort();
  // The same through the search of a directory: at most this one base.
  msgscan::Summary summary;
  msgscan::check_path(platform, g_dir, summary, [](const std::string&) {});
  if (summary.bases > 1) std::abort();
  msgscan::list_base(platform, base, g_null, g_null);
  msgscan::print_text(platform, base, 1, g_null, g_null);
  msgscan::print_text(platform, base, 3, g_null, g_null);
  return 0;
}
