// How full the volume under a path is. The tiering engine decides on
// eviction from these figures, and the dashboard and the daily snapshots show
// them, so the free figure is what an ordinary user can still write: the
// superuser's reserve is not counted as free.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace halvora::macos {

struct DiskUsageInfo {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t UsedBytes = 0;
  double FreePercent = 0;

  bool operator==(const DiskUsageInfo&) const = default;
};

// "total_bytes", "free_bytes", "used_bytes", "free_percent" in that order.
nlohmann::ordered_json ToJSON(const DiskUsageInfo& d);

// The figures of a volume with the given number of blocks, blocks available
// to an ordinary user, and block size.
DiskUsageInfo DiskUsageFromCounts(uint64_t blocks, uint64_t available, uint64_t block_size);

// The volume that holds path; all zeros when its statistics cannot be read,
// so callers that divide by the total must allow for 0.
DiskUsageInfo GetDiskUsage(const std::string& path);

}  // namespace halvora::macos
