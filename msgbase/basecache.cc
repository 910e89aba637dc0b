#include "msgbase/basecache.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace {

using Table = std::unordered_map<std::string, std::unique_ptr<OpenBase>>;
Table g_bases;

// The paths that GLEANER builds, each with the base it resolved to: an
// article looks its base up twice, and working out the host path of a path
// below the root is dearer than this. Forgotten whenever a base goes, and
// whenever something below the root is removed.
struct PathHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
std::unordered_map<std::string, OpenBase*, PathHash, std::equal_to<>> g_by_path;
std::uint64_t g_by_path_generation = 0;
constexpr std::size_t kByPathMax = 2048;
// The last of them: an article asks for its base twice in a row.
std::string g_last_path;
OpenBase* g_last_base = nullptr;

void forget_paths() {
  g_by_path.clear();
  g_last_base = nullptr;
}
std::uint64_t g_clock = 0;
std::size_t g_mapped = 0;  // bases with mapped pages

// Two pages each (header block, current index page) count as resident
// memory: 384 bases hold at most 3 MB. A base earns its pages after a few
// messages, so the busy groups of a feed get them, not every group seen once.
constexpr std::size_t kMappedMax = 384;
constexpr std::uint32_t kMapAfter = 4;

// Two files per base; room is left for the batch, the console and the rest.
// A feed of a thousand groups then keeps the busy ones open.
std::size_t capacity() {
  static const std::size_t cap =
      static_cast<std::size_t>(std::clamp((dosio::max_open_files() - 32) / 2, 1, 1000));
  return cap;
}

Table::iterator erase(Table::iterator it) {
  if (it->second->mapped) --g_mapped;
  forget_paths();
  return g_bases.erase(it);
}

}  // namespace

OpenBase* base_find(const std::string& host) {
  const auto it = g_bases.find(host);
  if (it == g_bases.end()) return nullptr;
  it->second->used = ++g_clock;
  return it->second.get();
}

OpenBase* base_lookup(std::string_view path) {
  if (g_by_path_generation != dosio::fs_generation() || g_by_path.size() >= kByPathMax) {
    forget_paths();
    g_by_path_generation = dosio::fs_generation();
  }
  if (g_last_base != nullptr && path == g_last_path) {
    g_last_base->used = ++g_clock;
    return g_last_base;
  }
  OpenBase* base = nullptr;
  if (const auto it = g_by_path.find(path); it != g_by_path.end()) {
    base = it->second;
    base->used = ++g_clock;
  } else {
    base = base_find(dosio::host_path(path));
    if (base == nullptr) return nullptr;
    g_by_path.emplace(std::string(path), base);
  }
  g_last_path = path;
  g_last_base = base;
  return base;
}

OpenBase* base_add(OpenBase&& base) {
  while (g_bases.size() >= capacity()) {
    auto oldest = g_bases.begin();
    for (auto it = g_bases.begin(); it != g_bases.end(); ++it)
      if (it->second->used < oldest->second->used) oldest = it;
    erase(oldest);
  }
  auto owned = std::make_unique<OpenBase>(std::move(base));
  owned->used = ++g_clock;
  OpenBase* raw = owned.get();
  g_bases[raw->host] = std::move(owned);
  return raw;
}

bool base_may_map(OpenBase& base) {
  if (!base.mapped && ++base.appends >= kMapAfter && g_mapped < kMappedMax) {
    base.mapped = true;
    ++g_mapped;
  }
  return base.mapped;
}

void base_drop(OpenBase* base) {
  if (base == nullptr) return;
  const auto it = g_bases.find(base->host);
  if (it != g_bases.end()) erase(it);
}

void base_forget(std::string_view path) {
  const auto it = g_bases.find(dosio::host_path(path));
  if (it != g_bases.end()) erase(it);
}

void base_close_all() {
  forget_paths();
  g_bases.clear();
  g_mapped = 0;
}
