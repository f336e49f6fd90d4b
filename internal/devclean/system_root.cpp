// The system-root hook of the disk tools.
#include "devclean/system_root.h"

#include "base/files.h"

namespace halvora::devclean {

std::function<std::string()> systemRoot = [] { return std::string(); };

std::string UnderSystemRoot(std::string_view place) {
  if (place.empty() || place.front() != '/') return {};
  // Cleaned while still rooted, so no ".." can climb out of a fake root.
  std::string clean = base::CleanPath(place);
  std::string r = systemRoot ? systemRoot() : std::string();
  if (r.empty()) return clean;
  if (r.front() != '/') return {};
  return base::JoinPath(r, clean);
}

}  // namespace halvora::devclean
