// Xcode's scan and clean against a fake xcode-select and simctl, with the
// folders in a fake home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cmdrun/runner.h"
#include "devclean/testing/fake_roots.h"
#include "devtools/shared.h"
#include "devtools/testing/fake_tool.h"
#include "devtools/xcode.h"

namespace halvora::devtools {
namespace {

using testing::Answer;
using Runs = std::vector<std::vector<std::string>>;

// Four simulators: A1 with a size given, B2 booted, and under an iOS 16.4 key C3 with size 0 and
// D4 booted, both unavailable; SetUp writes a real folder over DATAPATH so C3 is measured on disk.
const char* const kDevices = R"j({"devices": {
  "com.apple.CoreSimulator.SimRuntime.iOS-17-0": [
    {"udid": "A1", "name": "iPhone 15", "state": "Shutdown", "isAvailable": true,
     "dataPath": "/nowhere/A1/data", "dataPathSize": 5000, "lastUsedAt": "2024-01-15T10:22:33Z"}
  ],
  "com.apple.CoreSimulator.SimRuntime.tvOS-17-0": [
    {"udid": "B2", "name": "Apple TV", "state": "Booted", "isAvailable": true, "dataPathSize": 9000}
  ],
  "com.apple.CoreSimulator.SimRuntime.iOS-16-4": [
    {"udid": "C3", "name": "iPhone 14", "state": "Shutdown", "isAvailable": false,
     "availabilityError": "runtime profile not found", "dataPath": "DATAPATH", "dataPathSize": 0},
    {"udid": "D4", "name": "iPad", "state": "Booted", "isAvailable": false, "dataPathSize": 1}
  ]
}})j";

// Three deletable iOS runtimes test version order, one tvOS runtime is used by B2, and R9 is not
// deletable.
const char* const kRuntimes = R"j({
  "R1": {"identifier": "R1", "version": "17.2", "build": "21C62", "deletable": true,
         "platformIdentifier": "com.apple.platform.iphonesimulator",
         "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.iOS-17-2", "sizeBytes": 7000000000,
         "lastUsedAt": "2024-01-15T10:22:33Z", "state": "Ready"},
  "R2": {"identifier": "R2", "version": "17.10", "deletable": true,
         "platformIdentifier": "com.apple.platform.iphonesimulator",
         "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.iOS-17-10", "sizeBytes": 8000000000},
  "R4": {"identifier": "R4", "version": "17.0", "build": "21A328", "deletable": true,
         "platformIdentifier": "com.apple.platform.iphonesimulator",
         "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.iOS-17-0", "sizeBytes": 6000000000},
  "R6": {"identifier": "R6", "version": "17.0", "build": "21J351", "deletable": true,
         "platformIdentifier": "com.apple.platform.appletvsimulator",
         "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.tvOS-17-0", "sizeBytes": 3000000000},
  "R9": {"identifier": "R9", "version": "10.2", "deletable": false,
         "platformIdentifier": "com.apple.platform.watchsimulator",
         "runtimeIdentifier": "com.apple.CoreSimulator.SimRuntime.watchOS-10-2", "sizeBytes": 1}
})j";

// Bytes allocated on disk, blocks times 512, read without following a link; -1 when lstat fails.
int64_t allocated(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}

// A file taking exactly bytes on disk (a multiple of the block size).
std::string Allocated(const walk::testing::TempTree& t, const std::string& rel, off_t bytes) {
  // Creates the file empty, then reserves the blocks with posix_fallocate so the allocated size is
  // known; its result is ignored and the path is returned anyway.
  std::string p = t.File(rel, "");
  int fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::posix_fallocate(fd, 0, bytes);
    ::close(fd);
  }
  return p;
}

