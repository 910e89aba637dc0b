// The history and its journal on any file contents: opening never crashes
// and never trusts what it cannot read back. A history that opens keeps the
// keys added to it; a journal that opens keeps a record appended to it.
// The first byte chooses the file: even, HISTORY.DB; odd, HISTORY.JNL.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "history/history.h"

namespace {

std::string g_dir;

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void clean() {
  for (const char* name : {"HISTORY.DB", "HISTORY.JNL", "HISTORY.BAD", "HISTORY.BD1"})
    std::remove((g_dir + "/" + name).c_str());
}

constexpr std::int64_t kNow = 1'800'000'000;

void history_file(const std::uint8_t* data, std::size_t size) {
  put(g_dir + "/HISTORY.DB", data, size);
  (void)history::inspect(g_dir);
  history::History h;
  std::vector<std::string> notes;
  if (!h.open(g_dir, 60, notes).empty()) return;
  std::vector<history::Key> keys;
  for (int i = 0; i < 40; ++i)
    keys.push_back(history::key_of_message_id("<" + std::to_string(i) + "@fuzz>"));
  for (const history::Key& k : keys) h.add(k, history::Kind::kStored, kNow);
  h.remove(keys[7]);
  if (!h.commit().empty()) return;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (h.contains(keys[i], kNow) != (i != 7)) std::abort();
  (void)h.compact(kNow);
  (void)h.stats();
  (void)h.close();
}

void journal_file(const std::uint8_t* data, std::size_t size) {
  put(g_dir + "/HISTORY.JNL", data, size);
  std::size_t before = 0;
  history::JournalRecord r;
  r.key = history::key_of_message_id("<appended@fuzz>");
  r.base = "NEWS/alt/test";
  r.number = 7;
  r.offset = 896;
  {
    history::Journal j;
    if (!j.open(g_dir).empty()) return;
    before = j.records().size();
    if (!j.append(r)) return;
  }
  history::Journal again;
  if (!again.open(g_dir).empty()) std::abort();
  const std::vector<history::JournalRecord> got = again.records();
  // The records found come back, then the one appended (a journal of an
  // older gleaner is begun anew with those it found that this format can
  // hold).
  if (got.empty() || !(got.back() == r) || got.size() > before + 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/fuzz_historyXXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_dir = tmpl;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  clean();
  if (data[0] % 2 == 0)
    history_file(data + 1, size - 1);
  else
    journal_file(data + 1, size - 1);
  return 0;
}
