// Removals that stay in their place, through the real daemon on a crafted
// home. A folder on the way to a scanned item swapped for a link before the
// clean (or while it runs) removes nothing where the link leads, and the item
// is reported skipped with nothing freed or recorded; a scan root that is a
// link out of the home is not entered; a node_modules thousands of levels
// deep is measured and removed by a daemon held to 1,024 descriptors; sizes
// and "freed" count a hard-linked file's data once.
//
// The swap cases run the daemon as the home's owner (as another user when
// the test runs as root, as CI does), who makes the swap towards a tree of
// their own. A daemon as root over another user's home does not start at
// all (daemon_lifecycle_test).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "cmdrun/runner.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

namespace halvora::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using walk::testing::Exists;
using walk::testing::File;
using walk::testing::Sized;

constexpr const char* kOther = "65534";

// Runs argv, as the other user when asOther; its output, or why it failed.
::testing::AssertionResult Sh(std::vector<std::string> argv, bool asOther = false) {
  if (asOther) {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", std::string("--reuid=") + kOther,
                               std::string("--regid=") + kOther, "--clear-groups"});
  }
  auto out = cmdrun::SystemRunner().Run({.argv = argv, .timeout = 120s});
  if (!out) return ::testing::AssertionFailure() << argv.front() << ": " << out.error().message();
  if (!out->ok()) return ::testing::AssertionFailure() << argv.back() << ": " << out->Describe() << " " << out->err;
  return ::testing::AssertionSuccess();
}

int64_t Du(const std::string& path) {
  auto out = cmdrun::SystemRunner().Run({.argv = {"du", "-s", "-B1", "-P", path}, .timeout = 120s});
  return out && out->ok() ? std::stoll(out->out) : -1;
}

bool Mentions(const json& errors, const std::string& what) {
  if (!errors.is_array()) return false;
  for (const json& e : errors)
    if (e.is_string() && e.get<std::string>().find(what) != std::string::npos) return true;
  return false;
}

// A clean that found its one item's way swapped: nothing removed where the
// link leads, nothing freed, the item reported skipped.
void ExpectSkipped(const Reply& clean, const std::string& theirs) {
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_TRUE(Exists(theirs)) << clean.body;
  EXPECT_EQ(clean.json["removed"], 0) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], 0) << clean.body;
  EXPECT_TRUE(Mentions(clean.json["errors"], "skipped")) << clean.body;
}

int ActivityRows(const RunningDaemon& d, const std::string& type) {
  int n = 0;
  for (const json& a : d.Call("GET", "/api/activity").json)
    if (a["event_type"] == type) ++n;
  return n;
}

class ConfinedRemoval : public ::testing::Test {
 protected:
  void SetUp() override { outside_ = d_.root_ + "/outside"; }

  // Who makes the swap: the home's owner, another user whenever the test
  // runs as root.
  bool swapAsOther() const { return ::geteuid() == 0; }

  // Hands the crafted tree to its owners and starts the daemon.
  ::testing::AssertionResult Start() {
    if (::geteuid() == 0) {
      // The daemon runs as the user and everything of the test is theirs,
      // the folder outside the place included.
      if (auto r = Sh({"chown", "-R", std::string(kOther) + ":" + kOther, d_.root_}); !r) return r;
      d_.wrap_ = {"/usr/bin/setpriv", std::string("--reuid=") + kOther, std::string("--regid=") + kOther,
                  "--clear-groups"};
    }
    auto started = d_.Start({}, false);
    if (!started || d_.wrap_.empty()) return started;
    // The daemon itself, not only the wrapper, runs as the user.
    std::ifstream status("/proc/" + std::to_string(d_.Pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:") && line.find(std::string("\t") + kOther + "\t") == std::string::npos) {
        return ::testing::AssertionFailure() << "the daemon is not the user's: " << line;
      }
    }
    return started;
  }

  // folder (in the home) becomes a link to target; the folder itself is kept
  // beside it as folder.real.
  ::testing::AssertionResult Swap(const std::string& folder, const std::string& target) {
    return Sh({"/bin/sh", "-c", "mv -- \"$1\" \"$1.real\" && ln -s -- \"$2\" \"$1\"", "sh", folder, target},
               swapAsOther());
  }

  RunningDaemon d_{"hv-confined-"};
  std::string outside_;
};

