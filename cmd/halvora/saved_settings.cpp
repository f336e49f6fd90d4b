/*
 * Lays the settings saved in the store over the flag-and-default config, and picks the provider
 * mode to start with.
 */
#include "cmd/halvora/saved_settings.h"

namespace halvora::cmd {

void ApplySavedSettings(config::Config& cfg, const config::Config& saved, bool mountFlagGiven) {
  // Numbers overwrite only when positive, so a saved 0 for StaleDays keeps "-stale-days 30" at 30.
  auto positive = [](int64_t v, int64_t& into) {
    if (v > 0) into = v;
  };
  positive(saved.StaleDays, cfg.StaleDays);
  positive(saved.CacheCapGB, cfg.CacheCapGB);
  positive(saved.MinFreeDiskPercent, cfg.MinFreeDiskPercent);
  positive(saved.MinOffloadSizeMB, cfg.MinOffloadSizeMB);
  if (!saved.ProviderMode.empty()) cfg.ProviderMode = saved.ProviderMode;
  if (!saved.GDriveRootFolder.empty()) cfg.GDriveRootFolder = saved.GDriveRootFolder;
  if (!saved.WatchedFolders.empty()) cfg.WatchedFolders = saved.WatchedFolders;
  if (!saved.ExcludePatterns.empty()) cfg.ExcludePatterns = saved.ExcludePatterns;
  // A typed -mount beats the saved mount point, and the saved value can switch AutoMountOnStart on
  // but never off.
  if (!saved.MountPath.empty() && !mountFlagGiven) cfg.MountPath = saved.MountPath;
  if (saved.AutoMountOnStart) cfg.AutoMountOnStart = true;
  // These three are copied unconditionally, a saved false included.
  cfg.BlockSpotlight = saved.BlockSpotlight;
  cfg.BlockQuickLook = saved.BlockQuickLook;
  cfg.AutoOffloadMacFolders = saved.AutoOffloadMacFolders;
}

std::string StartupProviderMode(const std::string& mode, bool signedIn, const std::string& chosen) {
  // A signed-in user still in simulated mode starts on gdrive unless chosen is "simulated".
  if (signedIn && mode == "simulated" && chosen != "simulated") return "gdrive";
  return mode;
}

}  // namespace halvora::cmd
