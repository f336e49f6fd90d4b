// The inventory on a fake machine: bundles in the two Applications folders,
// data in a fake home's Library, a program running from inside a bundle.
#include "appclean/inventory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>

#include "appclean/places.h"
#include "appclean/removal.h"
#include "appclean/testing/bundles.h"
#include "cmdrun/runner.h"
#include "devclean/disk_size.h"
#include "devclean/testing/fake_roots.h"
#include "walk/testing/child.h"

namespace halvora::appclean {
namespace {

using testing::Bundle;
using testing::MakeBundles;
namespace wt = walk::testing;

// Each test gets a FakeRoots tree with a fake machine root and a fake home, and the three path
// fields below are derived from those two roots, so every path a test builds stays inside the
// tree.
class Inventory : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps gtest from running the test body, so no test runs against a
    // half-built tree.
    ASSERT_TRUE(roots_.ok());
    // No Spotlight here, and none on the test's path either.
    cmdrun::SetToolPath("/usr/bin/mdls", roots_.tree().Path("no-mdls"));
    cmdrun::SetToolPath("/usr/bin/mdfind", roots_.tree().Path("no-mdfind"));
    // apps_ is the machine-wide Applications folder, userApps_ the one in the fake home, and lib_
    // the fake home's Library that holds per-app data.
    apps_ = roots_.root() + "/Applications";
    userApps_ = roots_.home() + "/Applications";
    lib_ = roots_.home() + "/Library";
  }
  // Tool paths are process-wide settings, so they are reset after each test to keep one test's
  // overrides out of the next.
  void TearDown() override { cmdrun::ResetToolPaths(); }

  // Linear search by display name that returns the first match or nullptr; the pointer points into
  // r and is only valid while r lives.
  const App* Find(const Result& r, const std::string& name) {
    for (const App& a : r.Apps) {
      if (a.Name == name) return &a;
    }
    return nullptr;
  }

  devclean::testing::FakeRoots roots_;
  std::string apps_, userApps_, lib_;
};

// Covers discovery depth and filtering: Y.app two folders down is not found, and the two links to
// Editor.app are not reported as extra bundles.
TEST_F(Inventory, FindsBundlesInTheApplicationsFoldersAndOneLevelBelow) {
  ASSERT_TRUE(MakeBundles({
      {.path = apps_ + "/Editor.app", .id = "com.acme.editor", .version = "1.2"},
      {.path = apps_ + "/Utilities/X.app", .id = "org.x.util", .binary = true},
      {.path = apps_ + "/a/b/Y.app", .id = "org.y.deep"},
      {.path = apps_ + "/Safari.app", .id = "com.apple.Safari"},
      {.path = apps_ + "/Pages.app", .id = "com.apple.iWork.Pages", .receipt = true},
      {.path = userApps_ + "/Mine.app", .id = "net.me.mine"},
  }));
  wt::Link(apps_ + "/Linked.app", apps_ + "/Editor.app");
  wt::Link(apps_ + "/Utilities/Linked2.app", apps_ + "/Editor.app");

  // findApps still reports Safari, because Apple's own bundles are dropped later by Scan, not
  // during discovery; the list is in path order within the machine-wide folder, followed by the
  // user's folder.
  auto found = findApps();
  EXPECT_EQ(found, (std::vector<std::string>{apps_ + "/Editor.app", apps_ + "/Pages.app", apps_ + "/Safari.app",
                                             apps_ + "/Utilities/X.app", userApps_ + "/Mine.app"}));

  // Scan runs with a default context and no skip paths.
  auto r = Scan({}, {});
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> names;
  for (const App& a : r->Apps) names.push_back(a.Name);
  // The names are sorted here because Scan orders apps by size, not by name.
  std::sort(names.begin(), names.end());
  // Apple's own app is left out unless it came from the App Store.
  EXPECT_EQ(names, (std::vector<std::string>{"Editor", "Mine", "Pages", "X"}));
  const App* x = Find(*r, "X");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(x->BundleID, "org.x.util");  // read from a binary Info.plist
  const App* ed = Find(*r, "Editor");
  ASSERT_NE(ed, nullptr);
  EXPECT_EQ(ed->Version, "1.2");
  // An app's Bytes must equal the DirSize of its bundle folder.
  EXPECT_EQ(ed->Bytes, devclean::DirSize({}, ed->Path));
  EXPECT_FALSE(ed->AppStore);
  // Pages has an Apple identifier but also a store receipt, which makes it AppStore and keeps it
  // in the list.
  EXPECT_TRUE(Find(*r, "Pages")->AppStore);
  int64_t sum = 0;
  for (const App& a : r->Apps) sum += a.Bytes;
  EXPECT_EQ(r->AppBytes, sum);
  // Apps come back largest first; equal sizes may be in either order.
  for (size_t i = 1; i < r->Apps.size(); ++i) EXPECT_GE(r->Apps[i - 1].Bytes, r->Apps[i].Bytes);
}

