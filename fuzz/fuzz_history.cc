// The history and the journals on any file contents: opening never crashes
// and never trusts what it cannot read back. A history that opens keeps the
// keys added to it; a journal that opens keeps a record added to it. The
// first byte chooses the file: HISTORY.DB, GLEANER.JNL, or the HISTORY.JNL
// an older gleaner left.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gleaner/journal.h"
#include "history/history.h"
#include "history/journal.h"

namespace {

std::string g_dir;

void put(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

void clean() {
  for (const char* name :
       {"HISTORY.DB", "HISTORY.JNL", "HISTORY.BAD", "HISTORY.BD1", "GLEANER.JNL"})
    std::remove((g_dir + "/" + name).c_str());
}

constexpr std::int64_t kNow = 1'800'000'000;

void history_file(const std::uint8_t* data, std::size_t size) {
  put(g_dir + "/HISTORY.DB", data, size);
  (void)history::inspect(dosio::posix_disk(), g_dir);
  history::History h;
  std::vector<std::string> notes;
  if (h.open(dosio::posix_disk(), g_dir, 60, notes)) return;
  std::vector<history::Key> keys;
  for (int i = 0; i < 40; ++i)
    keys.push_back(history::key_of_message_id("<" + std::to_string(i) + "@fuzz>"));
  for (const history::Key& k : keys) h.add(k, history::Kind::kStored, kNow);
  h.remove(keys[7]);
  if (h.commit()) return;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (h.contains(keys[i], kNow) != (i != 7)) std::abort();
  (void)h.compact(kNow);
  (void)h.stats();
  (void)h.close();
}

void journal_file(const std::uint8_t* data, std::size_t size) {
  put(g_dir + "/GLEANER.JNL", data, size);
  gleaner::JournalRecord r;
  r.type = gleaner::JournalRecord::kKeys;
  r.unit = 7;
  r.keys.push_back({history::key_of_message_id("<appended@fuzz>").hash, 0});
  std::vector<gleaner::JournalRecord> before;
  {
    gleaner::Journal j;
    if (j.open(dosio::posix_disk(), g_dir)) return;
    before = j.records();
    j.add(r);
    if (j.sync()) return;
  }
  gleaner::Journal again;
  if (again.open(dosio::posix_disk(), g_dir)) std::abort();
  // The records found come back, then the one added.
  const std::vector<gleaner::JournalRecord>& got = again.records();
  if (got.size() != before.size() + 1 || got.back().keys.size() != 1 ||
      got.back().keys[0].hash != r.keys[0].hash || got.back().unit != 7)
    std::abort();
}

void old_journal_file(const std::uint8_t* data, std::size_t size) {
  put(g_dir + "/HISTORY.JNL", data, size);
  const history::OldJournal j = history::read_old_journal(dosio::posix_disk(), g_dir);
  if (!j.found || !j.error.empty()) std::abort();
  for (const history::JournalRecord& r : j.records)
    if (r.base.empty()) std::abort();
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
  switch (data[0] % 3) {
    case 0:
      history_file(data + 1, size - 1);
      break;
    case 1:
      journal_file(data + 1, size - 1);
      break;
    default:
      old_journal_file(data + 1, size - 1);
      break;
  }
  return 0;
}
