// Open-file counts (see open_files.h).
#include "open_files.h"

namespace halvora::nfsmount {

// Counts one more open of fh; on its first open, operator[] makes the entry with zero opens.
void OpenFiles::Opened(const std::string& fh) {
  std::lock_guard lock(mu_);
  ++files_[fh].opens;
}

std::optional<std::string> OpenFiles::Closed(const std::string& fh) {
  std::lock_guard lock(mu_);
  auto it = files_.find(fh);
  if (it == files_.end()) return std::nullopt;
  // A close that leaves opens keeps the entry. The last close erases it and returns the name
  // Hidden recorded, or nothing when none was set.
  if (--it->second.opens > 0) return std::nullopt;
  std::string hidden = std::move(it->second.hidden);
  files_.erase(it);
  if (hidden.empty()) return std::nullopt;
  return hidden;
}

bool OpenFiles::IsOpen(const std::string& fh) const {
  std::lock_guard lock(mu_);
  return files_.contains(fh);
}

bool OpenFiles::Any() const {
  std::lock_guard lock(mu_);
  return !files_.empty();
}

// Records a name that fh's last Closed will return. It returns false, recording nothing, when fh
// is not open.
bool OpenFiles::Hidden(const std::string& fh, std::string name) {
  std::lock_guard lock(mu_);
  auto it = files_.find(fh);
  if (it == files_.end()) return false;
  it->second.hidden = std::move(name);
  return true;
}

}  // namespace halvora::nfsmount