TEST_F(Inventory, InspectsDataPathsSignalsAndItself) {
  ASSERT_TRUE(MakeBundles({
      {.path = apps_ + "/Editor.app", .id = "com.acme.editor"},
      {.path = apps_ + "/NoID.app"},
      {.path = apps_ + "/Halvora.app", .id = "com.halvora.app"},
  }));
  // Data lives under both naming schemes: Application Support by bundle identifier and Logs by
  // bundle name.
  roots_.tree().Sized("home/Library/Application Support/com.acme.editor/db", 10000);
  roots_.tree().File("home/Library/Logs/Editor/log.txt", "12345");
  std::string prefs = roots_.tree().File("home/Library/Preferences/com.acme.editor.plist", "p");
  // The folders are aged three days and the preferences file one day, while db and log.txt inside
  // the folders stay freshly written. The LastUsed check below expects about one day ago, so the
  // fresh files inside the data folders do not count toward it.
  ASSERT_TRUE(testing::Age(prefs, 1));
  ASSERT_TRUE(testing::Age(lib_ + "/Application Support/com.acme.editor", 3));
  ASSERT_TRUE(testing::Age(lib_ + "/Logs/Editor", 3));
  // An id-less app's support folder that is a link is not its data.
  roots_.tree().Sized("elsewhere/NoIDdata/big", 50000);
  wt::Link(lib_ + "/Application Support/NoID", roots_.tree().Path("elsewhere/NoIDdata"));
  roots_.tree().File("home/Library/Logs/NoID", "plain file counts its length");

  // The last argument is the path of the running daemon executable; an empty string means no
  // bundle is protected.
  auto ed = inspectApp({}, apps_ + "/Editor.app", 0, {}, "");
  ASSERT_TRUE(ed);
  // The preferences plist sets LastUsed but is not listed as a data path, so DataBytes covers only
  // these two folders.
  EXPECT_EQ(ed->DataPaths, (std::vector<std::string>{lib_ + "/Application Support/com.acme.editor",
                                                     lib_ + "/Logs/Editor"}));
  EXPECT_EQ(ed->DataBytes, devclean::DirSize({}, lib_ + "/Application Support/com.acme.editor") +
                               devclean::DirSize({}, lib_ + "/Logs/Editor"));
  // Spotlight knows nothing; the preferences file says yesterday.
  EXPECT_NEAR(ed->LastUsed, std::time(nullptr) - 86400, 5);
  EXPECT_FALSE(ed->Running);
  EXPECT_FALSE(ed->NeedsAdmin);  // root may move anything

  // NoID has no identifier, so only name-based places apply. Application Support/NoID is a link
  // and is left out, which keeps its 50000-byte target out of DataBytes.
  auto noid = inspectApp({}, apps_ + "/NoID.app", 42, {}, "");
  ASSERT_TRUE(noid);
  EXPECT_EQ(noid->BundleID, "");
  EXPECT_EQ(noid->DataPaths, (std::vector<std::string>{lib_ + "/Logs/NoID"}));
  // 28 is the length of the text written to Logs/NoID, so a plain file is counted by its length
  // here.
  EXPECT_EQ(noid->DataBytes, 28);
  // Checks that LastUsed is not earlier than the 42 passed as the third argument.
  EXPECT_GE(noid->LastUsed, 42);

  // The bundle that holds the running daemon is never offered.
  EXPECT_FALSE(inspectApp({}, apps_ + "/Halvora.app", 0, {}, apps_ + "/Halvora.app/Contents/MacOS/halvorad"));
  // Halvora.apps/x shares the bundle path as a string but lies in a different folder, so the
  // running-daemon check compares whole path components, not string prefixes.
  EXPECT_TRUE(inspectApp({}, apps_ + "/Halvora.app", 0, {}, apps_ + "/Halvora.apps/x"));
  // Not a folder.
  roots_.tree().File("root/Applications/File.app", "x");
  // A regular file named like a bundle gives no result.
  EXPECT_FALSE(inspectApp({}, apps_ + "/File.app", 0, {}, ""));
}

