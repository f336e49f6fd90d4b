// The daemon's recommendations reply as the tray item and the notification
// rules see it, and the one byte format the whole app writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::app {

struct Recommendation {
  std::string id;
  std::string title;
  std::string body;
  int64_t bytes = 0;
  std::string tab;  // "page" or "page/sub-page"
};

struct Forecast {
  std::string status;
  int64_t per_day = 0;
  double days_left = 0;

  // A disk filling up within two weeks.
  bool Warning() const;
  std::string Text() const;
};

struct RecSnapshot {
  std::optional<Forecast> forecast;
  int64_t free_bytes = 0;
  int64_t total_bytes = 0;
  int64_t freed_total = 0;
  std::optional<int64_t> cloud_total_bytes;
  std::optional<int64_t> cloud_free_bytes;
  // The cloud in use as the daemon names it ("Google Drive", "Simulated
  // cloud on this computer"); empty from a daemon that does not say.
  std::string cloud_name;
  bool scanning = false;
  std::vector<Recommendation> items;

  double FreeFraction() const;
  int64_t Reclaimable() const;
  bool HasCloud() const;
  int64_t CombinedFree() const;
  int64_t CombinedTotal() const;
  // cloud_name, or "the cloud" when the daemon gave none.
  std::string CloudName() const;
  // Below a tenth free; a disk of unknown size is never low.
  bool LowOnSpace() const;
  // What turns the tray icon to its warning form.
  bool Warning() const;
};

// All or nothing: a missing required key, a null where a value is required,
// a value of the wrong type or one item that fails makes the whole reply
// fail, so the tray never shows half a snapshot. Keys not read are ignored.
std::optional<RecSnapshot> DecodeRecSnapshot(std::string_view json);

// Bytes in the largest unit up to TB that keeps the number at least 1, with
// one decimal below 100 (none for plain bytes). Halves round up, like the
// web app's formatter, so both print the same text for the same count.
std::string FormatBytes(int64_t bytes);

}  // namespace halvora::app
