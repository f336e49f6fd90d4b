// The app cleaner through the real daemon's HTTP API, on a scratch home
// folder holding ~/Applications and ~/Library (this machine has no
// /Applications, so the daemon sees only the test's bundles).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "home_files.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using walk::testing::Exists;

// Creates the parent folder (path + "/.." cleaned) first, then writes data atomically with mode
// 0644; either failure fails the test.
void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::MakeDirs(base::CleanPath(path + "/.."), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644));
}

// Lays out a minimal bundle: an Info.plist with the bundle id and version 2.0, and a 40,000-byte
// executable so the app has a size to report.
void Bundle(const std::string& path, const std::string& id) {
  Write(path + "/Contents/Info.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>CFBundleIdentifier</key><string>" + id + "</string>"
        "<key>CFBundleShortVersionString</key><string>2.0</string></dict></plist>\n");
  Write(path + "/Contents/MacOS/bin", std::string(40000, 'b'));
}



TEST(DaemonApps, ScansAndCleansAppsCachesAndLeftovers) {
  RunningDaemon d("hv-daemon-apps-");
  const std::string lib = d.home_ + "/Library";
  const std::string app = d.home_ + "/Applications/Editor.app";
  // One installed app with support data, plus a preference plist for a bundle id no app carries,
  // aged with Age; the scan below expects it as the only leftover.
  Bundle(app, "com.acme.editor");
  Write(lib + "/Application Support/com.acme.editor/state", std::string(30000, 's'));
  Write(lib + "/Preferences/com.gone.tool.plist", "<plist/>");
  Age(lib + "/Preferences/com.gone.tool.plist", 40);
  {
    ASSERT_TRUE(base::MakeDirs(lib + "/Caches/com.acme.editor", 0755));
    int fd = ::open((lib + "/Caches/com.acme.editor/blob").c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // Reserves 21 << 20 = 22,020,096 bytes of blocks without writing them, so the cache has a real
    // on-disk size.
    ASSERT_EQ(::posix_fallocate(fd, 0, 21 << 20), 0);
    ::close(fd);
  }
  ASSERT_TRUE(d.Start({}, false));

  // The settled snapshot holds the scan under "result"; exactly one app, one cache and one
  // leftover are expected.
  auto snap = Settle(d, "/api/apps/scan");
  auto result = snap["result"];
  ASSERT_EQ(result["apps"].size(), 1u) << snap.dump();
  auto editor = result["apps"][0];
  EXPECT_EQ(editor["name"], "Editor");
  EXPECT_EQ(editor["bundle_id"], "com.acme.editor");
  EXPECT_EQ(editor["version"], "2.0");
  // Support data is listed before the cache, in that order.
  EXPECT_EQ(editor["data_paths"],
            nlohmann::json({lib + "/Application Support/com.acme.editor", lib + "/Caches/com.acme.editor"}));
  ASSERT_EQ(result["caches"].size(), 1u);
  const int64_t cacheBytes = result["caches"][0]["bytes"];
  EXPECT_EQ(result["caches"][0]["label"], "Editor");
  ASSERT_EQ(result["leftovers"].size(), 1u);
  EXPECT_EQ(result["leftovers"][0]["id"], "gone");

  // A path that is no app bundle gets no icon.
  EXPECT_EQ(d.Call("GET", "/api/apps/icon?path=/etc").status, 404);

  auto r = d.Call("POST", "/api/apps/leftovers/remove", R"({"ids":["gone"]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["removed"], 1);
  EXPECT_EQ(r.json["errors"], nlohmann::json::array());
  EXPECT_FALSE(Exists(lib + "/Preferences/com.gone.tool.plist"));

  // Cleaning the cache removes the folder itself, not just its contents.
  r = d.Call("POST", "/api/apps/caches/clean", nlohmann::json{{"paths", {lib + "/Caches/com.acme.editor"}}}.dump());
  EXPECT_EQ(r.json["removed"], 1) << r.body;
  EXPECT_FALSE(Exists(lib + "/Caches/com.acme.editor"));

  r = d.Call("POST", "/api/apps/remove", nlohmann::json{{"paths", {app}}, {"include_data", true}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["removed"], 1) << r.body;
  // Here errors comes back null, whereas the leftover removal above answered an empty array.
  EXPECT_TRUE(r.json["errors"].is_null());
  // The cache, one of its data paths, went first: only what was there counts.
  EXPECT_EQ(r.json["freed_bytes"], editor["bytes"].get<int64_t>() + editor["data_bytes"].get<int64_t>() - cacheBytes);
  EXPECT_FALSE(Exists(app));
  EXPECT_FALSE(Exists(lib + "/Application Support/com.acme.editor"));
  // The removal leaves a ~/.halvora/removing folder in place.
  EXPECT_TRUE(Exists(d.home_ + "/.halvora/removing"));

  // A fresh scan finds nothing left in any of the three lists.
  auto after = d.Call("GET", "/api/apps/scan").json["result"];
  EXPECT_TRUE(after["apps"].empty());
  EXPECT_TRUE(after["caches"].empty());
  EXPECT_TRUE(after["leftovers"].empty());
  // The apps progress keeps its title after the uninstall but is no longer active.
  r = d.Call("GET", "/api/clean/progress?kind=apps");
  EXPECT_EQ(r.json["title"], "Uninstalling apps");
  EXPECT_EQ(r.json["active"], false);
}

}  // namespace
}  // namespace halvora::testing
