// STUB until the history branch is merged: same API.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace history {
struct Key {
  std::uint64_t hash = 0;
  std::string id;
};
Key key_of_message_id(std::string_view message_id);
class Hasher {
 public:
  void add(std::string_view bytes);
  Key key() const;

 private:
  std::uint64_t h_ = 0x84222325cbf29ce4ull;
};
enum class Kind : int { kStored = 0, kJunk = 1 };
class History {
 public:
  std::string open(const std::string& root_dir, int remember_days, std::vector<std::string>& notes);
  bool contains(const Key& key);
  bool add(const Key& key, Kind kind, std::int64_t now);
  void remove(const Key& key);
  std::string commit();
  std::string compact(std::int64_t now);
  std::string close();

 private:
  std::unordered_map<std::uint64_t, int> keys_;
};
struct JournalRecord {
  Key key;
  Kind kind = Kind::kStored;
  std::string base;
  std::uint32_t number = 0;
  std::int64_t offset = 0;
  bool last = true;
};
class Journal {
 public:
  std::string open(const std::string& root_dir);
  std::vector<JournalRecord> records() const;
  bool append(const JournalRecord& r);
  bool clear();
};
}  // namespace history
