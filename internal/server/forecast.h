// The disk-fill forecast: from the daily free-space readings, how many bytes
// a day the Mac loses and, when it loses enough to matter, the day it runs
// out. The insights and the autopilot's low-space rule both decide on it,
// so it lives here, outside either area.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/store.h"

namespace halvora::server {

struct Forecast {
  std::string Status = "learning";  // "learning", "stable" or "filling"
  int DaysOfData = 0;
  int64_t PerDay = 0;       // bytes of free space lost a day; negative when it grows
  double DaysLeft = 0;      // one decimal; 0 unless filling
  std::string FullOn;       // local "2006-01-02"; empty unless filling
  int64_t FreeBytes = 0;
};

// "full_on" is left out when empty.
nlohmann::ordered_json ToJSON(const Forecast& f);

// snapshots oldest first; now (Unix seconds) dates the predicted full day.
Forecast forecast(const std::vector<db::DiskSnapshot>& snapshots, int64_t freeBytes, int64_t now);

}  // namespace halvora::server
