// Settings values from the dashboard, checked field by field; see
// settings_rules.h.
#include "server/setup/settings_rules.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace halvora::server {
namespace {

using nlohmann::json;

enum class Kind { kText, kNumber, kFlag, kList };

struct Field {
  const char* key;
  Kind kind;
};

constexpr Field kFields[] = {
    {"mount_path", Kind::kText},          {"cache_dir", Kind::kText},
    {"listen_addr", Kind::kText},         {"stale_days", Kind::kNumber},
    {"cache_cap_gb", Kind::kNumber},      {"min_free_disk_percent", Kind::kNumber},
    {"debounce_seconds", Kind::kNumber},  {"evict_interval_mins", Kind::kNumber},
    {"changes_poll_mins", Kind::kNumber}, {"block_spotlight", Kind::kFlag},
    {"block_quicklook", Kind::kFlag},     {"auto_mount_on_start", Kind::kFlag},
    {"provider_mode", Kind::kText},       {"gdrive_root_folder", Kind::kText},
    {"watched_folders", Kind::kList},     {"exclude_patterns", Kind::kList},
    {"min_offload_size_mb", Kind::kNumber}, {"auto_offload_mac_folders", Kind::kFlag},
};

// The JSON library would turn 2.5 into 2 and wrap numbers past the 64-bit
// range; a whole number is asked for, so anything else is a bad body.
bool Fits(const json& v, Kind kind) {
  if (v.is_null()) return true;
  switch (kind) {
    case Kind::kText:
      return v.is_string();
    case Kind::kFlag:
      return v.is_boolean();
    case Kind::kNumber:
      if (v.is_number_integer() && !v.is_number_unsigned()) return true;
      return v.is_number_unsigned() &&
             v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    case Kind::kList:
      if (!v.is_array()) return false;
      for (const json& e : v)
        if (!e.is_string()) return false;
      return true;
  }
  return false;
}

}  // namespace

base::Result<SettingsRequest> DecodeSettings(std::string_view body, const config::Config& current) {
  auto bad = [] { return base::Fail("invalid settings json", base::ErrorKind::kInvalid); };
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad();
  SettingsRequest req{current, {}};
  if (j.is_null()) return req;
  if (!j.is_object()) return bad();
  for (const Field& f : kFields) {
    auto it = j.find(f.key);
    if (it == j.end()) continue;
    if (!Fits(*it, f.kind)) return bad();
    // A null number, text or switch leaves the value as it is; a null
    // list is an empty one.
    if (!it->is_null() || f.kind == Kind::kList) req.present.insert(f.key);
  }
  if (auto st = config::FromJSON(j, &req.values); !st) return bad();
  return req;
}

std::optional<std::string> UsableMountPath(const std::string& path, const std::string& home) {
  if (path.starts_with('/')) return path;
  if (path == "~" || path.starts_with("~/")) {
    if (!home.starts_with('/')) return std::nullopt;
    return home + path.substr(1);
  }
  return std::nullopt;
}

void ApplySettings(config::Config& target, const SettingsRequest& req) {
  const config::Config& r = req.values;
  auto take = [&](const char* key, bool ok, auto& field, const auto& value) {
    if (req.Has(key) && ok) field = value;
  };
  take("stale_days", r.StaleDays > 0, target.StaleDays, r.StaleDays);
  take("cache_cap_gb", r.CacheCapGB > 0, target.CacheCapGB, r.CacheCapGB);
  take("min_free_disk_percent", r.MinFreeDiskPercent >= 1 && r.MinFreeDiskPercent <= 94, target.MinFreeDiskPercent,
       r.MinFreeDiskPercent);
  take("debounce_seconds", r.DebounceSeconds >= 0, target.DebounceSeconds, r.DebounceSeconds);
  take("gdrive_root_folder", !r.GDriveRootFolder.empty(), target.GDriveRootFolder, r.GDriveRootFolder);
  take("watched_folders", !r.WatchedFolders.empty(), target.WatchedFolders, r.WatchedFolders);
  take("exclude_patterns", !r.ExcludePatterns.empty(), target.ExcludePatterns, r.ExcludePatterns);
  take("min_offload_size_mb", r.MinOffloadSizeMB > 0, target.MinOffloadSizeMB, r.MinOffloadSizeMB);
  take("block_spotlight", true, target.BlockSpotlight, r.BlockSpotlight);
  take("block_quicklook", true, target.BlockQuickLook, r.BlockQuickLook);
  take("auto_mount_on_start", true, target.AutoMountOnStart, r.AutoMountOnStart);
  take("auto_offload_mac_folders", true, target.AutoOffloadMacFolders, r.AutoOffloadMacFolders);
}

}  // namespace halvora::server
