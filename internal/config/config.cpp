/*
 * Builds the default settings, derives the cache's file paths, creates the cache folders with
 * owner-only access, and converts settings to and from JSON. DefaultConfig fills every field and
 * takes its two lists from DefaultWatchedFolders and DefaultExcludePatterns, which read the home
 * folder, the environment and the platform each time they are called. ToJSON writes all fields in
 * one fixed key order, with empty lists as null. FromJSON overwrites only the fields whose keys
 * are present, so applying it to a DefaultConfig keeps the defaults for any missing key.
 */
#include "config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/platform_kind.h"
#include "base/xdg_places.h"

namespace halvora::config {

using base::JoinPath;

// Each path is joined onto CacheDir at call time, so changing CacheDir moves all five.
std::string Config::DBPath() const { return JoinPath(CacheDir, "metadata.db"); }
std::string Config::BlobsDir() const { return JoinPath(CacheDir, "blobs"); }
std::string Config::CredentialsPath() const { return JoinPath(CacheDir, "credentials.json"); }
std::string Config::TokenPath() const { return JoinPath(CacheDir, "token.json"); }
std::string Config::SimulatedCloudDir() const { return JoinPath(CacheDir, "simulated-cloud"); }

base::Status Config::EnsureDirs() const {
  // The cache holds tokens and every file's bytes: only its owner may enter.
  // A folder left open by an older version or by hand is closed again; one
  // that belongs to someone else is not ours to change.
  for (const std::string& dir : {CacheDir, BlobsDir(), SimulatedCloudDir()}) {
    // CacheDir comes first in the list, so the two subfolders are made inside an existing folder;
    // the first failure is returned and later folders are not attempted.
    if (auto s = base::MakeDirs(dir, 0700); !s) return s;
    struct stat st {};
    // lstat does not follow a symlink, so only a real directory owned by the effective user is
    // changed. The 07777 mask also counts setuid, setgid and sticky bits: a folder at 0777 or
    // 01700 is set back to 0700. A failed chmod is not reported.
    if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0700) {
      ::chmod(dir.c_str(), 0700);
    }
  }
  return {};
}

