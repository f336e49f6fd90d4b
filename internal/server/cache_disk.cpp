// The cache volume's reading, shared by the snapshots, the recommendations
// and the autopilot's low-space rule.
#include "macos/platform.h"
#include "server/server.h"

namespace halvora::server {

macos::DiskUsageInfo Server::cacheDisk() const {
  if (deps_.cacheDiskUsage) return deps_.cacheDiskUsage();
  return macos::CurrentPlatform()->disk_usage(deps_.cfg->Get()->CacheDir);
}

}  // namespace halvora::server