// Sets both access and modification time; with AT_SYMLINK_NOFOLLOW a link's own times are set.
void SetMtime(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// The first category with that id, or nullptr when none has it.
const Category* find(const Report& r, std::string_view id) {
  for (const auto& c : r.Categories)
    if (c.Id == id) return &c;
  return nullptr;
}

std::vector<std::string> categoryIds(const Report& r) {
  std::vector<std::string> ids;
  for (const auto& c : r.Categories) ids.push_back(c.Id);
  return ids;
}

// Points home at the fake home, makes the fake xcode-select print a full Xcode's developer folder
// and writes a fake simctl there whose answers the tests rely on.
class XcodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roots_.ok());
    savedHome_ = home;
    home = [h = roots_.home()] { return h; };
    dev_ = roots_.tree().Path("Xcode.app/Contents/Developer");
    simctl_ = base::JoinPath(dev_, "usr/bin/simctl");
    log_ = roots_.tree().Path("simctl.log");
    SelectXcode(dev_);
    dataPath_ = roots_.tree().Path("home/Library/Developer/CoreSimulator/Devices/C3/data");
    std::string devices = kDevices;
    // 8 is the length of "DATAPATH", the text written over with C3's data folder.
    devices.replace(devices.find("DATAPATH"), 8, dataPath_);
    // The fake simctl answers both listings, deletes A1 and runtime R1, fails deleting C3 with
    // exit code 1 and a message, and logs DEVELOPER_DIR with each run so the environment can be
    // checked.
    testing::WriteFakeTool(simctl_, log_,
                           {{.args = "list devices --json", .out = devices},
                            {.args = "runtime list -j", .out = kRuntimes},
                            {.args = "delete A1"},
                            {.args = "delete C3", .err = "Unable to delete: device busy\n", .code = 1},
                            {.args = "runtime delete R1"}},
                           {"DEVELOPER_DIR=$DEVELOPER_DIR"});
  }
  void TearDown() override {
    home = savedHome_;
    // Undoes every SetToolPath so the next test starts from the real tool locations.
    cmdrun::ResetToolPaths();
  }

  // What xcode-select -p prints from now on.
  void SelectXcode(const std::string& printed) {
    std::string tool = testing::WriteFakeTool(roots_.tree().Path("xcode-select"), roots_.tree().Path("select.log"),
                                              {{.args = "-p", .out = printed + "\n"}});
    // From now on run finds xcode-select at the fake script.
    cmdrun::SetToolPath("/usr/bin/xcode-select", tool);
  }
  // Each logged run is its arguments followed by the DEVELOPER_DIR entry.
  Runs simctlRuns() const { return testing::ReadRuns(log_); }

  devclean::testing::FakeRoots roots_;
  std::function<std::string()> savedHome_;
  std::string dev_, simctl_, log_, dataPath_;
};

