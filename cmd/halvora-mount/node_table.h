// The kernel names files by node id; the server by file handle. NodeTable
// keeps the pairing for as long as the kernel holds references (its lookup
// count), so a node id stays valid across renames and while a file is open,
// and is dropped when the kernel forgets it. Node ids are never reused, which
// spares us generation numbers.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace halvora::nfsmount {

class NodeTable {
 public:
  static constexpr uint64_t kRootId = 1;

  explicit NodeTable(std::string root_fh);

  // The node id for a handle, adding one kernel reference.
  uint64_t Ref(const std::string& fh);
  // Drops n kernel references; the node goes when none are left. The root
  // is never dropped.
  void Forget(uint64_t id, uint64_t n);
  // The handle of a node id the kernel still holds.
  std::optional<std::string> Handle(uint64_t id) const;
  // Points a node at a new handle, for servers that hand out a fresh handle
  // when an object is renamed.
  void Rebind(uint64_t id, const std::string& fh);
  // The node id of a handle, if the kernel holds one.
  std::optional<uint64_t> Find(const std::string& fh) const;
  size_t size() const;

 private:
  struct Node {
    std::string fh;
    uint64_t refs = 0;
  };
  mutable std::mutex mu_;
  uint64_t next_id_ = kRootId + 1;
  std::unordered_map<uint64_t, Node> nodes_;
  std::unordered_map<std::string, uint64_t> by_fh_;
};

}  // namespace halvora::nfsmount
