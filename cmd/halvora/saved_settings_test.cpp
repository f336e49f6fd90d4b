/*
 * Tests for how a saved dashboard record is laid over the flag-built config and how the startup
 * provider mode is picked. The first test runs a table of saved JSON records against one
 * flag-shaped config. Each case parses its record through `Saved`, applies it to a fresh copy with
 * or without the mount flag, and checks only the fields it is about. The second test runs a table
 * of mode, sign-in and chosen triples against `StartupProviderMode`.
 */
#include <gtest/gtest.h>

#include "cmd/halvora/saved_settings.h"

namespace halvora::cmd {
namespace {

// Parses the JSON into a default-constructed `Config`. A parse failure is reported through
// `EXPECT_TRUE` but does not stop the test, so the case still runs on whatever `c` holds.
config::Config Saved(const char* json) {
  config::Config c;
  EXPECT_TRUE(config::FromJSON(nlohmann::json::parse(json), &c));
  return c;
}

TEST(SavedSettings, FieldRules) {
  // Only these four fields are set as if given on the command line; every other field keeps its
  // `DefaultConfig` value. The flag values differ from the saved ones, so each check shows which
  // source won.
  config::Config flags = config::DefaultConfig();
  flags.MountPath = "/flag/mnt";
  flags.StaleDays = 7;
  flags.CacheDir = "/flag/cache";
  flags.ListenAddr = "127.0.0.1:9";

  struct Case {
    const char* name;
    const char* saved;
    bool mountGiven;
    std::function<void(const config::Config&)> check;
  };
  const Case cases[] = {
      {"saved number beats the flag", R"({"stale_days":30})", false,
       [](auto& c) { EXPECT_EQ(c.StaleDays, 30); }},
      {"saved zero keeps the flag", R"({"stale_days":0,"cache_cap_gb":-1})", false,
       [](auto& c) {
         // Neither 0 nor -1 is above 0, so the flag's 7 and the default cap of 50 both stay.
         EXPECT_EQ(c.StaleDays, 7);
         EXPECT_EQ(c.CacheCapGB, 50);
       }},
      {"saved mount path without the flag", R"({"mount_path":"/saved"})", false,
       [](auto& c) { EXPECT_EQ(c.MountPath, "/saved"); }},
      {"the mount flag wins", R"({"mount_path":"/saved"})", true,
       [](auto& c) { EXPECT_EQ(c.MountPath, "/flag/mnt"); }},
      {"never the cache, listen address, debounce or intervals",
       R"({"cache_dir":"/x","listen_addr":"0.0.0.0:1","debounce_seconds":1,"evict_interval_mins":1,"changes_poll_mins":1})",
       false,
       [](auto& c) {
         EXPECT_EQ(c.CacheDir, "/flag/cache");
         EXPECT_EQ(c.ListenAddr, "127.0.0.1:9");
         // The saved 1s are dropped; 30, 15 and 3 are untouched `DefaultConfig` values, since
         // `flags` overrides none of these fields.
         EXPECT_EQ(c.DebounceSeconds, 30);
         EXPECT_EQ(c.EvictIntervalMins, 15);
         EXPECT_EQ(c.ChangesPollMins, 3);
       }},
      {"empty texts and lists keep the defaults", R"({"provider_mode":"","watched_folders":null,"exclude_patterns":[]})",
       false,
       [](auto& c) {
         // An empty `provider_mode`, a null list and an empty list each leave the default in
         // place.
         EXPECT_EQ(c.ProviderMode, "simulated");
         EXPECT_EQ(c.ExcludePatterns, config::DefaultExcludePatterns());
       }},
      {"lists and texts taken", R"({"provider_mode":"gdrive","exclude_patterns":["a"],"gdrive_root_folder":"R"})",
       false,
       [](auto& c) {
         EXPECT_EQ(c.ProviderMode, "gdrive");
         EXPECT_EQ(c.ExcludePatterns, std::vector<std::string>{"a"});
         EXPECT_EQ(c.GDriveRootFolder, "R");
       }},
      {"switches missing count as false", R"({"block_spotlight":true})", false,
       [](auto& c) {
         EXPECT_TRUE(c.BlockSpotlight);
         EXPECT_FALSE(c.BlockQuickLook);
         EXPECT_FALSE(c.AutoOffloadMacFolders);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh copy per case, so no case sees another case's changes.
    config::Config c = flags;
    ApplySavedSettings(c, Saved(tc.saved), tc.mountGiven);
    tc.check(c);
  }

  // A saved false never turns auto-mount off; a saved true turns it on.
  config::Config on = flags;
  on.AutoMountOnStart = true;
  // The saved false is ignored, so the true set just above survives.
  ApplySavedSettings(on, Saved(R"({"auto_mount_on_start":false})"), false);
  EXPECT_TRUE(on.AutoMountOnStart);
  config::Config off = flags;
  ApplySavedSettings(off, Saved(R"({"auto_mount_on_start":true})"), false);
  EXPECT_TRUE(off.AutoMountOnStart);
}

// A sign-in found at start moves only a sandbox nobody picked to Google.
TEST(SavedSettings, StartupProviderModeKeepsAPickedSandbox) {
  struct Case {
    const char* mode;
    bool signedIn;
    const char* chosen;
    const char* want;
  };
  // An empty `chosen` means nobody used the provider switch. Only that row's simulated mode,
  // together with a sign-in, turns into gdrive. A chosen "gdrive" also yields gdrive, while a
  // chosen "simulated" keeps the sandbox.
  const Case cases[] = {
      {"simulated", true, "", "gdrive"},           // the default, never picked
      {"simulated", true, "gdrive", "gdrive"},     // picked Google once, sandbox since by disconnect
      {"simulated", true, "simulated", "simulated"},
      {"simulated", false, "", "simulated"},
      {"gdrive", true, "simulated", "gdrive"},     // Google signed in again after the pick
      {"gdrive", false, "", "gdrive"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StartupProviderMode(c.mode, c.signedIn, c.chosen), c.want)
        << c.mode << " signed in " << c.signedIn << " chosen '" << c.chosen << "'";
  }
}

}  // namespace
}  // namespace halvora::cmd
