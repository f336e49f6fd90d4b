// Disk usage from statvfs. The block count is in units of f_frsize, the
// fragment size; f_bsize is only the preferred I/O size and overstates the
// volume on file systems where the two differ.
#include "macos/disk_usage.h"

#include <sys/statvfs.h>

namespace halvora::macos {

nlohmann::ordered_json ToJSON(const DiskUsageInfo& d) {
  nlohmann::ordered_json j;
  j["total_bytes"] = d.TotalBytes;
  j["free_bytes"] = d.FreeBytes;
  j["used_bytes"] = d.UsedBytes;
  j["free_percent"] = d.FreePercent;
  return j;
}

DiskUsageInfo DiskUsageFromCounts(uint64_t blocks, uint64_t available, uint64_t block_size) {
  DiskUsageInfo d;
  d.TotalBytes = blocks * block_size;
  d.FreeBytes = available * block_size;
  if (d.FreeBytes < d.TotalBytes) d.UsedBytes = d.TotalBytes - d.FreeBytes;
  if (d.TotalBytes > 0) {
    d.FreePercent = static_cast<double>(d.FreeBytes) / static_cast<double>(d.TotalBytes) * 100;
  }
  return d;
}

DiskUsageInfo GetDiskUsage(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return {};
  uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  return DiskUsageFromCounts(st.f_blocks, st.f_bavail, unit);
}

}  // namespace halvora::macos