// Identifiers and bundle names are anyone's to choose; none may make a data
// path that is a Library folder itself, the home folder or outside them.
TEST_F(Inventory, HostileIdentifiersAndNamesNeverReachBeyondOneLibraryEntry) {
  // Each bundle tries to escape through its identifier ("..", "/etc", "a/b") or through its name:
  // ".app", "..app" and "...app" have the stems "", "." and "..".
  std::vector<Bundle> bundles;
  const char* ids[] = {"..", "../..", "a/b", ".", "../../..", "/etc"};
  for (size_t i = 0; i < std::size(ids); ++i) {
    bundles.push_back({.path = userApps_ + "/Hostile" + std::to_string(i) + ".app", .id = ids[i]});
  }
  for (const char* name : {".app", "..app", "...app"}) bundles.push_back({.path = userApps_ + "/" + name});
  ASSERT_TRUE(MakeBundles(bundles));
  const char* subs[] = {"Application Support", "Caches", "HTTPStorages", "WebKit", "Saved Application State", "Logs"};
  // Sentinels sit where an escaped path would land: the home, Library itself, Library/a/b for the
  // id a/b, home/etc for /etc joined to the home, and directly inside each Library subfolder.
  std::vector<std::string> sentinels = {roots_.tree().File("home/sentinel"), roots_.tree().File("home/Library/sentinel"),
                                        roots_.tree().File("home/Library/a/b/sentinel"),
                                        roots_.tree().File("home/etc/sentinel")};
  for (const char* s : subs) sentinels.push_back(roots_.tree().File(std::string("home/Library/") + s + "/sentinel"));

  for (const Bundle& b : bundles) {
    auto a = inspectApp({}, b.path, 0, {}, "");
    ASSERT_TRUE(a) << b.path;
    for (const std::string& p : a->DataPaths) {
      bool inside = false;
      // Every offered path must be a direct entry of one of the six Library subfolders, never the
      // subfolder itself or anything deeper.
      for (const char* s : subs) inside = inside || IsDirectChild(LibraryDir(s), p);
      EXPECT_TRUE(inside) << b.path << " offers " << p;
    }
    // The offered paths are actually removed; the result is ignored because the proof is that
    // every sentinel survives.
    auto removed = RemoveData(a->DataPaths, devclean::Job());
    (void)removed;
  }
  // And asked directly, the remover refuses the folders themselves.
  auto refused = RemoveData({lib_, lib_ + "/Application Support", roots_.home(), lib_ + "/Application Support/..",
                             lib_ + "/Logs/../..", "/"},
                            devclean::Job());
  // Each of the six paths, including the ".." forms that point back at Library or the home, is
  // refused with its own error and nothing is freed.
  EXPECT_EQ(refused.errs.size(), 6u);
  EXPECT_EQ(refused.freed, 0);
  for (const std::string& s : sentinels) EXPECT_TRUE(wt::Exists(s)) << s;
}

TEST_F(Inventory, LargeCachesOnlyWithLabelsAndWarnings) {
  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Editor.app", .id = "com.acme.editor"}}));
  std::string caches = roots_.tree().Dir("home/Library/Caches");
  // An empty directory is created, measured with lstat and removed, which gives the allocated size
  // of a bare folder (st_blocks times 512) on this filesystem.
  struct stat dst {};
  std::string probe = roots_.tree().Dir("home/Library/Caches/probe");
  ASSERT_EQ(::lstat(probe.c_str(), &dst), 0);
  ::rmdir(probe.c_str());
  const off_t dirBytes = static_cast<off_t>(dst.st_blocks) * 512;
  // 20 << 20 is 20971520 bytes (20 MiB); each cache folder's size is its own folder blocks plus
  // its file.
  const off_t threshold = 20 << 20;
  // Allocated sizes move in blocks: exactly at the line, and one block under.
  ASSERT_TRUE(testing::Allocated(caches + "/at.line/f", threshold - dirBytes));
  ASSERT_TRUE(testing::Allocated(caches + "/just.under/f", threshold - dirBytes - 4096));
  // Homebrew is passed as a skip path, and com.apple.big and CloudKit are left out by the scan
  // itself, even though each is twice the threshold.
  ASSERT_TRUE(testing::Allocated(caches + "/Homebrew/f", threshold * 2));
  ASSERT_TRUE(testing::Allocated(caches + "/com.apple.big/f", threshold * 2));
  ASSERT_TRUE(testing::Allocated(caches + "/CloudKit/f", threshold * 2));
  ASSERT_TRUE(testing::Allocated(caches + "/com.acme.editor/f", threshold + (1 << 20)));
  // Checks the block arithmetic above: just.under comes to exactly the threshold minus 4096.
  ASSERT_EQ(devclean::DirSize({}, caches + "/just.under"), threshold - 4096);
  // A link to Homebrew must not bring the skipped cache back under another name.
  wt::Link(caches + "/linked", caches + "/Homebrew");

  // A process runs from inside Editor.app, which drives both the cache warning and the app's
  // Blocked text.
  testing::RunningProgram prog(apps_ + "/Editor.app", "Editor");
  ASSERT_TRUE(prog.ok());
  auto r = Scan({}, {caches + "/Homebrew"});
  ASSERT_TRUE(r);
  // Two caches, largest first: com.acme.editor at 21 MiB plus folder blocks, then at.line at 20
  // MiB.
  ASSERT_EQ(r->Caches.size(), 2u);
  EXPECT_EQ(r->Caches[0].Name, "com.acme.editor");
  // A cache named by an installed app's identifier takes that app's name as its label; at.line
  // matches no app and keeps its folder name.
  EXPECT_EQ(r->Caches[0].Label, "Editor");
  EXPECT_EQ(r->Caches[0].Warning, "Editor is running; quit it first for best results");
  EXPECT_EQ(r->Caches[1].Name, "at.line");
  EXPECT_EQ(r->Caches[1].Label, "at.line");
  EXPECT_EQ(r->Caches[1].Warning, "");
  EXPECT_EQ(r->CacheBytes, r->Caches[0].Bytes + r->Caches[1].Bytes);
  ASSERT_EQ(r->Apps.size(), 1u);
  EXPECT_TRUE(r->Apps[0].Running);
  EXPECT_EQ(r->Apps[0].Blocked, "In use; quit it first");

  // The JSON form uses lower-case keys, omits version when it is empty (Editor was given none),
  // and always has a leftovers array.
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j["apps"][0]["blocked"], "In use; quit it first");
  EXPECT_FALSE(j["apps"][0].contains("version"));
  EXPECT_TRUE(j["leftovers"].is_array());
}

