// Keys: FNV-1a 64, the same on every build and machine. The top bit keeps
// Message-IDs and hashed articles apart.
#include "history/history.h"

namespace history {
namespace {

constexpr std::uint64_t kBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kPrime = 0x100000001b3ULL;
constexpr std::uint64_t kTopBit = 1ULL << 63;

std::uint64_t fnv1a(std::uint64_t h, std::string_view bytes) {
  // Unsigned, so a byte such as 0xE9 enters as 233; a signed char would sign-extend and flip the
  // upper 56 bits too.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= kPrime;
  }
  return h;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The result is a view into the caller's bytes and ends up empty when all of them are blanks;
// blanks inside stay.
std::string_view trimmed(std::string_view message_id) {
  while (!message_id.empty() && is_blank(message_id.front())) message_id.remove_prefix(1);
  while (!message_id.empty() && is_blank(message_id.back())) message_id.remove_suffix(1);
  return message_id;
}

}  // namespace

std::uint64_t hash_of_message_id(std::string_view message_id) {
  return fnv1a(kBasis, trimmed(message_id)) & ~kTopBit;
}

Key key_of_message_id(std::string_view message_id) {
  Key k;
  k.hash = hash_of_message_id(message_id);
  k.id = std::string(trimmed(message_id));
  return k;
}

// Continues from h_, so only the byte sequence counts: "ab" hashes like "a" then "b".
void Hasher::add(std::string_view bytes) {
  h_ = fnv1a(h_, bytes);
}

// Leaves h_ as it is, so more bytes can be added afterwards.
Key Hasher::key() const {
  Key k;
  k.hash = h_ | kTopBit;
  return k;
}

}  // namespace history
