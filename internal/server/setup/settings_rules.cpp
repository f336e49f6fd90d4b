// Settings values from the dashboard, checked field by field; see
// settings_rules.h.
#include "server/setup/settings_rules.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace halvora::server {
namespace {

using nlohmann::json;

// Past these a value is a typing slip, not a wish, and far enough past them
// it would overflow the conversions to seconds and bytes.
constexpr int64_t kMaxStaleDays = 36500;                   // a century
constexpr int64_t kMaxCacheCapGB = int64_t{1} << 20;        // 1 PiB
constexpr int64_t kMaxDebounceSeconds = 10 * 365 * 86400;  // ten years
constexpr int64_t kMaxOffloadSizeMB = int64_t{1} << 30;     // 1 PiB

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

std::optional<std::string> UsableMountPath(const std::string& path, const std::string& home,
                                           const std::string& cacheDir) {
  std::optional<std::string> out;
  if (path.starts_with('/')) {
    out = path;
  } else if ((path == "~" || path.starts_with("~/")) && home.starts_with('/')) {
    out = home + path.substr(1);
  }
  if (out && !cacheDir.empty() && base::PathsNest(base::ResolveParents(*out), base::ResolveParents(cacheDir))) {
    return std::nullopt;
  }
  return out;
}

void ApplySettings(config::Config& target, const SettingsRequest& req) {
  const config::Config& r = req.values;
  auto take = [&](const char* key, bool ok, auto& field, const auto& value) {
    if (req.Has(key) && ok) field = value;
  };
  take("stale_days", r.StaleDays > 0 && r.StaleDays <= kMaxStaleDays, target.StaleDays, r.StaleDays);
  take("cache_cap_gb", r.CacheCapGB > 0 && r.CacheCapGB <= kMaxCacheCapGB, target.CacheCapGB, r.CacheCapGB);
  take("min_free_disk_percent", r.MinFreeDiskPercent >= 1 && r.MinFreeDiskPercent <= 94, target.MinFreeDiskPercent,
       r.MinFreeDiskPercent);
  take("debounce_seconds", r.DebounceSeconds >= 0 && r.DebounceSeconds <= kMaxDebounceSeconds, target.DebounceSeconds,
       r.DebounceSeconds);
  take("gdrive_root_folder", !r.GDriveRootFolder.empty(), target.GDriveRootFolder, r.GDriveRootFolder);
  take("watched_folders", !r.WatchedFolders.empty(), target.WatchedFolders, r.WatchedFolders);
  take("exclude_patterns", !r.ExcludePatterns.empty(), target.ExcludePatterns, r.ExcludePatterns);
  take("min_offload_size_mb", r.MinOffloadSizeMB > 0 && r.MinOffloadSizeMB <= kMaxOffloadSizeMB, target.MinOffloadSizeMB,
       r.MinOffloadSizeMB);
  take("block_spotlight", true, target.BlockSpotlight, r.BlockSpotlight);
  take("block_quicklook", true, target.BlockQuickLook, r.BlockQuickLook);
  take("auto_mount_on_start", true, target.AutoMountOnStart, r.AutoMountOnStart);
  take("auto_offload_mac_folders", true, target.AutoOffloadMacFolders, r.AutoOffloadMacFolders);
}

}  // namespace halvora::server
