// The setup endpoints against the real daemon with its drive really mounted:
// the mount buttons and the auto-mount task agreeing on what the user wants
// (overlapping presses and a task ticking as fast as it can included), a
// mount path that moves only while the drive is down (checked in the
// kernel's mount table, not just in the answers), the activity list after a
// real upload, and what a stop, a kill and a restart keep and leave behind.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kTick = 200ms;
const std::map<std::string, std::string> kFastTicks = {{"HV_AUTOMOUNT_PERIOD_MS", "200"}};

class SetupDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  }

  // Waits for the auto-mount at start and checks the kernel agrees.
  void ExpectMountedAt(const std::string& path) {
    ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();
    EXPECT_EQ(d_.Mount()["mount_path"], path);
    EXPECT_EQ(MountCountAt(path), 1) << "the kernel's mount table disagrees";
  }

  RunningDaemon d_{"hv-setup-"};
};

TEST_F(SetupDaemon, UnmountIsRespectedByTheAutoMountTaskUntilMountIsPressed) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  // Right after start the auto-mount may still be under way: the button
  // waits for it instead of failing.
  Reply first = d_.Call("POST", "/api/mount");
  ASSERT_EQ(first.status, 200) << first.body << "\n" << d_.Log();
  EXPECT_EQ(first.json["mounted"], true) << first.body;
  ExpectMountedAt(d_.mount_);

  Reply down = d_.Call("POST", "/api/unmount");
  ASSERT_EQ(down.status, 200) << down.body;
  EXPECT_EQ(down.json["mounted"], false) << down.body;
  EXPECT_EQ(MountCountAt(d_.mount_), 0);

  // Several of the task's ticks: it must leave the drive down.
  std::this_thread::sleep_for(4 * kTick);
  EXPECT_FALSE(d_.Mounted());
  EXPECT_EQ(MountCountAt(d_.mount_), 0) << d_.Log();
  EXPECT_EQ(d_.Log().find("Re-mounted unified drive"), std::string::npos) << d_.Log();

  Reply up = d_.Call("POST", "/api/mount");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json["mounted"], true);
  ExpectMountedAt(d_.mount_);
  // And the drive is usable, not only listed.
  {
    std::ofstream f(d_.mount_ + "/probe.txt");
    f << "ok";
  }
  std::ifstream back(d_.mount_ + "/probe.txt");
  std::string text;
  back >> text;
  EXPECT_EQ(text, "ok");

  // A drive that disappears without the user asking is brought back by the
  // task, so the wish, not a stray unmount, decides.
  ASSERT_EQ(::umount2(d_.mount_.c_str(), MNT_DETACH), 0) << strerror(errno);
  EXPECT_TRUE(Eventually([&] { return MountCountAt(d_.mount_) == 1 && d_.Mounted(); }, 10s)) << d_.Log();
}

TEST_F(SetupDaemon, MountPathMovesOnlyWhileUnmountedAndTheMoveLasts) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  const std::string moved = d_.home_ + "/moved-drive";

  Reply busy = d_.Call("PUT", "/api/settings", json{{"mount_path", moved}, {"stale_days", 9}}.dump());
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(busy.json["error"], "unmount the drive before changing the mount path");
  json cfg = d_.Call("GET", "/api/settings").json;
  EXPECT_EQ(cfg["mount_path"], d_.mount_);
  EXPECT_NE(cfg["stale_days"], 9) << "a refused change changes nothing, not even the other fields";
  EXPECT_EQ(MountCountAt(d_.mount_), 1);
  EXPECT_EQ(MountCountAt(moved), 0);

  ASSERT_EQ(d_.Call("POST", "/api/unmount").status, 200);
  Reply ok = d_.Call("PUT", "/api/settings", json{{"mount_path", moved + "/"}}.dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json["mount_path"], moved) << "stored cleaned";
  EXPECT_EQ(d_.Mount()["mount_path"], moved) << "the manager follows the settings";

  // A restart without -mount takes the saved place, and the user's unmount
  // still holds: the drive stays down across the task's ticks.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  ASSERT_TRUE(d_.Start(kFastTicks, /*withMount=*/false));
  EXPECT_EQ(d_.Status()["config"]["mount_path"], moved);
  std::this_thread::sleep_for(4 * kTick);
  EXPECT_FALSE(d_.Mounted()) << d_.Log();
  EXPECT_EQ(MountCountAt(moved), 0);

  Reply up = d_.Call("POST", "/api/mount");
  ASSERT_EQ(up.status, 200) << up.body << "\n" << d_.Log();
  ExpectMountedAt(moved);
  EXPECT_EQ(MountCountAt(d_.mount_), 0) << "nothing lands at the old place";
}

