#include "msgbase/basecache.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace {

std::unordered_map<std::string, std::unique_ptr<OpenBase>> g_bases;
std::uint64_t g_clock = 0;

// Two files per base; room is left for the batch, the console and the rest.
// A feed of a thousand groups then keeps the busy ones open.
std::size_t capacity() {
  static const std::size_t cap =
      static_cast<std::size_t>(std::clamp((dosio::max_open_files() - 32) / 2, 1, 1000));
  return cap;
}

}  // namespace

OpenBase* base_find(const std::string& host) {
  const auto it = g_bases.find(host);
  if (it == g_bases.end()) return nullptr;
  it->second->used = ++g_clock;
  return it->second.get();
}

bool base_is_open(std::string_view path) {
  return g_bases.find(dosio::host_path(path)) != g_bases.end();
}

OpenBase* base_add(OpenBase&& base) {
  while (g_bases.size() >= capacity()) {
    auto oldest = g_bases.begin();
    for (auto it = g_bases.begin(); it != g_bases.end(); ++it)
      if (it->second->used < oldest->second->used) oldest = it;
    g_bases.erase(oldest);
  }
  auto owned = std::make_unique<OpenBase>(std::move(base));
  owned->used = ++g_clock;
  OpenBase* raw = owned.get();
  g_bases[raw->host] = std::move(owned);
  return raw;
}

void base_drop(OpenBase* base) {
  if (base == nullptr) return;
  const std::string key = base->host;  // the base and its key go together
  g_bases.erase(key);
}

void base_forget(std::string_view path) {
  g_bases.erase(dosio::host_path(path));
}

void base_close_all() {
  g_bases.clear();
}