TEST_F(XcodeTest, SimulatorsAndRuntimes) {
  const auto& t = roots_.tree();
  // C3 has dataPathSize 0, so its expected size is what deviceFolderSize finds: the allocated
  // sizes of the file in its data folder and of the settings file beside that folder.
  t.Sized("home/Library/Developer/CoreSimulator/Devices/C3/data/app.bin", 100000);
  t.Sized("home/Library/Developer/CoreSimulator/Devices/C3/device.plist", 300);
  int64_t c3 = allocated(dataPath_ + "/app.bin") +
               allocated(t.Path("home/Library/Developer/CoreSimulator/Devices/C3/device.plist"));

  Report r = ScanXcode(base::Context::Background());
  EXPECT_TRUE(r.Available);
  EXPECT_EQ(r.Engine, "Xcode");
  EXPECT_EQ(r.Reason, "");
  // No folder categories appear, since none of the listed Xcode folders exists in the fake home.
  EXPECT_EQ(categoryIds(r), (std::vector<std::string>{"simulators", "runtimes"}));

  const Category* sims = find(r, "simulators");
  ASSERT_NE(sims, nullptr);
  struct WantItem {
    const char* id;
    const char* name;
    const char* detail;
    int64_t bytes;
    int64_t modified;
    bool selected;
    const char* blocked;
  };
  // Compares each item field by field in order, so the sort order is checked too.
  auto check = [](const Category& c, const std::vector<WantItem>& want) {
    ASSERT_EQ(c.Items.size(), want.size()) << c.Id;
    for (size_t i = 0; i < want.size(); ++i) {
      const Item& it = c.Items[i];
      SCOPED_TRACE(want[i].id);
      EXPECT_EQ(it.Id, want[i].id);
      EXPECT_EQ(it.Name, want[i].name);
      EXPECT_EQ(it.Detail, want[i].detail);
      EXPECT_EQ(it.Bytes, want[i].bytes);
      EXPECT_EQ(it.Modified, want[i].modified);
      EXPECT_EQ(it.Selected, want[i].selected);
      EXPECT_EQ(it.Blocked, want[i].blocked);
    }
  };
  // Largest first; a size of 0 falls back to the device's own folder.
  check(*sims, {
                   {"sim:C3", "iPhone 14", "iOS 16.4 · runtime no longer installed", c3, 0, true, ""},
                   {"sim:B2", "Apple TV", "tvOS 17.0", 9000, 0, false, "Running; shut it down first"},
                   {"sim:A1", "iPhone 15", "iOS 17.0", 5000, 1705314153, false, ""},
                   {"sim:D4", "iPad", "iOS 16.4 · runtime no longer installed", 1, 0, false,
                    "Running; shut it down first"},
               });
  // The category totals take in every item, blocked ones included: 4 items and c3 + 9000 + 5000 +
  // 1 bytes.
  EXPECT_EQ(sims->Count, 4);
  EXPECT_EQ(sims->Bytes, c3 + 9000 + 5000 + 1);

  const Category* runtimes = find(r, "runtimes");
  ASSERT_NE(runtimes, nullptr);
  EXPECT_EQ(runtimes->Note, "Removing a runtime also removes its simulators.");
  // Name order, descending as text; of the unused iOS runtimes only the one
  // that is not the newest by version order (17.10) is preselected.
  check(*runtimes, {
                       {"runtime:R6", "tvOS 17.0", "1 simulator uses it · 21J351", 3000000000, 0, false, ""},
                       {"runtime:R1", "iOS 17.2", "no simulators use it · 21C62", 7000000000, 1705314153, true, ""},
                       {"runtime:R2", "iOS 17.10", "no simulators use it", 8000000000, 0, false, ""},
                       {"runtime:R4", "iOS 17.0", "1 simulator uses it · 21A328", 6000000000, 0, false, ""},
                   });

  // One run per listing, each carrying the selected developer folder as DEVELOPER_DIR.
  Runs want = {{"list", "devices", "--json", "DEVELOPER_DIR=" + dev_},
               {"runtime", "list", "-j", "DEVELOPER_DIR=" + dev_}};
  EXPECT_EQ(simctlRuns(), want);
}