// A mount path is checked when it is set, not at the next mount: each bad
// one is refused with the rule it breaks, and nothing of its request is
// taken, now or after a restart. Mounting is not needed to see it.
TEST(SetupSettings, BadMountPathsAreRefusedWithTheirRule) {
  RunningDaemon d("hv-setup-paths-");
  ASSERT_TRUE(d.Start());
  // The first mount runs on its own after the start: it has to be over (the
  // drive up, or its failure recorded where FUSE is missing) before the
  // unmount, or it would put the drive back up under the settings.
  ASSERT_TRUE(Eventually([&] {
    json m = d.Mount();
    return m.is_object() && (m.value("mounted", false) || m.contains("last_error"));
  })) << d.Mount().dump() << "\n" << d.Log();
  ASSERT_EQ(d.Call("POST", "/api/unmount").status, 200);
  const std::string fresh = d.root_ + "/fresh";
  Reply good = d.Call("PUT", "/api/settings", json{{"mount_path", fresh}}.dump());
  ASSERT_EQ(good.status, 200) << good.body;
  ASSERT_EQ(good.json["mount_path"], fresh);

  ASSERT_TRUE(base::WriteFileAtomic(d.root_ + "/a-file", "x", 0644));
  const std::string notExpanded = R"(mount_path must be an absolute path (a leading "~" is not expanded))";
  const struct {
    std::string path, rule;
  } cases[] = {
      {"~/Halvora", notExpanded},
      {"~", notExpanded},
      {"Halvora", "mount_path must be an absolute path"},
      {"", "mount_path must be an absolute path"},
      {d.cache_ + "/blobs", "mount_path must be outside the cache folder " + d.cache_},
      {d.cache_, "mount_path must be outside the cache folder " + d.cache_},
      {d.root_, "mount_path must be outside the cache folder " + d.cache_},
      {d.root_ + "/a-file", "mount_path must not be a file: " + d.root_ + "/a-file"},
      {d.root_ + "/no/such/drive", "mount_path's parent folder must exist: " + d.root_ + "/no/such"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = d.Call("PUT", "/api/settings", json{{"mount_path", c.path}, {"stale_days", 9}}.dump());
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.json.value("error", "").find(c.rule), std::string::npos) << r.body;
    json now = d.Call("GET", "/api/settings").json;
    EXPECT_EQ(now["mount_path"], fresh);
    EXPECT_NE(now["stale_days"], 9);
    EXPECT_EQ(d.Mount()["mount_path"], fresh) << "the mount manager was told";
  }

  ASSERT_EQ(d.Stop(), 0) << d.Log();
  ASSERT_TRUE(d.Start({}, /*withMount=*/false));
  EXPECT_EQ(d.Call("GET", "/api/settings").json["mount_path"], fresh) << "a refused path was saved";
}

TEST_F(SetupDaemon, ActivityListsFilesUploadedFromTheDrive) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ASSERT_TRUE(d_.KeepFilesLocal());
  ExpectMountedAt(d_.mount_);
  Reply empty = d_.Call("GET", "/api/activity");
  ASSERT_EQ(empty.status, 200);
  EXPECT_EQ(empty.json, json::array()) << empty.body;

  const std::pair<std::string, std::string> files[] = {{"first.txt", "one\n"}, {"second.txt", "second file\n"}};
  for (auto& [name, text] : files) {
    std::ofstream f(d_.mount_ + "/" + name);
    f << text;
    ASSERT_TRUE(f.good());
  }

  // Closing a written file wakes the upload at once.
  json list;
  auto uploaded = [&](const std::string& name) {
    for (const json& a : list)
      if (a["event_type"] == "upload" && a["path"] == "/" + name) return true;
    return false;
  };
  EXPECT_TRUE(Eventually([&] {
    list = d_.Call("GET", "/api/activity").json;
    return list.is_array() && uploaded("first.txt") && uploaded("second.txt");
  })) << list.dump()
      << "\n"
      << d_.Log();
  ASSERT_TRUE(list.is_array());
  int64_t lastID = INT64_MAX;
  for (const json& a : list) {
    EXPECT_LT(a["id"].get<int64_t>(), lastID) << "newest first: " << list.dump();
    lastID = a["id"].get<int64_t>();
    EXPECT_GT(a["created_at"].get<int64_t>(), 1'600'000'000) << "seconds since the epoch";
    for (auto& [name, text] : files) {
      if (a["path"] != "/" + name) continue;
      EXPECT_EQ(a["bytes"], text.size());
      EXPECT_EQ(a["message"], "Synced " + name + " to cloud (MD5 verified)");
    }
  }
  EXPECT_EQ(d_.Status()["stats"]["synced_files"], 2);
}

