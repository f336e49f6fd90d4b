// The daemon's settings record, its defaults and the paths derived from the
// cache directory.
//
// Many tasks read the settings while the dashboard may change them, so the
// live configuration is an immutable snapshot: readers take a
// std::shared_ptr<const Config> and keep it for as long as one piece of work
// runs; a writer copies the current snapshot, changes the copy and publishes
// it. Nobody ever sees a change half made.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace halvora::config {

struct Config {
  std::string MountPath;
  std::string CacheDir;
  std::string ListenAddr;
  int64_t StaleDays = 0;
  int64_t CacheCapGB = 0;
  int64_t MinFreeDiskPercent = 0;
  int64_t DebounceSeconds = 0;
  int64_t EvictIntervalMins = 0;
  int64_t ChangesPollMins = 0;
  bool BlockSpotlight = false;
  bool BlockQuickLook = false;
  bool AutoMountOnStart = false;
  std::string ProviderMode;
  std::string GDriveRootFolder;
  std::vector<std::string> WatchedFolders;  // empty serialises as null
  std::vector<std::string> ExcludePatterns;
  int64_t MinOffloadSizeMB = 0;
  bool AutoOffloadMacFolders = false;

  std::string DBPath() const;
  std::string BlobsDir() const;
  std::string CredentialsPath() const;
  std::string TokenPath() const;
  std::string SimulatedCloudDir() const;

  // Creates the cache directory, "blobs" and "simulated-cloud" (with parents).
  // The cache directory itself is private to the user (0700).
  base::Status EnsureDirs() const;

  bool operator==(const Config&) const = default;
};

// The kv key that holds the cloud the user picked with the provider switch
// ("gdrive" or "simulated"); missing while nobody has picked one.
inline constexpr const char* kProviderChosenKey = "provider_chosen";

// The 18 keys in declaration order; every field is always written.
nlohmann::ordered_json ToJSON(const Config& c);
// Fills the fields whose keys are present (wrong types are an error).
base::Status FromJSON(const nlohmann::json& j, Config* c);

std::vector<std::string> DefaultWatchedFolders();
std::vector<std::string> DefaultExcludePatterns();
Config DefaultConfig();

// The process's live configuration.
class Live {
 public:
  explicit Live(Config initial) : cur_(std::make_shared<const Config>(std::move(initial))) {}
  std::shared_ptr<const Config> Get() const { return cur_.load(); }
  void Set(Config c) { cur_.store(std::make_shared<const Config>(std::move(c))); }
  // Copies, changes and publishes under one writer lock so two writers never
  // lose each other's changes.
  void Update(const std::function<void(Config&)>& change) {
    std::lock_guard lock(write_mu_);
    Config c = *cur_.load();
    change(c);
    cur_.store(std::make_shared<const Config>(std::move(c)));
  }

 private:
  std::atomic<std::shared_ptr<const Config>> cur_;
  std::mutex write_mu_;
};

}  // namespace halvora::config