TEST_F(XcodeTest, Folders) {
  const auto& t = roots_.tree();
  // 2 << 20 is 2 MiB, well above the listing limit.
  Allocated(t, "home/Library/Developer/XCTestDevices/clone/data.img", 2 << 20);
  // Allocated sizes come in whole blocks: one block short of 1 MiB is not
  // worth listing, 1 MiB is.
  Allocated(t, "home/Library/Developer/Xcode/UserData/Previews/sim.img", (1 << 20) - 4096);
  // Exactly 1 << 20 bytes, so the caches folder reaches the limit and is listed.
  Allocated(t, "home/Library/Developer/CoreSimulator/Caches/dyld.img", 1 << 20);
  t.Sized("home/Library/Developer/Xcode/watchOS DeviceSupport/10.2 (21S364)/Symbols/lib", 5000);
  t.Sized("home/Library/Developer/Xcode/watchOS DeviceSupport/9.1 (20S75)/Symbols/lib", 7000);
  // A loose file in the platform folder, which must not become an item.
  t.File("home/Library/Developer/Xcode/watchOS DeviceSupport/notes.txt");
  // A link in place of a platform folder is not followed.
  t.Sized("elsewhere/usr/bin/tool", 4000);
  // The tvOS platform folder is a link to a tree outside, and nothing from it may be listed.
  t.Link("home/Library/Developer/Xcode/tvOS DeviceSupport", t.Path("elsewhere"));
  t.Sized("home/Library/Developer/Xcode/Archives/2024-01-10/App 1.xcarchive/Products/app", 3000);
  t.Sized("home/Library/Developer/Xcode/Archives/2024-02-20/App 2.xcarchive/Products/app", 2000);
  // A folder among the archives without the .xcarchive suffix, which must not become an item.
  t.Dir("home/Library/Developer/Xcode/Archives/2024-02-20/Not an archive");
  SetMtime(t.Path("home/Library/Developer/Xcode/Archives/2024-01-10/App 1.xcarchive"), 1704880000);
  // App 2 gets the later time so it must come first.
  SetMtime(t.Path("home/Library/Developer/Xcode/Archives/2024-02-20/App 2.xcarchive"), 1708430000);
  // Checks the file system really allocated the sizes asked for, since the expected categories
  // depend on them.
  ASSERT_GE(allocated(t.Path("home/Library/Developer/CoreSimulator/Caches/dyld.img")), 1 << 20);
  ASSERT_LT(allocated(t.Path("home/Library/Developer/Xcode/UserData/Previews/sim.img")), 1 << 20);

  // With only the command-line tools selected there is no simctl to run and no simulator
  // categories.
  SelectXcode("/Library/Developer/CommandLineTools");
  Report r = ScanXcode(base::Context::Background());
  EXPECT_TRUE(r.Available);
  // The previews folder is below 1 MiB and left out; the rest follow the kFolders order.
  EXPECT_EQ(categoryIds(r), (std::vector<std::string>{"test_devices", "sim_caches", "device_support", "archives"}));
  EXPECT_TRUE(simctlRuns().empty());

  const Category* clones = find(r, "test_devices");
  ASSERT_NE(clones, nullptr);
  ASSERT_EQ(clones->Items.size(), 1u);
  EXPECT_EQ(clones->Items[0].Id, "path:" + t.Path("home/Library/Developer/XCTestDevices"));
  EXPECT_EQ(clones->Items[0].Name, "Test device clones");
  // 2 << 20 bytes, the allocated size of the one file under the folder.
  EXPECT_EQ(clones->Items[0].Bytes, 2 << 20);
  EXPECT_TRUE(clones->Items[0].Selected);
  EXPECT_EQ(clones->Count, 1);

  const Category* support = find(r, "device_support");
  ASSERT_NE(support, nullptr);
  std::vector<std::string> names;
  for (const auto& it : support->Items) {
    names.push_back(it.Name);
    EXPECT_TRUE(it.Id.starts_with("path:" + t.Path("home/Library/Developer/Xcode/watchOS DeviceSupport/")));
    EXPECT_TRUE(it.Selected);
    EXPECT_GT(it.Modified, 0);
  }
  // Only the two watchOS sub-folders: the notes file and the linked tvOS folder add no items.
  EXPECT_EQ(names, (std::vector<std::string>{"watchOS 10.2 (21S364)", "watchOS 9.1 (20S75)"}));

  const Category* archives = find(r, "archives");
  ASSERT_NE(archives, nullptr);
  EXPECT_TRUE(archives->Review);
  EXPECT_FALSE(archives->Selected);
  ASSERT_EQ(archives->Items.size(), 2u);
  // Newest first, with the folder holding each archive as its detail.
  EXPECT_EQ(archives->Items[0].Name, "App 2");
  EXPECT_EQ(archives->Items[0].Detail, "2024-02-20");
  EXPECT_EQ(archives->Items[0].Modified, 1708430000);
  EXPECT_EQ(archives->Items[1].Name, "App 1");
  EXPECT_EQ(archives->Items[1].Detail, "2024-01-10");
  EXPECT_FALSE(archives->Items[0].Selected);
  EXPECT_EQ(archives->Count, 2);
}