TEST_F(SetupDaemon, StopLeavesNoDriveBehindAndARestartKeepsTheSettings) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  Reply put = d_.Call("PUT", "/api/settings",
                      R"({"stale_days": 12, "exclude_patterns": ["*.tmp"], "block_spotlight": false,
                          "gdrive_root_folder": "Kept", "debounce_seconds": 4})");
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.json["debounce_seconds"], 4) << "taken while running";

  // Stop gives the daemon a minute, which only a hang outlasts.
  ASSERT_EQ(d_.Stop(), 0) << d_.Log();
  EXPECT_EQ(MountCountAt(d_.mount_), 0) << "the drive went with the daemon";
  EXPECT_NE(d_.Log().find("Halvora stopped cleanly."), std::string::npos) << d_.Log();
  EXPECT_EQ(d_.Log().find("Unmount warning"), std::string::npos) << d_.Log();

  ASSERT_TRUE(d_.Start(kFastTicks));
  json c = d_.Status()["config"];
  EXPECT_EQ(c["stale_days"], 12);
  EXPECT_EQ(c["exclude_patterns"], json({"*.tmp"}));
  EXPECT_EQ(c["block_spotlight"], false);
  EXPECT_EQ(c["gdrive_root_folder"], "Kept");
  EXPECT_EQ(c["debounce_seconds"], 30) << "the settle delay is never taken from saved settings";
  // The daemon never unmounted on the user's word, so it mounts again.
  ExpectMountedAt(d_.mount_);
}

// Presses that overlap, as a double click or two open dashboards make them:
// every press is answered as done, and the kernel holds one drive, not two
// stacked at the same place.
TEST_F(SetupDaemon, OverlappingPressesLeaveExactlyOneDriveOrNone) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    for (const char* path : {"/api/unmount", "/api/mount"}) {
      SCOPED_TRACE(path);
      std::vector<std::thread> presses;
      std::vector<Reply> replies(4);
      for (size_t i = 0; i < replies.size(); ++i)
        presses.emplace_back([&, i] { replies[i] = d_.Call("POST", path); });
      for (auto& t : presses) t.join();
      const bool up = std::string(path) == "/api/mount";
      for (const Reply& r : replies) {
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(r.json.value("mounted", !up), up) << r.body;
      }
      EXPECT_EQ(MountCountAt(d_.mount_), up ? 1 : 0);
      EXPECT_EQ(d_.Mounted(), up);
    }
  }
  EXPECT_EQ(MountProgramsUnder(d_.root_).size(), 1u) << "one mount program for one drive";
}

// The auto-mount task ticking as fast as it can: an unmount still sticks
// every time, because the wish is stored before the drive goes down.
TEST_F(SetupDaemon, UnmountSticksAgainstARapidAutoMountTask) {
  ASSERT_TRUE(d_.Start({{"HV_AUTOMOUNT_PERIOD_MS", "2"}}));
  ExpectMountedAt(d_.mount_);
  for (int cycle = 0; cycle < 4; ++cycle) {
    SCOPED_TRACE(cycle);
    Reply down = d_.Call("POST", "/api/unmount");
    ASSERT_EQ(down.status, 200) << down.body;
    std::this_thread::sleep_for(150ms);
    EXPECT_FALSE(d_.Mounted());
    EXPECT_EQ(MountCountAt(d_.mount_), 0);
    Reply up = d_.Call("POST", "/api/mount");
    ASSERT_EQ(up.status, 200) << up.body;
    EXPECT_EQ(MountCountAt(d_.mount_), 1);
  }
  EXPECT_EQ(d_.Log().find("Re-mounted unified drive"), std::string::npos) << d_.Log();
}

