/*
 * Tests the default settings, their JSON form and round trip, how the watched folders are found,
 * the private cache folders, and that Live readers never see a half-made change. HomeEnv points
 * HOME at a fresh temporary folder and unsets XDG_CONFIG_HOME for each test, then restores both.
 * As swaps base::platformKind so a test can ask for Linux or Mac defaults on any machine.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/platform_kind.h"
#include "config/config.h"

namespace halvora::config {
namespace {

class HomeEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::getenv("HOME") ? std::getenv("HOME") : "";
    home_ = *base::MakeTempDir("hv-home-");
    setenv("HOME", home_.c_str(), 1);
    // The home's own ~/.config, whatever the runner's environment says.
    if (const char* x = std::getenv("XDG_CONFIG_HOME")) oldXdg_ = x;
    // Unset, XDG_CONFIG_HOME falls back to the temporary home's .config, which starts out without
    // a user-dirs file.
    unsetenv("XDG_CONFIG_HOME");
  }
  void TearDown() override {
    setenv("HOME", old_.c_str(), 1);
    if (oldXdg_) setenv("XDG_CONFIG_HOME", oldXdg_->c_str(), 1);
    (void)base::RemoveAll(home_);
  }
  std::string old_, home_;
  std::optional<std::string> oldXdg_;
};

// Runs the body with platformKind saying kind.
template <typename F>
void As(base::PlatformKind kind, F body) {
  auto saved = base::platformKind;
  base::platformKind = [kind] { return kind; };
  body();
  base::platformKind = saved;
}

TEST_F(HomeEnv, OnLinuxTheDefaultRulesNameNoMacOnlyFolder) {
  As(base::PlatformKind::kLinux, [] {
    const std::vector<std::string> p = DefaultConfig().ExcludePatterns;
    EXPECT_EQ(std::count(p.begin(), p.end(), "Xcode"), 0);
    // The 28 default names minus Xcode leave 27.
    EXPECT_EQ(p.size(), 27u);
    EXPECT_EQ(std::count(p.begin(), p.end(), "node_modules"), 1);
  });
}

TEST_F(HomeEnv, DefaultsAndTheirJSON) {
  Config c;
  // On Mac, Xcode stays, so all 28 names remain; counting row by row, .git is at index 9.
  As(base::PlatformKind::kMac, [&] { c = DefaultConfig(); });
  EXPECT_EQ(c.MountPath, home_ + "/Halvora");
  EXPECT_EQ(c.CacheDir, home_ + "/.halvora");
  EXPECT_EQ(c.DBPath(), home_ + "/.halvora/metadata.db");
  EXPECT_EQ(c.SimulatedCloudDir(), home_ + "/.halvora/simulated-cloud");
  ASSERT_EQ(c.ExcludePatterns.size(), 28u);
  EXPECT_EQ(c.ExcludePatterns.front(), "PhpstormProjects");
  EXPECT_EQ(c.ExcludePatterns[9], ".git");
  EXPECT_EQ(c.ExcludePatterns.back(), ".Trash");
  // The fresh home has no user-dirs file and no dumps folder, so the three English defaults are
  // used.
  EXPECT_EQ(c.WatchedFolders.size(), 3u);

  auto j = ToJSON(c);
  const char* keys[] = {"mount_path",        "cache_dir",          "listen_addr",        "stale_days",
                        "cache_cap_gb",      "min_free_disk_percent", "debounce_seconds", "evict_interval_mins",
                        "changes_poll_mins", "block_spotlight",    "block_quicklook",    "auto_mount_on_start",
                        "provider_mode",     "gdrive_root_folder", "watched_folders",    "exclude_patterns",
                        "min_offload_size_mb", "auto_offload_mac_folders"};
  ASSERT_EQ(j.size(), 18u);
  size_t i = 0;
  for (auto it = j.begin(); it != j.end(); ++it, ++i) EXPECT_EQ(it.key(), keys[i]);
  EXPECT_EQ(j["auto_mount_on_start"], false);
  EXPECT_EQ(j["block_spotlight"], true);
  EXPECT_EQ(j["block_quicklook"], true);
  EXPECT_EQ(j["auto_offload_mac_folders"], true);
  EXPECT_EQ(j["provider_mode"], "simulated");
  EXPECT_EQ(j["stale_days"], 30);

  Config back;
  // All 18 keys are present, so every field of the default-constructed back is set and it must
  // equal c.
  ASSERT_TRUE(FromJSON(nlohmann::json::parse(j.dump()), &back));
  EXPECT_EQ(back, c);
}

TEST_F(HomeEnv, DumpsCountsOnlyAsAFolder) {
  std::ofstream(home_ + "/dumps") << "x";
  // A plain file named dumps does not count, so the list stays at three.
  EXPECT_EQ(DefaultWatchedFolders().size(), 3u);
  std::remove((home_ + "/dumps").c_str());
  ASSERT_TRUE(base::MakeDirs(home_ + "/dumps", 0755));
  auto w = DefaultWatchedFolders();
  ASSERT_EQ(w.size(), 4u);
  // dumps is appended after the user folders.
  EXPECT_EQ(w[3], home_ + "/dumps");
  // Each configuration owns its list.
  Config a = DefaultConfig(), b = DefaultConfig();
  a.ExcludePatterns.push_back("x");
  EXPECT_EQ(b.ExcludePatterns, DefaultExcludePatterns());
}

TEST_F(HomeEnv, WatchedFoldersAreTheUserDirsOfTheHome) {
  ASSERT_TRUE(base::MakeDirs(home_ + "/.config", 0755));
  ASSERT_TRUE(base::MakeDirs(home_ + "/conf", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(home_ + "/.config/user-dirs.dirs",
                                    "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                    "XDG_DOCUMENTS_DIR=\"$HOME/Dateien/Dokumente\"\n"
                                    "XDG_DOWNLOAD_DIR=\"/etc\"\n",
                                    0644));
  // The result follows the DOCUMENTS, DOWNLOAD, DESKTOP loop order, not the file's line order, and
  // DOWNLOAD is dropped because it points at /etc.
  EXPECT_EQ(DefaultWatchedFolders(), (std::vector<std::string>{home_ + "/Dateien/Dokumente", home_ + "/Schreibtisch"}))
      << "a folder outside the home is never watched";
  const std::string elsewhere = home_ + "/conf";
  ASSERT_TRUE(base::WriteFileAtomic(elsewhere + "/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", 0644));
  setenv("XDG_CONFIG_HOME", elsewhere.c_str(), 1);
  // The file under XDG_CONFIG_HOME names only DOWNLOAD; because user-dirs data exists, the missing
  // names get no English fallback.
  EXPECT_EQ(DefaultWatchedFolders(), std::vector<std::string>{home_ + "/Downloads"});
  unsetenv("XDG_CONFIG_HOME");
}

TEST_F(HomeEnv, EnsureDirsMakesPrivateCache) {
  Config c = DefaultConfig();
  // Spaces and the characters ?#% check that the path is used as plain text.
  c.CacheDir = home_ + "/a b/c?#%";
  ASSERT_TRUE(c.EnsureDirs());
  ASSERT_TRUE(c.EnsureDirs()) << "existing folders are no error";
  struct stat st;
  ASSERT_EQ(::stat(c.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::stat(c.BlobsDir().c_str(), &st), 0);
  EXPECT_EQ(::stat(c.SimulatedCloudDir().c_str(), &st), 0);

  std::ofstream(home_ + "/file") << "x";
  c.CacheDir = home_ + "/file/sub";
  // A path below a regular file cannot be created, so EnsureDirs fails.
  EXPECT_FALSE(c.EnsureDirs());
}

TEST_F(HomeEnv, EnsureDirsClosesALooseCacheOfOurOwn) {
  Config c = DefaultConfig();
  c.CacheDir = home_ + "/loose";
  ASSERT_TRUE(c.EnsureDirs());
  // All three folders are loosened to 0777 so the second call must tighten each of them.
  for (const std::string& dir : {c.CacheDir, c.BlobsDir(), c.SimulatedCloudDir()}) ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(c.EnsureDirs());
  for (const std::string& dir : {c.CacheDir, c.BlobsDir(), c.SimulatedCloudDir()}) {
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

TEST(LiveTest, ReadersSeeWholeSnapshots) {
  Config base = DefaultConfig();
  base.StaleDays = 1;
  base.CacheCapGB = 1;
  Live live(base);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      auto s = live.Get();
      // Each Update sets both fields to the same number, so unequal values would show a reader
      // holding a half-made snapshot.
      if (s->StaleDays != s->CacheCapGB) ++torn;
    }
  });
  for (int i = 2; i < 2000; ++i) live.Update([&](Config& c) { c.StaleDays = c.CacheCapGB = i; });
  stop = true;
  reader.join();
  EXPECT_EQ(torn, 0);
  // The loop's last value is 1999, because it stops before i reaches 2000.
  EXPECT_EQ(live.Get()->StaleDays, 1999);
}

}  // namespace
}  // namespace halvora::config