std::vector<std::string> DefaultWatchedFolders() {
  std::string home = base::HomeDir();
  // With no home folder there is nothing to watch, not even dumps.
  if (home.empty()) return {};
  // The home's Documents, Downloads and Desktop as user-dirs.dirs names them
  // (a German home's "Dokumente"); the English names when it is absent.
  const char* xdgConfig = std::getenv("XDG_CONFIG_HOME");
  auto named = base::ReadUserDirs(base::XdgBaseFolder(xdgConfig ? xdgConfig : "", ".config", home), home);
  std::vector<std::string> out;
  for (const char* name : {"DOCUMENTS", "DOWNLOAD", "DESKTOP"}) {
    std::string folder;
    // With no user-dirs data at all, each English default name is joined onto the home. When the
    // data exists but lacks a name, the folder stays empty and is skipped.
    if (!named) {
      folder = JoinPath(home, base::DefaultUserDirName(name));
    } else if (auto it = named->find(name); it != named->end()) {
      folder = it->second;
    }
    // Two names that point at the same folder are listed once.
    if (!folder.empty() && std::find(out.begin(), out.end(), folder) == out.end()) out.push_back(folder);
  }
  std::string dumps = JoinPath(home, "dumps");
  struct stat st;
  // stat follows symlinks, so a link to a directory counts; a plain file named dumps does not.
  if (::stat(dumps.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(dumps);
  return out;
}

std::vector<std::string> DefaultExcludePatterns() {
  std::vector<std::string> out = {
      "PhpstormProjects", "WebstormProjects", "IdeaProjects", "AndroidStudioProjects",
      "tizen-studio",     "Xcode",            ".vscode",      ".idea",
      "node_modules",     ".git",             "vendor",       "target",
      "dist",             "build",            ".venv",        "venv",
      "__pycache__",      ".gradle",          ".cargo",       ".npm",
      ".cache",           "Developer",        "Projects",     "Code",
      "Repos",            "Library",          "Applications", ".Trash"};
  // Xcode's project folder exists only on a Mac; elsewhere the name would
  // be a rule for nothing.
  if (base::OnLinux()) std::erase(out, std::string("Xcode"));
  return out;
}

Config DefaultConfig() {
  std::string home = base::HomeDir();
  // Without a home, every default path is relative to the working directory.
  if (home.empty()) home = ".";
  Config c;
  c.MountPath = JoinPath(home, "Halvora");
  c.CacheDir = JoinPath(home, ".halvora");
  c.ListenAddr = "127.0.0.1:8787";
  c.StaleDays = 30;
  c.CacheCapGB = 50;
  c.MinFreeDiskPercent = 15;
  c.DebounceSeconds = 30;
  c.EvictIntervalMins = 15;
  c.ChangesPollMins = 3;
  c.BlockSpotlight = true;
  c.BlockQuickLook = true;
  c.AutoMountOnStart = false;
  c.ProviderMode = "simulated";
  c.GDriveRootFolder = "Halvora";
  c.WatchedFolders = DefaultWatchedFolders();
  c.ExcludePatterns = DefaultExcludePatterns();
  c.MinOffloadSizeMB = 5;
  c.AutoOffloadMacFolders = true;
  return c;
}

namespace {
nlohmann::ordered_json List(const std::vector<std::string>& v) {
  // Empty becomes JSON null; FromJSON's list turns null back into an empty vector, so a round trip
  // keeps it empty.
  if (v.empty()) return nullptr;
  return v;
}
}  // namespace

nlohmann::ordered_json ToJSON(const Config& c) {
  nlohmann::ordered_json j;
  j["mount_path"] = c.MountPath;
  j["cache_dir"] = c.CacheDir;
  j["listen_addr"] = c.ListenAddr;
  j["stale_days"] = c.StaleDays;
  j["cache_cap_gb"] = c.CacheCapGB;
  j["min_free_disk_percent"] = c.MinFreeDiskPercent;
  j["debounce_seconds"] = c.DebounceSeconds;
  j["evict_interval_mins"] = c.EvictIntervalMins;
  j["changes_poll_mins"] = c.ChangesPollMins;
  j["block_spotlight"] = c.BlockSpotlight;
  j["block_quicklook"] = c.BlockQuickLook;
  j["auto_mount_on_start"] = c.AutoMountOnStart;
  j["provider_mode"] = c.ProviderMode;
  j["gdrive_root_folder"] = c.GDriveRootFolder;
  j["watched_folders"] = List(c.WatchedFolders);
  j["exclude_patterns"] = List(c.ExcludePatterns);
  j["min_offload_size_mb"] = c.MinOffloadSizeMB;
  j["auto_offload_mac_folders"] = c.AutoOffloadMacFolders;
  return j;
}

base::Status FromJSON(const nlohmann::json& j, Config* c) {
  // A non-object is rejected before any field of *c is touched.
  if (!j.is_object()) return base::Fail("config: not a JSON object", base::ErrorKind::kInvalid);
  try {
    auto str = [&](const char* k, std::string* out) {
      // str, num and flag leave the current value in place for null, while list clears its vector
      // on null.
      if (j.contains(k) && !j[k].is_null()) *out = j[k].get<std::string>();
    };
    auto num = [&](const char* k, int64_t* out) {
      if (j.contains(k) && !j[k].is_null()) *out = j[k].get<int64_t>();
    };
    auto flag = [&](const char* k, bool* out) {
      if (j.contains(k) && !j[k].is_null()) *out = j[k].get<bool>();
    };
    auto list = [&](const char* k, std::vector<std::string>* out) {
      if (j.contains(k)) {
        if (j[k].is_null()) {
          out->clear();
        } else {
          *out = j[k].get<std::vector<std::string>>();
        }
      }
    };
    str("mount_path", &c->MountPath);
    str("cache_dir", &c->CacheDir);
    str("listen_addr", &c->ListenAddr);
    num("stale_days", &c->StaleDays);
    num("cache_cap_gb", &c->CacheCapGB);
    num("min_free_disk_percent", &c->MinFreeDiskPercent);
    num("debounce_seconds", &c->DebounceSeconds);
    num("evict_interval_mins", &c->EvictIntervalMins);
    num("changes_poll_mins", &c->ChangesPollMins);
    flag("block_spotlight", &c->BlockSpotlight);
    flag("block_quicklook", &c->BlockQuickLook);
    flag("auto_mount_on_start", &c->AutoMountOnStart);
    str("provider_mode", &c->ProviderMode);
    str("gdrive_root_folder", &c->GDriveRootFolder);
    list("watched_folders", &c->WatchedFolders);
    list("exclude_patterns", &c->ExcludePatterns);
    num("min_offload_size_mb", &c->MinOffloadSizeMB);
    flag("auto_offload_mac_folders", &c->AutoOffloadMacFolders);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(std::string("config: ") + e.what(), base::ErrorKind::kInvalid);
  }
  return {};
}

}  // namespace halvora::config
