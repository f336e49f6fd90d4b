// The duplicate finder and the space map through the real daemon's HTTP
// API, on a scratch home folder of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <set>
#include <string>

#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

// Fills n bytes with seed and alters every 997th byte from its index and seed, so two calls with
// different seeds give files of equal size but different content; for 3 << 20 bytes that is 3156
// altered bytes.
std::string Content(size_t n, char seed) {
  std::string s(n, seed);
  for (size_t i = 0; i < n; i += 997) s[i] = static_cast<char>(i * 7 + seed);
  return s;
}

// Makes the parent folder, found by cleaning path + "/..", before the write, which could not
// create it.
void Write(const std::string& path, const std::string& data) {
  ASSERT_TRUE(base::MakeDirs(base::CleanPath(path + "/.."), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, data, 0644));
}

// Three identical copies, one inside node_modules, and one different file of the same size: the
// test expects only two copies scanned into the single group, so the node_modules copy stays out.
TEST(DaemonTools, FindsAndRemovesDuplicatesAndMapsTheHome) {
  RunningDaemon d("hv-daemon-tools-");
  std::string data = Content(3 << 20, 'q');
  Write(d.home_ + "/Documents/thesis.pdf", data);
  Write(d.home_ + "/Downloads/thesis (1).pdf", data);
  Write(d.home_ + "/Downloads/other.pdf", Content(3 << 20, 'r'));
  Write(d.home_ + "/Downloads/node_modules/thesis.pdf", data);
  ASSERT_TRUE(d.Start({}, false));

  auto snap = Settle(d, "/api/dupes/scan");
  ASSERT_TRUE(snap["result"].is_object()) << snap.dump();
  EXPECT_EQ(snap["result"]["scanned"], 3);
  ASSERT_EQ(snap["result"]["groups"].size(), 1u);
  auto group = snap["result"]["groups"][0];
  // Wasted is one copy's bytes: the two-file group frees one copy when the extra goes.
  EXPECT_EQ(group["wasted"], 3 << 20);
  EXPECT_EQ(group["kind"], "document");
  ASSERT_EQ(group["files"].size(), 2u);
  std::string extra = group["files"][1]["path"];
  std::string kept = group["keep"];

  // A request that names the kept copy too is expected to remove nothing and report one error, so
  // the extra survives to the next call.
  auto r = d.Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {extra, kept}}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["removed"], 0);
  EXPECT_EQ(r.json["errors"].size(), 1u);
  r = d.Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {extra}}}.dump());
  EXPECT_EQ(r.json["removed"], 1) << r.body;
  EXPECT_EQ(::access(extra.c_str(), F_OK), -1);
  EXPECT_EQ(::access(kept.c_str(), F_OK), 0);
  // The stored scan result drops the emptied group without a new scan being asked for.
  EXPECT_EQ(d.Call("GET", "/api/dupes/scan").json["result"]["groups"].size(), 0u);

  auto map = Settle(d, "/api/spacemap");
  ASSERT_TRUE(map["result"].is_object()) << map.dump();
  EXPECT_EQ(map["result"]["root"]["name"], "This computer");
  // At least the two different 3 MiB files still on disk are measured.
  EXPECT_GE(map["result"]["measured"].get<int64_t>(), 2 * (3 << 20));
  EXPECT_GT(map["result"]["used"].get<int64_t>(), 0);

  r = d.Call("GET", "/api/clean/progress?kind=docker");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["active"], false);
  // A path outside the scratch home is refused with 403.
  r = d.Call("POST", "/api/reveal", R"({"path":"/etc/passwd"})");
  EXPECT_EQ(r.status, 403);
}

// Copies at the bottom of a chain of 5,000 folders in the home: the daemon's
// duplicate scan groups them, its space map counts every file of the chain
// and a copy found down there is removed, though no path down there fits in
// one system call.
TEST(DaemonTools, ScansAndRemovalsReachTheBottomOfAChainDeeperThanAnyPath) {
  constexpr int kDepth = 5000;
  RunningDaemon d("hv-daemon-deep-");
  const std::string top = d.home_ + "/Documents/deep";
  ASSERT_TRUE(walk::testing::DeepChain(top, kDepth));
  const std::string data = Content(2 << 20, 'z');
  // The bottom folder is opened as a descriptor: its full path is longer than PATH_MAX, so the
  // copies are written with openat relative to it.
  int bottom = walk::testing::OpenChainBottom(top, kDepth);
  ASSERT_GE(bottom, 0);
  for (const char* name : {"one.mov", "two.mov"}) {
    int fd = ::openat(bottom, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  ::close(bottom);
  ASSERT_TRUE(d.Start({}, false));

  auto snap = Settle(d, "/api/dupes/scan");
  ASSERT_TRUE(snap["result"].is_object()) << snap.dump().substr(0, 2000);
  EXPECT_EQ(snap["result"]["unreadable_folders"], 0);
  ASSERT_EQ(snap["result"]["groups"].size(), 1u);
  std::set<std::string> paths;
  for (const auto& f : snap["result"]["groups"][0]["files"]) paths.insert(f["path"].get<std::string>());
  const std::string deep = walk::testing::ChainPath(top, kDepth);
  // Guards the premise: if the chain's path fit in PATH_MAX, the test would not prove deep paths
  // are handled.
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  EXPECT_EQ(paths, (std::set<std::string>{deep + "/one.mov", deep + "/two.mov"}));

  auto map = Settle(d, "/api/spacemap");
  ASSERT_TRUE(map["result"].is_object()) << map.dump().substr(0, 2000);
  EXPECT_EQ(map["result"]["unreadable_folders"], 0);
  nlohmann::json home;
  for (const auto& c : map["result"]["root"]["children"])
    if (c["name"] == "Home") home = c;
  ASSERT_TRUE(home.is_object()) << map["result"]["root"].dump();
  // The chain's one small file per level and the two copies, beside
  // whatever the daemon keeps in the home itself.
  EXPECT_GE(home["files"].get<int64_t>(), kDepth + 2);
  // At least the two 2 MiB copies, whatever else the home holds.
  EXPECT_GE(home["bytes"].get<int64_t>(), 2 * (2 << 20));

  auto r = d.Call("POST", "/api/dupes/remove", nlohmann::json{{"paths", {deep + "/two.mov"}}}.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json["removed"], 1) << r.body.substr(0, 2000);
  EXPECT_EQ(r.json["errors"].size(), 0u) << r.body.substr(0, 2000);
  EXPECT_EQ(d.Call("GET", "/api/dupes/scan").json["result"]["groups"].size(), 0u);
  // Reopened after removal, since only a descriptor-relative lookup can check the bottom folder.
  bottom = walk::testing::OpenChainBottom(top, kDepth);
  ASSERT_GE(bottom, 0);
  struct stat st {};
  // The removed copy must be gone with ENOENT, not just unreachable through some other error.
  EXPECT_EQ(::fstatat(bottom, "two.mov", &st, AT_SYMLINK_NOFOLLOW), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(::fstatat(bottom, "one.mov", &st, AT_SYMLINK_NOFOLLOW), 0) << "the copy kept stays";
  ::close(bottom);
}

}  // namespace
}  // namespace halvora::testing
