// Files the kernel holds open, and those of them removed or replaced while
// open (hidden names: fusemount/hidden_names.h). A local disk keeps such a file readable and writable until its last
// close; NFS3 has no open state, so the mount program keeps it alive itself
// as the kernel's own NFS client does: it moves the file to a hidden name in
// the drive's root instead of removing it, and removes it at the last close.
// Hidden names are never listed, and the mount program clears any left over
// by an earlier run when it starts (no process can hold them open then).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvora::nfsmount {

class OpenFiles {
 public:
  void Opened(const std::string& fh);
  // The hidden name to remove when this was the file's last open and it
  // was hidden meanwhile.
  std::optional<std::string> Closed(const std::string& fh);
  bool IsOpen(const std::string& fh) const;
  // Cheap test before a removal looks its target up.
  bool Any() const;
  // The open file now lives at name in the root; false when it was closed
  // meanwhile (the caller then removes it).
  bool Hidden(const std::string& fh, std::string name);

 private:
  struct Entry {
    uint64_t opens = 0;
    std::string hidden;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> files_;
};

}  // namespace halvora::nfsmount