// A drive busy with an open file and a shell sitting in it must not hold
// the daemon's stop, nor survive it.
TEST_F(SetupDaemon, StopCutsABusyDrive) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  ASSERT_TRUE(base::MakeDirs(d_.mount_ + "/inside", 0755));
  int fd = ::open((d_.mount_ + "/inside/held-open.txt").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, "held", 4), 4);
  int dirfd = ::open((d_.mount_ + "/inside").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dirfd, 0) << strerror(errno);

  // Open files on the drive do not hold the stop: a held one would outlast
  // the minute Stop gives it.
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
  EXPECT_EQ(MountCountAt(d_.mount_), 0) << d_.Log();
  EXPECT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).empty(); }, 5s))
      << "the mount program ended with its drive";
  ::close(fd);
  ::close(dirfd);
}

// A daemon killed outright leaves its drive in the mount table with nobody
// serving it; the next daemon serves it again instead of stacking a second
// one or giving up, and its own stop takes it all away.
TEST_F(SetupDaemon, DriveLeftByAKilledDaemonIsReplacedAtTheNextStart) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  {
    std::ofstream f(d_.mount_ + "/survivor.txt");
    f << "kept";
  }
  d_.Kill();
  ASSERT_EQ(MountCountAt(d_.mount_), 1) << "the killed daemon could not take its drive down";
  auto stale = MountProgramsUnder(d_.root_);
  ASSERT_EQ(stale.size(), 1u);

  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  std::ifstream back(d_.mount_ + "/survivor.txt");
  std::string text;
  back >> text;
  EXPECT_EQ(text, "kept") << "the new drive serves the same files";
  // The old mount program may be taken over (it reconnects to the new
  // daemon) or replaced, but never kept beside a second one.
  EXPECT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).size() == 1; }, 8s));
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
  EXPECT_EQ(MountCountAt(d_.mount_), 0);
  EXPECT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).empty(); }, 5s));
}

// The drive vanishes while the user wants it and its folder cannot be used:
// the auto-mount task keeps trying at every tick without logging each try,
// and mounts again as soon as the folder is usable.
TEST_F(SetupDaemon, AutoMountRetriesQuietlyAndRecoversWhenTheFolderIsBack) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  ASSERT_EQ(d_.Call("POST", "/api/mount").status, 200);  // the user's wish, stored

  auto count = [](const std::string& log, const std::string& what) {
    int n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  // The task ticks fast enough to mount again between taking the drive away
  // and putting the file in its folder's place; when it does, take it away
  // again. The file is made only where nothing is, so it never lands in a
  // folder the task has just made.
  bool fileInPlace = false;
  for (int attempt = 0; attempt < 20 && !fileInPlace; ++attempt) {
    (void)::umount2(d_.mount_.c_str(), MNT_DETACH);
    // Either the drive's program ends, or one the task had just started
    // mounts (and is taken down at the next turn).
    ASSERT_TRUE(Eventually([&] {
      return MountProgramsUnder(d_.root_).empty() || MountCountAt(d_.mount_) > 0;
    }, 60s));
    if (!MountProgramsUnder(d_.root_).empty()) continue;
    if (::rmdir(d_.mount_.c_str()) != 0 && errno != ENOENT) continue;  // mounted again meanwhile
    int fd = ::open(d_.mount_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;  // the task made the folder again first
    ASSERT_EQ(::write(fd, "a file where the folder was", 27), 27);
    ::close(fd);
    fileInPlace = true;
  }
  ASSERT_TRUE(fileInPlace) << d_.Log();
  // A mount the task had already begun can still finish: wait for it to be
  // over and counted before looking for the failures that follow.
  ASSERT_TRUE(Eventually([&] { return !d_.Mount().value("mounting", true); }, 60s));
  const int remountsBefore = count(d_.Log(), "Re-mounted unified drive");

  // The first attempts may fail at different steps; after that the same
  // failure at every tick stays out of the log.
  ASSERT_TRUE(Eventually([&] { return count(d_.Log(), "Re-mount failed") >= 1; }, 60s)) << d_.Log();
  std::this_thread::sleep_for(4 * kTick);
  const int settled = count(d_.Log(), "Re-mount failed");
  std::this_thread::sleep_for(6 * kTick);
  EXPECT_FALSE(d_.Mounted());
  EXPECT_EQ(count(d_.Log(), "Re-mount failed"), settled) << d_.Log();
  json m;
  EXPECT_TRUE(Eventually([&] {
    m = d_.Mount();
    return !m.value("mounting", true) && !m.value("last_error", "").empty();
  }, 60s)) << "the failure is shown between tries: " << m.dump();

  ASSERT_EQ(::unlink(d_.mount_.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return d_.Mounted() && MountCountAt(d_.mount_) == 1; }, 60s)) << d_.Log();
  // The drive shows in the mount table a moment before the daemon, told by
  // its mount program, logs it.
  EXPECT_TRUE(Eventually([&] { return count(d_.Log(), "Re-mounted unified drive") > remountsBefore; }, 60s))
      << d_.Log();
  std::this_thread::sleep_for(2 * kTick);
  EXPECT_EQ(count(d_.Log(), "Re-mounted unified drive"), remountsBefore + 1) << d_.Log();
}