// ~/Projects/cm scanned, then made a link to another tree holding the same
// names: the clean removes nothing there and records nothing.
TEST_F(ConfinedRemoval, DeveloperCleanUnderAParentSwappedForALink) {
  const std::string project = d_.home_ + "/Projects/cm";
  File(project + "/package.json", "{}");
  Sized(project + "/node_modules/dep/index.js", 50000);
  const std::string theirs = Sized(outside_ + "/node_modules/dep/index.js", 50000);
  File(outside_ + "/package.json", "{}");
  ASSERT_TRUE(Start());

  d_.Call("GET", "/api/dev/scan");
  json scan = Settle(d_, "/api/dev/scan");
  json item;
  for (const json& it : scan["result"]["items"])
    if (it["path"] == project + "/node_modules") item = it;
  ASSERT_TRUE(item.is_object()) << scan.dump();

  ASSERT_TRUE(Swap(project, outside_));
  ExpectSkipped(d_.Call("POST", "/api/dev/clean", json{{"paths", {item["path"]}}}.dump()), theirs);
  EXPECT_TRUE(Exists(project + ".real/node_modules/dep/index.js"));
  EXPECT_EQ(d_.Call("GET", "/api/dev/history").json["items"].size(), 0u);
  EXPECT_EQ(ActivityRows(d_, "devclean"), 0);
}

// ~/Library/Caches scanned, then made a link: the cache clean removes
// nothing where it leads.
TEST_F(ConfinedRemoval, AppCacheCleanUnderASwappedCachesFolder) {
  const std::string caches = d_.home_ + "/Library/Caches";
  File(d_.home_ + "/Applications/Editor.app/Contents/Info.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>CFBundleIdentifier</key><string>com.acme.editor</string></dict></plist>\n");
  {
    ASSERT_TRUE(base::MakeDirs(caches + "/com.acme.editor", 0755));
    int fd = ::open((caches + "/com.acme.editor/blob").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::posix_fallocate(fd, 0, 21 << 20), 0);
    ::close(fd);
  }
  const std::string theirs = Sized(outside_ + "/com.acme.editor/blob", 50000);
  ASSERT_TRUE(Start());

  json snap = Settle(d_, "/api/apps/scan");
  ASSERT_EQ(snap["result"]["caches"].size(), 1u) << snap.dump();
  const std::string cache = snap["result"]["caches"][0]["path"];
  ASSERT_EQ(cache, caches + "/com.acme.editor");

  ASSERT_TRUE(Swap(caches, outside_));
  ExpectSkipped(d_.Call("POST", "/api/apps/caches/clean", json{{"paths", {cache}}}.dump()), theirs);
  EXPECT_TRUE(Exists(caches + ".real/com.acme.editor/blob"));
  EXPECT_EQ(ActivityRows(d_, "devclean"), 0);
}

