// Node id and file handle pairing (see node_table.h).
#include "node_table.h"

namespace halvora::nfsmount {

NodeTable::NodeTable(std::string root_fh) {
  nodes_[kRootId] = Node{root_fh, 1};
  by_fh_[std::move(root_fh)] = kRootId;
}

uint64_t NodeTable::Ref(const std::string& fh) {
  std::lock_guard lock(mu_);
  auto it = by_fh_.find(fh);
  if (it != by_fh_.end()) {
    ++nodes_[it->second].refs;
    return it->second;
  }
  uint64_t id = next_id_++;
  nodes_[id] = Node{fh, 1};
  by_fh_[fh] = id;
  return id;
}

void NodeTable::Forget(uint64_t id, uint64_t n) {
  if (id == kRootId) return;
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return;
  if (it->second.refs > n) {
    it->second.refs -= n;
    return;
  }
  auto fit = by_fh_.find(it->second.fh);
  if (fit != by_fh_.end() && fit->second == id) by_fh_.erase(fit);
  nodes_.erase(it);
}

std::optional<std::string> NodeTable::Handle(uint64_t id) const {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end()) return std::nullopt;
  return it->second.fh;
}

void NodeTable::Rebind(uint64_t id, const std::string& fh) {
  std::lock_guard lock(mu_);
  auto it = nodes_.find(id);
  if (it == nodes_.end() || it->second.fh == fh) return;
  auto old = by_fh_.find(it->second.fh);
  if (old != by_fh_.end() && old->second == id) by_fh_.erase(old);
  it->second.fh = fh;
  // Another node may already hold the new handle (looked up under the new
  // name); both stay valid, and later lookups resolve to this one.
  by_fh_[fh] = id;
}

std::optional<uint64_t> NodeTable::Find(const std::string& fh) const {
  std::lock_guard lock(mu_);
  auto it = by_fh_.find(fh);
  if (it == by_fh_.end()) return std::nullopt;
  return it->second;
}

size_t NodeTable::size() const {
  std::lock_guard lock(mu_);
  return nodes_.size();
}

}  // namespace halvora::nfsmount