TEST_F(Inventory, EmptyScanListsAreArraysAndCancelGivesNoResult) {
  auto r = Scan({}, {});
  ASSERT_TRUE(r);
  nlohmann::ordered_json j = *r;
  // The first 66 characters show that empty lists are written as [] and zero totals as 0, in this
  // key order.
  EXPECT_EQ(j.dump().substr(0, 66), R"({"apps":[],"caches":[],"app_bytes":0,"cache_bytes":0,"leftovers":[)");

  ASSERT_TRUE(MakeBundles({{.path = apps_ + "/Editor.app", .id = "com.acme.editor"}}));
  std::stop_source stop;
  // The stop is requested before Scan starts, so the first cancellation check fails the whole scan
  // with kCancelled instead of giving a partial result.
  stop.request_stop();
  auto c = Scan(base::Context{stop.get_token(), std::nullopt}, {});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), base::ErrorKind::kCancelled);
}

TEST_F(Inventory, MovableOnlyWhereTheRealUserMayWrite) {
  // The tree root, the perm folder and the home are handed to nobody so that the dropped child can
  // reach the test folders.
  const std::string base = roots_.tree().Dir("perm", 0755);
  ASSERT_TRUE(wt::HandToNobody(roots_.tree().root()));
  ASSERT_TRUE(wt::HandToNobody(base));
  ASSERT_TRUE(wt::HandToNobody(roots_.home()));
  // nobody's folder with nobody's app; nobody's folder with root's app;
  // root's folder with nobody's app.
  std::string mine = roots_.tree().Dir("perm/mine/Own.app");
  std::string adminApp = roots_.tree().Dir("perm/mine/Admin.app");
  std::string locked = roots_.tree().Dir("perm/locked/Own.app");
  for (const std::string& p : {base + "/mine", mine}) ASSERT_EQ(::chown(p.c_str(), wt::kNobody, wt::kNobody), 0);
  ASSERT_EQ(::chown(locked.c_str(), wt::kNobody, wt::kNobody), 0);

  // RunInChild runs the lambda in a child process and returns its string, so dropping privileges
  // there leaves the parent as root. A DropPrivileges error string becomes the output and fails
  // the comparison below with that message.
  std::string out = wt::RunInChild([&] {
    if (auto e = wt::DropPrivileges(); !e.empty()) return e;
    std::string s;
    // The refusal is real: nobody cannot write the locked folder.
    s += std::string("sanity=") + (::mkdir((base + "/locked/x").c_str(), 0755) != 0 ? "refused" : "allowed") + "\n";
    auto msg = [](const base::Status& st) { return st ? std::string("ok") : st.error().message(); };
    s += "mine=" + msg(CheckMovable(mine)) + "\n";
    s += "admin=" + msg(CheckMovable(adminApp)) + "\n";
    s += "locked=" + msg(CheckMovable(locked)) + "\n";
    // Removing the root-owned app as nobody must fail with ErrNeedsAdmin; any other outcome is
    // written as "other".
    auto rm = RemoveApp(adminApp);
    s += std::string("remove=") + (!rm && rm.error().Is(ErrNeedsAdmin) ? "needs-admin" : "other") + "\n";
    return s;
  });
  // The locked case names the parent folder that cannot be written, not the bundle.
  EXPECT_EQ(out, "sanity=refused\nmine=ok\nadmin=installed by an administrator; remove it in Finder\nlocked=" + base +
                     "/locked isn't writable by you\nremove=needs-admin\n");
  // The failed removal left the admin app in place.
  EXPECT_TRUE(wt::Exists(adminApp));
}

}  // namespace
}  // namespace halvora::appclean
