// The autopilot on a fake home with a fake clock: fake `mdfind` and
// `defaults` programs through the tool table, Downloads built by the test,
// a disk reading the test sets, and fake mount manager, cloud and tiering
// engine.
#include "server/autopilot/autopilot.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <set>

#include "base/platform_kind.h"
#include "devclean/home.h"
#include "devclean/installer_kinds.h"
#include "gdrive/same_disk.h"

#include "server/testing/event_log.h"
#include "server/testing/handler_fixture.h"
#include "walk/testing/child.h"
#include "walk/testing/tree.h"
#include "server/testing/time.h"

namespace halvora::server {
namespace {

using testing::kDay;
constexpr int64_t kGiB = 1LL << 30;
constexpr int64_t MB = 1'000'000;

// Sets a file's access and modification times (without following links).
void Age(const std::string& path, int64_t t) {
  struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A file of `size` logical bytes that takes no room.
std::string Sparse(const std::string& path, int64_t size) {
  walk::testing::File(path, "");
  EXPECT_EQ(::truncate(path.c_str(), size), 0) << path;
  return path;
}


class Autopilot : public testing::HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    now_ = static_cast<int64_t>(::time(nullptr));
    opts_.unixNow = [this] { return now_.load(); };
    dl_ = home_ + "/Downloads";
    walk::testing::Dir(dl_);
    walk::testing::Dir(home_ + "/Desktop");
    tools_ = dir_ + "/tools";
    walk::testing::Dir(tools_);
    // No screenshots unless a test says otherwise.
    SetScript("mdfind", "exit 0\n");
    SetScript("defaults", "exit 1\n");
    // Nothing in the watched folders but what a test puts there.
    cfg_.WatchedFolders = {dl_};
  }
  void TearDown() override {
    HandlerTest::TearDown();
    cmdrun::ResetToolPaths();
  }
  Server::Deps MakeDeps() override {
    Server::Deps d = HandlerTest::MakeDeps();
    bus_ = d.bus;
    d.gdriveClient = gdrive_;
    d.status.movesFreeNothing = [this] {
      std::lock_guard lock(mu_);
      return freesNothing_;
    };
    d.cacheDiskUsage = [this] {
      std::function<void()> hook;
      macos::DiskUsageInfo disk;
      {
        std::lock_guard lock(mu_);
        hook = std::exchange(beforeRemoval_, nullptr);
        disk = disk_;
      }
      if (hook) hook();
      return disk;
    };
    return d;
  }
  void SetScript(const std::string& tool, const std::string& body) {
    std::string path = walk::testing::File(tools_ + "/" + tool, "#!/bin/sh\n" + body, 0755);
    cmdrun::SetToolPath("/usr/bin/" + tool, path);
  }
  nlohmann::json Get() {
    Answer a = Call("GET", "/api/autopilot");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  }
  nlohmann::json Post(const nlohmann::json& body) {
    Answer a = Call("POST", "/api/autopilot", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  }
  nlohmann::json Run() {
    Answer a = Call("POST", "/api/autopilot/run");
    EXPECT_EQ(a.status, 200) << a.body;
    return a.json;
  }
  // The snapshot loop reads the disk once at the start; a hook armed after
  // that is left for the run.
  void WaitForFirstSnapshot() {
    for (int i = 0; i < 3000; ++i) {
      auto s = store_->DiskSnapshots(1);
      if (s && !s->empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no snapshot";
  }
  static nlohmann::json Rule(bool on, int days) { return {{"enabled", on}, {"days", days}}; }

  std::atomic<int64_t> now_{0};
  std::string dl_, tools_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<testing::FakeProvider> gdrive_ = std::make_shared<testing::FakeProvider>("gdrive");
  std::mutex mu_;
  macos::DiskUsageInfo disk_{.TotalBytes = 500 * kGiB, .FreeBytes = 250 * kGiB};
  // Runs once at the next disk reading: a run reads the disk after planning
  // the installers and before removing them.
  std::function<void()> beforeRemoval_;
  // Why a move would free nothing ("" when it frees space).
  std::string freesNothing_;
};

TEST_F(Autopilot, SettingsLoadAndSave) {
  Start();
  nlohmann::json j = Get();
  EXPECT_EQ(j["settings"], nlohmann::json::parse(R"({"screenshots":{"enabled":false,"days":30},
    "downloads":{"enabled":false,"days":60},"installers":{"enabled":false,"days":7},
    "low_space":{"enabled":false,"days":90},"last_run":0,"last_moved":0,"last_deleted":0})"));
  EXPECT_EQ(j["next_run"], 86400);
  EXPECT_EQ(j["cloud_ready"], false);
  for (const char* k : {"screenshots", "downloads", "installers", "low_space"}) {
    EXPECT_EQ(j["preview"][k], nlohmann::json::parse(R"({"count":0,"bytes":0})")) << k;
  }

  // Days of 0 or below load as 1; a record missing fields keeps the defaults.
  ASSERT_TRUE(store_->SetKV("autopilot", R"({"downloads":{"enabled":true,"days":0},"installers":{"days":-5},
    "last_run":1000,"last_note":"x"})"));
  j = Get();
  EXPECT_EQ(j["settings"]["downloads"], Rule(true, 1));
  EXPECT_EQ(j["settings"]["installers"], Rule(false, 1));
  EXPECT_EQ(j["settings"]["screenshots"], Rule(false, 30));
  EXPECT_EQ(j["next_run"], 1000 + 86400);

  // A POST carrying only one rule turns the others off and keeps the run's
  // record.
  j = Post({{"screenshots", Rule(true, 14)}});
  EXPECT_EQ(j["settings"]["screenshots"], Rule(true, 14));
  for (const char* k : {"downloads", "installers", "low_space"}) EXPECT_EQ(j["settings"][k], Rule(false, 1)) << k;
  EXPECT_EQ(j["settings"]["last_run"], 1000);
  EXPECT_EQ(j["settings"]["last_note"], "x");

  for (const char* bad : {"{", "[1]", R"({"downloads":{"enabled":"yes"}})", R"({"downloads":{"days":"3"}})"}) {
    Answer a = Call("POST", "/api/autopilot", bad);
    EXPECT_EQ(a.status, 400) << bad;
    EXPECT_EQ(a.json["error"], "bad settings") << bad;
  }
  EXPECT_EQ(Get()["settings"]["screenshots"], Rule(true, 14));
  EXPECT_EQ(Call("GET", "/api/autopilot/run").status, 405);
}

TEST_F(Autopilot, DownloadsAndInstallersFound) {
  const int64_t old = now_ - 365 * kDay;
  struct F {
    const char* rel;
    int64_t size;
    int64_t time;
  } files[] = {
      {"small.bin", 900 * 1000, old},           // under 1 MiB
      {"big.bin", 2 * MB, old},                 // a download
      {"fresh.bin", 2 * MB, now_ - kDay},       // touched yesterday
      {"Old.DMG", 2 * MB, old},                 // an installer
      {"new.pkg", 2 * MB, now_ - kDay},         // too new to delete
      {"a/b/c/three-deep.bin", 2 * MB, old},    // three folder levels: searched
      {"a/b/c/d/four-deep.iso", 2 * MB, old},   // four: never
      {"Tool.app/inside.dmg", 2 * MB, old},     // inside an app
      {".hidden/inside.dmg", 2 * MB, old},      // inside a hidden folder
      {".dot.bin", 2 * MB, old},                // hidden file
      {"partial.bin.part", 2 * MB, old},        // still downloading
      {"video.crdownload", 2 * MB, old},
  };
  for (const F& f : files) {
    std::string p = dl_ + "/" + f.rel;
    walk::testing::Dir(p.substr(0, p.rfind('/')));
    Sparse(p, f.size);
    Age(p, f.time);
  }
  // A link to an old installer elsewhere is not one, and its target's size
  // is never counted.
  Sparse(dir_ + "/elsewhere.dmg", 5 * MB);
  Age(dir_ + "/elsewhere.dmg", old);
  walk::testing::Link(dl_ + "/link.dmg", dir_ + "/elsewhere.dmg");

  std::vector<std::string> installers;
  for (const auto& i : apDownloads(home_, {}, now_, [&](const std::string& name, const struct stat& st) {
         return devclean::IsInstallerName(name) && st.st_mtim.tv_sec < daysBefore(now_, 7);
       }))
    installers.push_back(i.c.RelPath);
  std::sort(installers.begin(), installers.end());
  EXPECT_EQ(installers, (std::vector<std::string>{"Old.DMG"}));

  Start();
  // While the installer rule is on, an installer is never a download too.
  nlohmann::json j = Post({{"installers", Rule(true, 7)}, {"downloads", Rule(false, 60)}});
  EXPECT_EQ(j["preview"]["installers"], nlohmann::json::parse(R"({"count":1,"bytes":2000000})"));
  EXPECT_EQ(j["preview"]["downloads"], nlohmann::json::parse(R"({"count":2,"bytes":4000000})"));
  j = Post({{"installers", Rule(false, 7)}, {"downloads", Rule(true, 60)}});
  EXPECT_EQ(j["preview"]["downloads"], nlohmann::json::parse(R"({"count":3,"bytes":6000000})"));
}

// A drive mounted under Downloads, or the cache kept there, is not searched:
// its installers are not the user's downloads.
TEST_F(Autopilot, DownloadsWalkStaysOutOfTheDriveAndTheCache) {
  const int64_t old = now_ - 365 * kDay;
  for (const char* rel : {"mine.dmg", "Halvora/in-drive.dmg", "hv-cache/cached.dmg"}) {
    Sparse(dl_ + "/" + rel, 2 * MB);
    Age(dl_ + "/" + rel, old);
  }
  cfg_.MountPath = dl_ + "/Halvora";
  cfg_.CacheDir = dl_ + "/hv-cache";
  Start();
  nlohmann::json j = Post({{"installers", Rule(true, 7)}});
  EXPECT_EQ(j["preview"]["installers"], nlohmann::json::parse(R"({"count":1,"bytes":2000000})"));
}

// Another file system mounted under Downloads (a disk image, a drive) is
// left out; the mount lives in the child's own namespace.
TEST_F(Autopilot, DownloadsWalkStaysOnTheHomesFileSystem) {
  const int64_t old = now_ - 365 * kDay;
  walk::testing::File(dl_ + "/mine.dmg");
  Age(dl_ + "/mine.dmg", old);
  walk::testing::Dir(dl_ + "/usb");
  std::string got = walk::testing::RunInChild([&]() -> std::string {
    if (auto e = walk::testing::EnterMountNamespace(); !e.empty()) return e;
    if (auto e = walk::testing::MountTmpfs(dl_ + "/usb"); !e.empty()) return e;
    walk::testing::File(dl_ + "/usb/theirs.dmg");
    struct timespec ts[2] = {{static_cast<time_t>(old), 0}, {static_cast<time_t>(old), 0}};
    if (::utimensat(AT_FDCWD, (dl_ + "/usb/theirs.dmg").c_str(), ts, 0) != 0) return "utimensat failed";
    std::string names;
    for (const auto& i : apDownloads(home_, {}, now_, [&](const std::string& name, const struct stat& st) {
           return devclean::IsInstallerName(name) && st.st_mtim.tv_sec < old + kDay;
         }))
      names += i.c.RelPath + ";";
    return names;
  });
  EXPECT_EQ(got, "mine.dmg;");
}

TEST_F(Autopilot, ScreenshotsOnlyFromTheSearchedFolders) {
  const int64_t old = now_ - 60 * kDay;
  std::string desk = home_ + "/Desktop";
  std::string shots = home_ + "/Pictures/Shots";
  walk::testing::Dir(shots);
  for (const std::string& p : {desk + "/old.png", desk + "/new.png", shots + "/s.png", dir_ + "/outside.png",
                               desk + "/sub/deep.png"}) {
    walk::testing::Dir(p.substr(0, p.rfind('/')));
    walk::testing::File(p, "png");
    Age(p, p.ends_with("new.png") ? now_ - kDay : old);
  }
  walk::testing::Link(desk + "/link.png", dir_ + "/outside.png");
  SetScript("defaults", "echo '  ~/Pictures/Shots/ '\n");
  SetScript("mdfind",
            "case \"$2\" in\n"
            "  '" + desk + "') printf '%s\\n' '" + desk + "/old.png' '" + desk + "/new.png' '" + dir_ +
                "/outside.png' '" + desk + "/link.png' 'old.png' '~/Desktop/old.png' '" + desk +
                "/sub/deep.png' '" + desk + "/old.png' '' ;;\n"
                "  '" + shots + "') echo '" + shots + "/s.png' ;;\n"
                "  *) exit 1 ;;\n"
                "esac\n");

  EXPECT_EQ(screenshotDirs(home_), (std::vector<std::string>{desk, shots}));
  auto found = apScreenshots(screenshotDirs(home_), daysBefore(now_, 30), now_);
  std::vector<std::string> paths;
  for (const auto& c : found) paths.push_back(c.Path);
  EXPECT_EQ(paths, (std::vector<std::string>{desk + "/old.png", shots + "/s.png"}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].FolderName, "Desktop");
  EXPECT_EQ(found[0].RelPath, "old.png");
  EXPECT_EQ(found[0].AgeDays, 60);
  EXPECT_EQ(found[1].FolderName, "Shots");

  // Without the search tools there is nothing to find.
  cmdrun::SetToolPath("/usr/bin/mdfind", dir_ + "/no-mdfind");
  cmdrun::SetToolPath("/usr/bin/defaults", dir_ + "/no-defaults");
  EXPECT_EQ(screenshotDirs(home_), (std::vector<std::string>{desk}));
  EXPECT_TRUE(apScreenshots(screenshotDirs(home_), now_, now_).empty());
}

// No search index here: a folder's screenshots are the files named as the
// desktop's tools name them, in ~/Pictures/Screenshots and on the Desktop,
// with the rule's age limit.
TEST_F(Autopilot, WithoutSpotlightScreenshotsAreKnownByTheirNames) {
  if (!base::OnLinux()) GTEST_SKIP() << "names stand in for the search on Linux only";
  cmdrun::SetToolPath("/usr/bin/mdfind", dir_ + "/no-mdfind");
  cmdrun::SetToolPath("/usr/bin/defaults", dir_ + "/no-defaults");
  const int64_t old = now_ - 60 * kDay;
  const std::string desk = home_ + "/Desktop", shots = home_ + "/Pictures/Screenshots";
  walk::testing::Dir(shots);
  const std::vector<std::pair<std::string, bool>> files = {
      {shots + "/Screenshot from 2026-01-05 10-15-30.png", true},  // GNOME
      {shots + "/Screenshot From 2026-01-06 09-00-00.png", true},  // GNOME 44
      {shots + "/Screencast from 2026-01-05 10-20-00.webm", true},
      {desk + "/Screenshot_20260105_101530.png", true},  // KDE
      {desk + "/Screenshot 2026-01-05 at 10.15.30.jpg", true},
      {desk + "/holiday.png", false},
      {desk + "/Screenshot_notes.txt", false},
      {desk + "/Screencast from 2026-01-05.png", false},
      {desk + "/Screenshot_.png", false},
  };
  for (const auto& [p, _] : files) {
    walk::testing::File(p, "img");
    Age(p, old);
  }
  const std::string fresh = walk::testing::File(shots + "/Screenshot from 2026-03-01 08-00-00.png", "img");
  Age(fresh, now_ - kDay);
  walk::testing::Link(desk + "/Screenshot_link.png", shots + "/Screenshot from 2026-01-05 10-15-30.png");

  EXPECT_EQ(screenshotDirs(home_), (std::vector<std::string>{desk, shots}));
  std::set<std::string> found;
  for (const auto& c : apScreenshots(screenshotDirs(home_), daysBefore(now_, 30), now_)) found.insert(c.Path);
  std::set<std::string> want;
  for (const auto& [p, yes] : files)
    if (yes) want.insert(p);
  EXPECT_EQ(found, want);
}

// A home whose folders user-dirs.dirs renames has its screenshots and
// downloads looked for there, not in folders of the English names.
TEST_F(Autopilot, ScreenshotsAndDownloadsAreWhereUserDirsPutsThem) {
  if (!base::OnLinux()) GTEST_SKIP() << "names stand in for the search on Linux only";
  auto savedXdg = devclean::xdgVariable;
  devclean::xdgVariable = [](const std::string&) { return std::string(); };
  cmdrun::SetToolPath("/usr/bin/mdfind", dir_ + "/no-mdfind");
  cmdrun::SetToolPath("/usr/bin/defaults", dir_ + "/no-defaults");
  walk::testing::File(home_ + "/.config/user-dirs.dirs",
                      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n"
                      "XDG_DOWNLOAD_DIR=\"$HOME/Downloads/Browser\"\n");
  const std::string desk = home_ + "/Schreibtisch", shots = home_ + "/Bilder/Screenshots";
  const std::string shot = walk::testing::File(shots + "/Screenshot from 2026-01-05 10-15-30.png", "img");
  Age(shot, now_ - 60 * kDay);
  Age(walk::testing::File(home_ + "/Desktop/Screenshot_20260105_101530.png", "img"), now_ - 60 * kDay);
  walk::testing::Dir(desk);
  const std::string deb = walk::testing::File(home_ + "/Downloads/Browser/tool.deb", "pkg");
  walk::testing::File(dl_ + "/other.deb", "pkg");

  EXPECT_EQ(screenshotDirs(home_), (std::vector<std::string>{desk, shots}));
  std::set<std::string> found;
  for (const auto& c : apScreenshots(screenshotDirs(home_), daysBefore(now_, 30), now_)) found.insert(c.Path);
  EXPECT_EQ(found, std::set<std::string>{shot});
  std::set<std::string> downloads;
  for (const auto& i : apDownloads(home_, {}, now_, [](const std::string&, const struct stat&) { return true; }))
    downloads.insert(i.c.Path);
  EXPECT_EQ(downloads, std::set<std::string>{deb});
  devclean::xdgVariable = savedXdg;
}

TEST_F(Autopilot, LowSpaceTakesTheLargestUpTo20GiB) {
  auto c = [](const char* name, int64_t size) {
    scanner::Candidate x;
    x.RelPath = name;
    x.Size = size;
    return x;
  };
  struct Case {
    std::vector<scanner::Candidate> in;
    std::vector<std::string> want;
  } cases[] = {
      {{c("4", 4 * kGiB), c("15", 15 * kGiB), c("8", 8 * kGiB)}, {"15", "8"}},
      {{c("20", 20 * kGiB), c("1", kGiB)}, {"20"}},
      {{c("a", 5 * kGiB), c("b", 5 * kGiB)}, {"a", "b"}},
      {{}, {}},
  };
  for (const Case& k : cases) {
    std::vector<std::string> got;
    for (const auto& x : apLowSpacePick(k.in)) got.push_back(x.RelPath);
    EXPECT_EQ(got, k.want);
  }

  // 9 % free is low space whatever the forecast says.
  {
    std::lock_guard lock(mu_);
    disk_ = {.TotalBytes = 100 * kGiB, .FreeBytes = 9 * kGiB};
  }
  Start();
  EXPECT_EQ(Get()["low_space_now"], true);
  {
    std::lock_guard lock(mu_);
    disk_ = {.TotalBytes = 100 * kGiB, .FreeBytes = 11 * kGiB};
  }
  EXPECT_EQ(Get()["low_space_now"], false);
}

TEST_F(Autopilot, MovesSkippedWithTheReason) {
  Sparse(dl_ + "/big.bin", 2 * MB);
  Age(dl_ + "/big.bin", now_ - 365 * kDay);
  cfg_.ProviderMode = "gdrive";
  Start();
  testing::EventLog log(bus_);
  Post({{"downloads", Rule(true, 60)}});

  nlohmann::json s = Run();
  EXPECT_EQ(s["last_note"], "Skipped moving files: the Halvora drive isn\u2019t mounted.");
  EXPECT_EQ(s["last_run"], now_.load());
  EXPECT_EQ(s["last_moved"], 0);
  EXPECT_TRUE(log.WaitFor([](const events::Event& e) { return e.Type == "autopilot" && e.Message == "Autopilot ran"; }));

  mounter_->Set(true, false);
  gdrive_->SetSignedIn(false);
  EXPECT_EQ(Run()["last_note"], "Skipped moving files: connect Google Drive first.");

  // A batch already running (held open here) keeps the run from starting one.
  gdrive_->SetSignedIn(true);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tiering_->onOffload = [released](const base::Context&, const scanner::Candidate& c, const std::string&, bool) {
    released.wait();
    db::Node n;
    n.Size = c.Size;
    return base::Result<db::Node>(n);
  };
  s = Run();
  EXPECT_FALSE(s.contains("last_note"));
  EXPECT_EQ(s["last_moved"], 2 * MB);
  s = Run();
  EXPECT_EQ(s["last_note"], "Skipped moving files: another move to the cloud was running.");
  EXPECT_EQ(s["last_moved"], 0);
  release.set_value();

  auto rows = store_->ListRecentActivity(50);
  ASSERT_TRUE(rows);
  int offloadRows = 0;
  for (const auto& r : *rows) {
    if (r.EventType == "offload" && r.Path == "/autopilot") {
      ++offloadRows;
      EXPECT_EQ(r.Message, "Autopilot is moving 1 file to the cloud");
      EXPECT_EQ(r.Bytes, 2 * MB);
    }
  }
  EXPECT_EQ(offloadRows, 1);
}

// A cloud that shares the disk takes files without giving the disk
// anything back: the rules that move files stand still and say why, while
// the answer shows the reason beside a cloud that is otherwise ready.
TEST_F(Autopilot, MovesStandStillWhileTheyFreeNothing) {
  Sparse(dl_ + "/big.bin", 2 * MB);
  Age(dl_ + "/big.bin", now_ - 365 * kDay);
  cfg_.ProviderMode = "gdrive";
  {
    std::lock_guard lock(mu_);
    freesNothing_ = gdrive::kMovesFreeNothing;
  }
  Start();
  mounter_->Set(true, false);
  gdrive_->SetSignedIn(true);
  std::atomic<int> offloads{0};
  tiering_->onOffload = [&](const base::Context&, const scanner::Candidate& c, const std::string&, bool) {
    ++offloads;
    db::Node n;
    n.Size = c.Size;
    return base::Result<db::Node>(n);
  };
  nlohmann::json j = Post({{"downloads", Rule(true, 60)}, {"low_space", Rule(true, 30)}});
  EXPECT_EQ(j["cloud_ready"], true);
  EXPECT_EQ(j["auto_moves_off"], gdrive::kMovesFreeNothing);

  nlohmann::json s = Run();
  EXPECT_EQ(s["last_note"], std::string("Skipped moving files: ") + gdrive::kMovesFreeNothing + ".");
  EXPECT_EQ(s["last_moved"], 0);

  // The reason gone (another cloud chosen), the same rule moves the file.
  {
    std::lock_guard lock(mu_);
    freesNothing_.clear();
  }
  EXPECT_EQ(Get()["auto_moves_off"], "");
  s = Run();
  EXPECT_FALSE(s.contains("last_note")) << s.dump();
  EXPECT_EQ(s["last_moved"], 2 * MB);
  for (int i = 0; i < 12000 && offloads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(offloads.load(), 1);
}

TEST_F(Autopilot, InstallersDeletedAndRecorded) {
  const int64_t old = now_ - 30 * kDay;
  for (auto [name, size] : {std::pair{"a.dmg", 100 * MB}, std::pair{"b.pkg", 50 * MB}}) {
    Sparse(dl_ + "/" + name, size);
    Age(dl_ + "/" + name, old);
  }
  Start();
  Post({{"installers", Rule(true, 7)}});
  nlohmann::json s = Run();
  EXPECT_EQ(s["last_deleted"], 150 * MB);
  EXPECT_FALSE(s.contains("last_note"));
  EXPECT_FALSE(walk::testing::Exists(dl_ + "/a.dmg"));
  EXPECT_FALSE(walk::testing::Exists(dl_ + "/b.pkg"));
  EXPECT_EQ(store_->GetCounter("dev_cleanup_freed_bytes"), 150 * MB);
  auto rows = store_->ListRecentActivity(50);
  ASSERT_TRUE(rows);
  int n = 0;
  for (const auto& r : *rows) {
    if (r.EventType != "devclean") continue;
    ++n;
    EXPECT_EQ(r.Message, "Autopilot deleted 2 old installers from Downloads");
    EXPECT_EQ(r.Path, "/autopilot");
    EXPECT_EQ(r.Bytes, 150 * MB);
  }
  EXPECT_EQ(n, 1);
}

TEST_F(Autopilot, InstallersChangedSincePlanningAreKept) {
  const int64_t old = now_ - 30 * kDay;
  for (const char* name : {"replaced.dmg", "touched.dmg"}) {
    Sparse(dl_ + "/" + name, 10 * MB);
    Age(dl_ + "/" + name, old);
  }
  walk::testing::Link(dl_ + "/link.dmg", dir_ + "/target.dmg");
  Sparse(dir_ + "/target.dmg", 10 * MB);
  Age(dir_ + "/target.dmg", old);
  Start();
  WaitForFirstSnapshot();
  {
    std::lock_guard lock(mu_);
    beforeRemoval_ = [this, old] {
      // Another file now has the planned one's name and age; the other
      // planned installer was just opened.
      // Made before the old one goes, so it cannot reuse its inode.
      Sparse(dl_ + "/replaced.tmp", 10 * MB);
      Age(dl_ + "/replaced.tmp", old);
      ASSERT_EQ(std::rename((dl_ + "/replaced.tmp").c_str(), (dl_ + "/replaced.dmg").c_str()), 0);
      Age(dl_ + "/touched.dmg", now_);
    };
  }
  ASSERT_TRUE(store_->SetKV("autopilot", R"({"installers":{"enabled":true,"days":7}})"));
  nlohmann::json s = Run();
  EXPECT_EQ(s["last_deleted"], 0);
  EXPECT_TRUE(walk::testing::Exists(dl_ + "/replaced.dmg"));
  EXPECT_TRUE(walk::testing::Exists(dl_ + "/touched.dmg"));
  EXPECT_TRUE(walk::testing::Exists(dl_ + "/link.dmg"));
  EXPECT_TRUE(walk::testing::Exists(dir_ + "/target.dmg"));
}

TEST_F(Autopilot, LoopRunsOnceADayAndNeverBesideAManualRun) {
  opts_.autopilotFirstWait = std::chrono::milliseconds(1);
  opts_.autopilotPeriod = std::chrono::milliseconds(20);
  ASSERT_TRUE(store_->SetKV("autopilot", R"({"installers":{"enabled":true,"days":7},"last_run":)" +
                                             std::to_string(now_.load()) + "}"));
  // Every plan searches for screenshots; the search marks an overlap when
  // it finds another plan's search still going.
  const std::string marks = dir_ + "/marks";
  walk::testing::Dir(marks);
  SetScript("mdfind", "mkdir '" + marks + "/inside' 2>/dev/null || touch '" + marks +
                          "/overlap'\nsleep 0.1\nrmdir '" + marks + "/inside' 2>/dev/null\nexit 0\n");
  Start();
  testing::EventLog log(bus_);
  // Nothing is due before 24 hours have passed.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_TRUE(log.OfType("autopilot").empty());

  now_ += 86400;
  ASSERT_TRUE(log.WaitForType("autopilot"));
  // That run moved "last_run" on: nothing more is due today.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(log.OfType("autopilot").size(), 1u);

  // Manual runs beside a due loop run: one at a time, each planned afresh.
  now_ += 86400;
  std::vector<std::thread> runs;
  for (int i = 0; i < 3; ++i) runs.emplace_back([this] { EXPECT_EQ(Call("POST", "/api/autopilot/run").status, 200); });
  for (auto& t : runs) t.join();
  // Each run's event reaches the log on the log's own thread.
  for (int i = 0; i < 3000 && log.OfType("autopilot").size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(log.OfType("autopilot").size(), 4u);
  EXPECT_FALSE(walk::testing::Exists(marks + "/overlap"));
}

// CI runs as root, which no folder refuses; the run happens in a child
// that dropped to nobody, over a Downloads folder that stays root's.
TEST_F(Autopilot, RefusedRemovalIsNamedInTheNote) {
  const int64_t old = now_ - 30 * kDay;
  for (const char* name : {"a.dmg", "b.dmg"}) {
    Sparse(dl_ + "/" + name, 10 * MB);
    Age(dl_ + "/" + name, old);
  }
  ASSERT_TRUE(store_->SetKV("autopilot", R"({"installers":{"enabled":true,"days":7}})"));
  walk::Walk(dir_, {}, [&](const walk::Entry& e) {
    if (e.ok() && !e.path.starts_with(dl_)) (void)::lchown(e.path.c_str(), 65534, 65534);
    return walk::Action::kContinue;
  });
  ASSERT_EQ(::chmod(dl_.c_str(), 0755), 0);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(10);
    // The refusal is real before anything relies on it.
    if (::unlink((dl_ + "/a.dmg").c_str()) == 0 || errno != EACCES) ::_exit(11);
    Start();
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(60, 0);
    auto r = c.Post("/api/autopilot/run", "", "application/json");
    int code = r && r->status == 200 ? 0 : 12;
    Stop();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  auto saved = nlohmann::json::parse(KV("autopilot"), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << KV("autopilot");
  EXPECT_EQ(saved["last_deleted"], 0);
  const std::string note = saved.value("last_note", "");
  EXPECT_TRUE(note.starts_with("Couldn\u2019t delete 2 old installer(s): ")) << note;
  EXPECT_NE(note.find("denied"), std::string::npos) << note;
  EXPECT_TRUE(walk::testing::Exists(dl_ + "/a.dmg"));
  EXPECT_TRUE(walk::testing::Exists(dl_ + "/b.dmg"));
}

}  // namespace
}  // namespace halvora::server