// ~/.Trash made a link while Empty Trash is busy with its first item: the
// items after it are not looked for where the link leads.
TEST_F(ConfinedRemoval, EmptyTrashWhileTheTrashIsSwapped) {
  const std::string trash = d_.home_ + "/.Trash";
  // Enough files that the first item takes a while to remove.
  ASSERT_TRUE(base::MakeDirs(trash + "/a-big", 0755));
  for (int i = 0; i < 40000; ++i) {
    int fd = ::open((trash + "/a-big/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  Sized(trash + "/z-last/notes.txt", 5000);
  const std::string theirs = Sized(outside_ + "/z-last/notes.txt", 5000);
  ASSERT_TRUE(Start());

  Reply clean;
  std::thread cleaner([&] { clean = d_.Call("POST", "/api/system/clean", json{{"categories", {"trash"}}}.dump()); });
  bool swapped = false;
  auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end) {
    json p = d_.Call("GET", "/api/clean/progress?kind=system").json;
    if (p.is_object() && p.value("current", "").find("a-big") != std::string::npos) {
      swapped = static_cast<bool>(Swap(trash, outside_));
      break;
    }
  }
  cleaner.join();
  ASSERT_TRUE(swapped) << "the clean never showed its first item";
  ASSERT_EQ(clean.status, 200) << clean.body;
  // The swap came before the last item was reached (else this run proves nothing).
  ASSERT_TRUE(Exists(trash + ".real/z-last/notes.txt")) << "the swap came too late: " << clean.body;
  EXPECT_TRUE(Exists(theirs)) << clean.body;
  EXPECT_TRUE(Mentions(clean.json["errors"], "z-last skipped")) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
}

// ~/Code links to a tree outside the home and ~/dev to a folder inside it:
// the first is not scanned, the second is, under its own name in the home,
// and its folder cleans.
TEST(DaemonConfinedScan, ScanRootsThatLinkOutOfTheHomeAreNotEntered) {
  RunningDaemon d("hv-confined-roots-");
  const std::string elsewhere = d.root_ + "/elsewhere";
  File(elsewhere + "/app/package.json", "{}");
  const std::string theirs = Sized(elsewhere + "/app/node_modules/x/index.js", 50000);
  ASSERT_EQ(::symlink(elsewhere.c_str(), (d.home_ + "/Code").c_str()), 0);
  File(d.home_ + "/work/dev/site/package.json", "{}");
  Sized(d.home_ + "/work/dev/site/node_modules/y/index.js", 50000);
  ASSERT_EQ(::symlink("work/dev", (d.home_ + "/dev").c_str()), 0);
  ASSERT_TRUE(d.Start({}, false));

  d.Call("GET", "/api/dev/scan");
  json result = Settle(d, "/api/dev/scan")["result"];
  EXPECT_EQ(result["roots"], json::array({d.home_ + "/work/dev"})) << result.dump();
  ASSERT_EQ(result["items"].size(), 1u) << result.dump();
  EXPECT_EQ(result["items"][0]["path"], d.home_ + "/work/dev/site/node_modules");

  auto clean = d.Call("POST", "/api/dev/clean", json{{"paths", {result["items"][0]["path"]}}}.dump());
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_FALSE(Exists(d.home_ + "/work/dev/site/node_modules"));
  EXPECT_TRUE(Exists(theirs));
}

// A node_modules 5,000 levels deep, with a file under two names, in a
// daemon held to 1,024 descriptors: the scan measures what du measures and
// the clean removes all of it.
TEST(DaemonConfinedScan, DeepNodeModulesIsMeasuredAndRemovedUnderTheDescriptorLimit) {
  RunningDaemon d("hv-confined-deep-");
  const std::string project = d.home_ + "/Projects/deep";
  const std::string modules = project + "/node_modules";
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)Sh({"rm", "-rf", "--", path}); }  // rm copes with any depth
  } cleanup{project};
  File(project + "/package.json", "{}");
  ASSERT_TRUE(walk::testing::DeepChain(modules, 5000, "a", "index.js", 3000));
  Sized(modules + "/big.bin", 1 << 20);
  ASSERT_EQ(::link((modules + "/big.bin").c_str(), (modules + "/a/big-again.bin").c_str()), 0);
  const int64_t du = Du(modules);
  ASSERT_GT(du, 5000 * 4096);
  d.wrap_ = {"/usr/bin/prlimit", "--nofile=1024:1024", "--"};
  ASSERT_TRUE(d.Start({}, false));

  d.Call("GET", "/api/dev/scan");
  json result = Settle(d, "/api/dev/scan", 300s)["result"];
  json item;
  for (const json& it : result["items"])
    if (it["path"] == modules) item = it;
  ASSERT_TRUE(item.is_object()) << result.dump();
  EXPECT_EQ(item["bytes"], du);

  auto clean = d.Call("POST", "/api/dev/clean", json{{"paths", {modules}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_TRUE(clean.json["errors"].is_null()) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], du) << clean.body;
  EXPECT_FALSE(Exists(modules));
}

// A duplicate whose data keeps another name outside the scanned folders
// gives nothing back when it goes: nothing is freed, counted or said.
TEST(DaemonConfinedScan, RemovingAHardLinkedDuplicateFreesNothing) {
  RunningDaemon d("hv-confined-dupes-");
  std::string data(3 << 20, 'q');
  for (size_t i = 0; i < data.size(); i += 997) data[i] = static_cast<char>(i * 7);
  // Each copy also lives under a second name outside the scanned folders
  // (made before the scan: a new link changes the file's status time, which
  // would mark it changed since the scan).
  const std::string docs = File(d.home_ + "/Documents/thesis.pdf", data);
  const std::string downloads = File(d.home_ + "/Downloads/thesis (1).pdf", data);
  ASSERT_TRUE(base::MakeDirs(d.home_ + "/Archive", 0755));
  ASSERT_EQ(::link(docs.c_str(), (d.home_ + "/Archive/a.pdf").c_str()), 0);
  ASSERT_EQ(::link(downloads.c_str(), (d.home_ + "/Archive/b.pdf").c_str()), 0);
  ASSERT_TRUE(d.Start({}, false));

  json snap = Settle(d, "/api/dupes/scan");
  ASSERT_EQ(snap["result"]["groups"].size(), 1u) << snap.dump();
  const json group = snap["result"]["groups"][0];
  const std::string keep = group["keep"];
  std::string extra;
  for (const json& f : group["files"])
    if (f["path"] != keep) extra = f["path"];
  ASSERT_FALSE(extra.empty()) << group.dump();

  auto r = d.Call("POST", "/api/dupes/remove", json{{"paths", {extra}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json["removed"], 1) << r.body;
  EXPECT_EQ(r.json["freed_bytes"], 0) << r.body;
  EXPECT_FALSE(Exists(extra));
  EXPECT_TRUE(Exists(d.home_ + "/Archive/a.pdf"));
  EXPECT_TRUE(Exists(d.home_ + "/Archive/b.pdf"));
  EXPECT_EQ(ActivityRows(d, "devclean"), 0);
}

}  // namespace
}  // namespace halvora::testing
