// A scanned item found by its path in an area's latest scan.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halvora::server {

// Copied out under the area's lock, so the caller keeps a stable item while
// a rescan replaces the result.
template <class State, class Result, class Item>
std::optional<Item> FindScanned(State& state, std::vector<Item> Result::*items, const std::string& path) {
  std::lock_guard lock(state.mu);
  if (!state.result) return std::nullopt;
  for (const Item& item : (*state.result).*items) {
    if (item.Path == path) return item;
  }
  return std::nullopt;
}

}  // namespace halvora::server
