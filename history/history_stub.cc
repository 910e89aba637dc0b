/*
 * Keeps the history as an in-memory map from hash to kind; open, commit, compact and close leave
 * it unchanged and return empty strings, and the journal holds no records.
 */
#include "history/history.h"
namespace history {
namespace {
std::uint64_t fnv(std::uint64_t h, std::string_view s) {
  // Unsigned, so bytes from 0x80 up don't sign-extend into the high bits of h.
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}
}  // namespace
Key key_of_message_id(std::string_view id) { return {fnv(0xcbf29ce484222325ull, id), std::string(id)}; }
// Continues from h_, so "foo" then "bar" hashes like "foobar".
void Hasher::add(std::string_view b) { h_ = fnv(h_, b); }
Key Hasher::key() const { return {h_, {}}; }
std::string History::open(const std::string&, int, std::vector<std::string>&) { return {}; }
bool History::contains(const Key& k) { return keys_.count(k.hash) != 0; }
// A hash already present keeps its first kind and gives false.
bool History::add(const Key& k, Kind kind, std::int64_t) { return keys_.emplace(k.hash, static_cast<int>(kind)).second; }
void History::remove(const Key& k) { keys_.erase(k.hash); }
std::string History::commit() { return {}; }
std::string History::compact(std::int64_t) { return {}; }
std::string History::close() { return {}; }
std::string Journal::open(const std::string&) { return {}; }
std::vector<JournalRecord> Journal::records() const { return {}; }
bool Journal::append(const JournalRecord&) { return true; }
bool Journal::clear() { return true; }
}  // namespace history