TEST_F(XcodeTest, WhatCountsAsInstalled) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    bool available;
    std::vector<std::string> categories;
  } cases[] = {
      {"nothing", [&] { cmdrun::SetToolPath("/usr/bin/xcode-select", roots_.tree().Path("missing")); }, false, {}},
      {"command-line tools without a Library/Developer",
       [&] { SelectXcode("/Library/Developer/CommandLineTools"); }, false, {}},
      {"an Xcode without simctl", [&] { SelectXcode(roots_.tree().Path("Other.app/Contents/Developer")); }, false,
       {}},
      {"a Library/Developer alone",
       [&] {
         cmdrun::SetToolPath("/usr/bin/xcode-select", roots_.tree().Path("missing"));
         // With no full Xcode, an existing Library/Developer alone makes Xcode available, though
         // empty of categories.
         roots_.tree().Dir("home/Library/Developer");
       },
       true, {}},
      {"Xcode without a home", [&] { home = [] { return std::string(); }; }, true, {"simulators", "runtimes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(roots_.tree().Path("home/Library"));
    // Each case starts from no Library folder and a full Xcode selected, then changes one thing.
    SelectXcode(dev_);
    c.setup();
    Report r = ScanXcode(base::Context::Background());
    EXPECT_EQ(r.Available, c.available);
    EXPECT_EQ(r.Reason, c.available ? "" : "not_installed");
    EXPECT_EQ(categoryIds(r), c.categories);
    // Puts the fake home back, since one case takes it away.
    home = [h = roots_.home()] { return h; };
  }
}

// A udid given as a number fails the whole device listing, and a runtime listing exiting with code
// 2 is dropped too; both runs still happen.
TEST_F(XcodeTest, FailingListingsAreLeftOut) {
  testing::WriteFakeTool(simctl_, log_,
                         {{.args = "list devices --json", .out = R"({"devices": {"x": [{"udid": 7}]}})"},
                          {.args = "runtime list -j", .err = "simctl: boom", .code = 2}});
  // Library/Developer exists, so the report is available with no categories at all.
  roots_.tree().Dir("home/Library/Developer");
  Report r = ScanXcode(base::Context::Background());
  EXPECT_TRUE(r.Available);
  EXPECT_TRUE(r.Categories.empty());
  EXPECT_EQ(simctlRuns().size(), 2u);
}

// Scans once into last_ and then deletes the simctl log, so only the runs made while cleaning are
// recorded.
class XcodeCleanTest : public XcodeTest {
 protected:
  void SetUp() override {
    XcodeTest::SetUp();
    const auto& t = roots_.tree();
    support_ = t.Path("home/Library/Developer/Xcode/watchOS DeviceSupport/10.2 (21S364)");
    walk::testing::Sized(support_ + "/Symbols/lib", 5000);
    // A file outside the developer folder that no clean may remove.
    victim_ = t.Sized("victim/precious", 100);
    last_ = ScanXcode(base::Context::Background());
    (void)base::RemoveAll(log_);
  }
  // An item the scan would never have made, as a forged report carries.
  void Forge(const std::string& id, const std::string& name) {
    // Adds an item the scan never produced, as a forged report would carry.
    last_.Categories.push_back(Category{.Id = "forged", .Items = {Item{.Id = id, .Name = name, .Bytes = 1}}});
  }

  std::string support_, victim_;
  Report last_;
};

TEST_F(XcodeCleanTest, DeletesThroughSimctlAndTheTrackedRemoval) {
  auto progress = devclean::NewProgress();
  devclean::Job job = progress->Start("xcode", "Xcode");
  const Category* support = find(last_, "device_support");
  ASSERT_NE(support, nullptr);
  int64_t supportBytes = support->Items.at(0).Bytes;
  // sim:A1 is asked for twice but is deleted only once, and sim:Z9 is not in the scan.
  CleanResult res = CleanXcode(base::Context::Background(), &last_,
                               {"sim:A1", "runtime:R1", "path:" + support_, "sim:C3", "sim:B2", "sim:A1", "sim:Z9"},
                               job);
  job.Finish();
  // Errors follow the order of the chosen ids: C3's simctl failure, B2 blocked as running, then
  // Z9.
  EXPECT_EQ(res.Errors, (std::vector<std::string>{"iPhone 14: Unable to delete: device busy",
                                                  "Apple TV: Running; shut it down first",
                                                  "not in the latest scan, rescan first"}));
  EXPECT_EQ(res.Removed, 3);
  // A1's 5000, R1's 7000000000 and the measured support folder; failed and blocked items free
  // nothing.
  EXPECT_EQ(res.FreedBytes, 5000 + 7000000000 + supportBytes);
  EXPECT_FALSE(walk::testing::Exists(support_));
  std::string env = "DEVELOPER_DIR=" + dev_;
  // C3's delete is attempted and fails; B2 is never passed to simctl.
  EXPECT_EQ(simctlRuns(), (Runs{{"delete", "A1", env}, {"runtime", "delete", "R1", env}, {"delete", "C3", env}}));
  auto snap = progress->Get("xcode");
  // Begin is called for each item found, blocked B2 and failed C3 included but not Z9: five in
  // all.
  EXPECT_EQ(snap.Total, 5);
}

TEST_F(XcodeCleanTest, FoldersOnlyBelowTheDeveloperFolder) {
  const auto& t = roots_.tree();
  // A link among the folders above the path leads out of Library/Developer.
  t.Link("home/Library/Developer/Xcode/escape", t.Path("victim"));
  // A link as the last element goes as itself, its target untouched.
  std::string lastLink = t.Link("home/Library/Developer/Xcode/visionOS DeviceSupport", t.Path("victim"));
  // Each forged path tries a different way out of Library/Developer, plus one id of no known kind.
  Forge("path:" + t.Path("victim"), "outside");
  Forge("path:" + t.Path("home/Library/Developer/../../victim"), "climbing");
  Forge("path:" + t.Path("home/Library/Developer/Xcode/escape/precious"), "through a link");
  Forge("path:" + t.Path("home/Library/Developer"), "the folder itself");
  Forge("path:" + lastLink, "link");
  Forge("bogus:" + t.Path("victim"), "unknown kind");
  CleanResult res = CleanXcode(base::Context::Background(), &last_,
                               {"path:" + t.Path("victim"), "path:" + t.Path("home/Library/Developer/../../victim"),
                                "path:" + t.Path("home/Library/Developer/Xcode/escape/precious"),
                                "path:" + t.Path("home/Library/Developer"), "bogus:" + t.Path("victim"),
                                "path:" + lastLink},
                               {});
  EXPECT_EQ(res.Errors, (std::vector<std::string>{
                            "outside: outside Xcode’s folders", "climbing: outside Xcode’s folders",
                            "through a link: outside Xcode’s folders", "the folder itself: outside Xcode’s folders",
                            "unknown kind: Xcode isn’t available"}));
  // Only the link in place of the visionOS folder is removed, as itself.
  EXPECT_EQ(res.Removed, 1);
  // The file the link and the escape route led to is still there.
  EXPECT_TRUE(walk::testing::Exists(victim_));
  EXPECT_FALSE(walk::testing::Exists(lastLink));
  EXPECT_TRUE(walk::testing::Exists(support_));

  // Without a home folder no path is Xcode's.
  home = [] { return std::string(); };
  // With no home homePlace gives an empty root, so even a path the scan listed counts as outside.
  res = CleanXcode(base::Context::Background(), &last_, {"path:" + support_}, {});
  EXPECT_EQ(res.Errors, std::vector<std::string>{"watchOS 10.2 (21S364): outside Xcode’s folders"});
  EXPECT_TRUE(walk::testing::Exists(support_));
}

TEST_F(XcodeCleanTest, WithoutXcodeOrAReport) {
  // With no report nothing can be checked, and the only error is the request to scan.
  CleanResult res = CleanXcode(base::Context::Background(), nullptr, {"sim:A1"}, {});
  EXPECT_EQ(res.Errors, std::vector<std::string>{"scan first"});

  SelectXcode("/Library/Developer/CommandLineTools");
  // With only the command-line tools selected the simctl path is empty, so simulator and runtime
  // ids fail with the Xcode message.
  res = CleanXcode(base::Context::Background(), &last_, {"sim:A1", "runtime:R2"}, {});
  EXPECT_EQ(res.Errors,
            (std::vector<std::string>{"iPhone 15: Xcode isn’t available", "iOS 17.10: Xcode isn’t available"}));
  EXPECT_EQ(res.Removed, 0);
  // No simctl run was even tried.
  EXPECT_TRUE(simctlRuns().empty());
}

}  // namespace
}  // namespace halvora::devtools
