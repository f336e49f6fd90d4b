// Settings values from the dashboard, checked field by field; see
// settings_rules.h.
#include "server/setup/settings_rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "macos/mount_table.h"

namespace halvora::server {
namespace {

using nlohmann::json;

// Past these a value is a typing slip, not a wish, and far enough past them
// it would overflow the conversions to seconds and bytes.
constexpr int64_t kMaxStaleDays = 36500;                   // a century
// 2^20 gigabytes is 2^50 bytes once multiplied by 2^30, far below the 2^63 ceiling of int64_t, so
// the byte conversion cannot overflow.
constexpr int64_t kMaxCacheCapGB = int64_t{1} << 20;        // 1 PiB
constexpr int64_t kMaxDebounceSeconds = 10 * 365 * 86400;  // ten years
// 2^30 megabytes times 2^20 bytes per megabyte is also 2^50 bytes, the same ceiling as the cache
// cap.
constexpr int64_t kMaxOffloadSizeMB = int64_t{1} << 30;     // 1 PiB

// Names the JSON type that Fits accepts for a key.
enum class Kind { kText, kNumber, kFlag, kList };

struct Field {
  const char* key;
  Kind kind;
};

// DecodeSettings walks this table, not the body, so only keys listed here are type-checked and can
// be recorded as present.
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
  // Null passes for every kind; DecodeSettings decides what a null means for each kind.
  if (v.is_null()) return true;
  switch (kind) {
    case Kind::kText:
      return v.is_string();
    case Kind::kFlag:
      return v.is_boolean();
    case Kind::kNumber:
      // The library stores a parsed 5 as unsigned, so it reaches the next test; -5 is signed and
      // passes here; 2.5 fails both tests.
      if (v.is_number_integer() && !v.is_number_unsigned()) return true;
      // An unsigned value passes only up to INT64_MAX, so 9223372036854775808 is refused.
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

// Starts from the current config so absent keys keep their values, marks the keys the body sends,
// then lets config::FromJSON overlay the body on that copy.
base::Result<SettingsRequest> DecodeSettings(std::string_view body, const config::Config& current) {
  auto bad = [] { return base::Fail("invalid settings json", base::ErrorKind::kInvalid); };
  // The third argument turns off exceptions: a malformed body comes back as a discarded value
  // instead of throwing.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad();
  SettingsRequest req{current, {}};
  // A body of "null" is accepted with nothing marked present, so later steps change nothing.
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
  // FromJSON reads the same object into req.values; the present set tells CheckSettings and
  // ApplySettings which of those values came from the body.
  if (auto st = config::FromJSON(j, &req.values); !st) return bad();
  return req;
}

namespace {

base::Status Broken(std::string why) { return base::Fail(std::move(why), base::ErrorKind::kInvalid); }

// An unreadable mount table counts as "not a mount point", so the path falls through to the stat
// checks.
bool IsMountPoint(const std::string& resolved) {
  auto table = macos::ReadMountTable();
  if (!table) return false;
  for (const macos::MountEntry& m : *table)
    if (m.mount_point == resolved) return true;
  return false;
}

}  // namespace

// The answer is the cleaned path, not the resolved one. Accepted in order: a live mount point, an
// existing folder, or a missing folder whose parent folder exists.
base::Result<std::string> CheckMountPath(const std::string& path, const std::string& cacheDir) {
  if (!path.starts_with('/')) {
    std::string why = "mount_path must be an absolute path";
    if (path.starts_with('~')) why += " (a leading \"~\" is not expanded)";
    return base::Fail(why, base::ErrorKind::kInvalid);
  }
  const std::string clean = base::CleanPath(path);
  const std::string resolved = base::ResolveParents(clean);
  // Both sides go through ResolveParents first, and the check refuses nesting in either direction,
  // as the message says.
  if (!cacheDir.empty() && base::PathsNest(resolved, base::ResolveParents(cacheDir))) {
    return base::Fail("mount_path must be outside the cache folder " + cacheDir + " and must not hold it", base::ErrorKind::kInvalid);
  }
  // A path found in the mount table is taken without a stat.
  if (IsMountPoint(resolved)) return clean;
  struct stat st {};
  if (::stat(clean.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return base::Fail("mount_path must not be a file: " + clean, base::ErrorKind::kInvalid);
    return clean;
  }
  // For "/Volumes/Drive", rfind gives 8 and the parent is "/Volumes"; for "/x", rfind gives 0, and
  // the max with 1 keeps "/".
  const std::string parent = clean.substr(0, std::max<size_t>(clean.rfind('/'), 1));
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail("mount_path's parent folder must exist: " + parent, base::ErrorKind::kInvalid);
  }
  return clean;
}

namespace {

// A key the body did not send passes whatever its value; for example min_free_disk_percent 95
// fails with "from 1 to 94".
base::Status InRange(const SettingsRequest& req, const char* key, int64_t value, int64_t lo, int64_t hi) {
  if (!req.Has(key) || (value >= lo && value <= hi)) return {};
  return Broken(std::string(key) + " must be a whole number from " + std::to_string(lo) + " to " + std::to_string(hi));
}

// The path with symbolic links resolved, or nullopt when it does not exist.
std::optional<std::string> Real(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

// Strict containment by text: "/Users/a/Docs" is inside "/Users/a", but "/Users/ab" and "/Users/a"
// itself are not. A folder of "/" holds any longer path.
bool Inside(std::string_view path, std::string_view folder) {
  return path.size() > folder.size() && path.starts_with(folder) &&
         (folder.ends_with('/') || path[folder.size()] == '/');
}

// Expands a leading "~", demands an absolute path and a resolvable home, then requires an existing
// folder whose real path lies under the real home. A missing folder passes only if it is already
// in the current list.
base::Status CheckWatchedFolder(const std::string& entry, bool known, const std::string& home,
                                const std::optional<std::string>& realHome) {
  const std::string prefix = "watched_folders: " + (entry.empty() ? std::string("\"\"") : entry);
  std::string path = entry;
  // "~/Music" with home "/Users/a" becomes "/Users/a/Music"; "~bob" is not expanded and then fails
  // the absolute check.
  if ((path == "~" || path.starts_with("~/")) && !home.empty()) path = home + path.substr(1);
  if (!path.starts_with('/')) return Broken(prefix + " is not an absolute path");
  path = base::CleanPath(path);
  if (home.empty() || !realHome) return Broken(prefix + " cannot be checked: the home folder is unknown");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A folder the list already held may have gone since; it must still
    // lie inside the home by its text.
    if (known && (Inside(path, base::CleanPath(home)) || Inside(path, *realHome))) return {};
    return Broken(prefix + " is not an existing folder");
  }
  if (!S_ISDIR(st.st_mode)) return Broken(prefix + " is not a folder");
  std::optional<std::string> real = Real(path);
  // Comparing real paths refuses a link inside the home that points outside it.
  if (!real || !Inside(*real, *realHome)) return Broken(prefix + " is not inside the home folder " + home);
  return {};
}

}  // namespace

// Returns the first failure in the order of the checks below; fields the body did not send are not
// checked.
base::Status CheckSettings(const SettingsRequest& req, const config::Config& current, const std::string& home) {
  const config::Config& r = req.values;
  // The initializer list builds all five statuses before the loop, so the loop only picks the
  // first failure.
  for (auto st : {InRange(req, "stale_days", r.StaleDays, 1, kMaxStaleDays),
                  InRange(req, "cache_cap_gb", r.CacheCapGB, 1, kMaxCacheCapGB),
                  InRange(req, "min_free_disk_percent", r.MinFreeDiskPercent, 1, 94),
                  InRange(req, "debounce_seconds", r.DebounceSeconds, 0, kMaxDebounceSeconds),
                  InRange(req, "min_offload_size_mb", r.MinOffloadSizeMB, 1, kMaxOffloadSizeMB)}) {
    if (!st) return st;
  }
  if (req.Has("gdrive_root_folder")) {
    // The folder the drive lives in at the top of the user's Drive: one
    // name, never a path that climbs out or down.
    const std::string& name = r.GDriveRootFolder;
    bool plain = !name.empty() && name.size() <= 255 && name != "." && name != ".." &&
                 name.find_first_of(std::string_view("/\0", 2)) == std::string::npos;
    // Control bytes below 0x20 and DEL are refused; bytes of 0x80 and up, as in UTF-8 names, pass.
    for (unsigned char c : name) plain = plain && c >= 0x20 && c != 0x7f;
    if (!plain) return Broken("gdrive_root_folder must be a plain folder name: not empty, no \"/\", not \".\" or \"..\"");
  }
  if (req.Has("watched_folders")) {
    // A null list counts as present, so it lands here as empty and is refused.
    if (r.WatchedFolders.empty()) return Broken("watched_folders must name at least one folder");
    std::optional<std::string> realHome = home.empty() ? std::nullopt : Real(home);
    for (const std::string& w : r.WatchedFolders) {
      // Matches the exact text of the entry, so "~/Music" and "/Users/a/Music" count as different
      // entries.
      bool known = std::find(current.WatchedFolders.begin(), current.WatchedFolders.end(), w) !=
                   current.WatchedFolders.end();
      if (auto st = CheckWatchedFolder(w, known, home, realHome); !st) return st;
    }
  }
  if (req.Has("exclude_patterns") && r.ExcludePatterns.empty()) {
    return Broken("exclude_patterns must hold at least one pattern");
  }
  return {};
}

// Copies only the keys the body sent, and leaves all other target fields as they are; call it
// after CheckSettings has passed.
void ApplySettings(config::Config& target, const SettingsRequest& req) {
  const config::Config& r = req.values;
  // The generic lambda deduces each field's own type, so one helper serves numbers, flags, text
  // and lists.
  auto take = [&](const char* key, auto& field, const auto& value) {
    if (req.Has(key)) field = value;
  };
  take("stale_days", target.StaleDays, r.StaleDays);
  take("cache_cap_gb", target.CacheCapGB, r.CacheCapGB);
  take("min_free_disk_percent", target.MinFreeDiskPercent, r.MinFreeDiskPercent);
  take("debounce_seconds", target.DebounceSeconds, r.DebounceSeconds);
  take("gdrive_root_folder", target.GDriveRootFolder, r.GDriveRootFolder);
  take("watched_folders", target.WatchedFolders, r.WatchedFolders);
  take("exclude_patterns", target.ExcludePatterns, r.ExcludePatterns);
  take("min_offload_size_mb", target.MinOffloadSizeMB, r.MinOffloadSizeMB);
  take("block_spotlight", target.BlockSpotlight, r.BlockSpotlight);
  take("block_quicklook", target.BlockQuickLook, r.BlockQuickLook);
  take("auto_mount_on_start", target.AutoMountOnStart, r.AutoMountOnStart);
  take("auto_offload_mac_folders", target.AutoOffloadMacFolders, r.AutoOffloadMacFolders);
}

}  // namespace halvora::server