// A stop that arrives while the first mount is still being made must wait
// for it or cut it, never leave a drive or a mount program behind.
TEST_F(SetupDaemon, StopDuringTheFirstMountLeavesNothingBehind) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(d_.Start(kFastTicks));
    EXPECT_EQ(d_.Stop(), 0) << d_.Log();
    EXPECT_EQ(MountCountAt(d_.mount_), 0) << d_.Log();
    EXPECT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).empty(); }, 5s)) << d_.Log();
  }
}

// A mount path reached through a symbolic link: the kernel's table names
// the real folder, and the daemon must still know its drive there, or the
// auto-mount task would stack a new drive on it at every tick.
TEST_F(SetupDaemon, MountPathThroughASymbolicLinkIsOneDrive) {
  ASSERT_TRUE(base::MakeDirs(d_.root_ + "/real", 0755));
  ASSERT_EQ(::symlink((d_.root_ + "/real").c_str(), (d_.root_ + "/link").c_str()), 0);
  ASSERT_TRUE(d_.Start(kFastTicks));
  ExpectMountedAt(d_.mount_);
  ASSERT_EQ(d_.Call("POST", "/api/unmount").status, 200);
  Reply put = d_.Call("PUT", "/api/settings", json({{"mount_path", d_.root_ + "/link/drive"}}).dump());
  ASSERT_EQ(put.status, 200) << put.body;
  Reply up = d_.Call("POST", "/api/mount");
  ASSERT_EQ(up.status, 200) << up.body << "\n" << d_.Log();
  EXPECT_EQ(up.json["mounted"], true);

  std::this_thread::sleep_for(5 * kTick);
  EXPECT_TRUE(d_.Mounted()) << d_.Mount().dump();
  EXPECT_EQ(MountCountAt(d_.root_ + "/real/drive"), 1) << d_.Log();
  EXPECT_EQ(MountProgramsUnder(d_.root_).size(), 1u);
  {
    std::ofstream f(d_.root_ + "/link/drive/through-link.txt");
    f << "x";
    ASSERT_TRUE(f.good());
  }
  ASSERT_EQ(d_.Call("POST", "/api/unmount").status, 200);
  EXPECT_EQ(MountCountAt(d_.root_ + "/real/drive"), 0) << d_.Log();
  EXPECT_FALSE(d_.Mounted());
}

// A killed daemon's drive is left with a mount program that keeps dialling
// the drive's network port while it waits for its daemon to come back. When
// another daemon (another user's, or a second cache) takes that port first,
// the left-over drive must not show or accept that daemon's files: a look
// at the dead daemon's mount point waits, or fails, but never finds them.
TEST_F(SetupDaemon, LeftOverDriveNeverServesAnotherDaemonsFiles) {
  const std::map<std::string, std::string> env = kFastTicks;
  ASSERT_TRUE(d_.Start(env));
  ExpectMountedAt(d_.mount_);
  d_.Kill();

  RunningDaemon other("hv-setup-other-");
  ASSERT_TRUE(other.Start(env));
  ASSERT_TRUE(Eventually([&] { return other.Mounted(); })) << other.Log();
  {
    std::ofstream f(other.mount_ + "/not-yours.txt");
    f << "private";
  }
  std::this_thread::sleep_for(1500ms);  // time for the left-over program to dial again
  // In a child of its own: the look may wait for the dead daemon.
  const std::string path = d_.mount_ + "/not-yours.txt";
  pid_t child = ::fork();
  if (child == 0) {
    struct stat st {};
    ::_exit(::stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  pid_t ended = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(50ms);
  if (ended == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  EXPECT_FALSE(ended == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "another daemon's file is visible through the dead daemon's drive";
  EXPECT_EQ(other.Stop(), 0) << other.Log();
}

}  // namespace
}  // namespace halvora::testing
