// What the disk tools say they freed, and what they leave because a program
// uses it, against the real daemon on a fake home: the figure a clean
// answers is held to du's view of the disk before and after, a hard link
// kept in Documents gives nothing back, and a folder a running program works
// in, runs from or holds a file in stays, named with the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "home_files.h"
#include "running_daemon.h"
#include "walk/testing/tree.h"

extern char** environ;

namespace halvora::testing {
namespace {

using nlohmann::json;
using walk::testing::Exists;
using walk::testing::File;
using walk::testing::Sized;

// A program left running in a folder (cwd), its standard input open on a
// file when given; killed and reaped when the test ends, however it ends.
class Program {
 public:
  Program(const std::string& path, const std::string& cwd, const std::string& input = "") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    if (!input.empty()) posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    std::string a0 = path, a1 = "600";
    char* argv[] = {a0.data(), a1.data(), nullptr};
    // Returns once the child runs the program: its folder and files are in
    // /proc from here on.
    if (::posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() { End(); }
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

// Allocated bytes under the folders as du counts them (a file of several
// names among them once), the disk's own view rather than the daemon's. Only
// the fixture's own folders are measured: the daemon's cache, and the drive
// it mounts in the home meanwhile, change as it works.
int64_t Du(const std::vector<std::string>& dirs) {
  std::vector<std::string> argv = {"du", "-s", "-c", "-B1", "-P"};
  argv.insert(argv.end(), dirs.begin(), dirs.end());
  cmdrun::SystemRunner runner;
  auto r = runner.Run({.argv = argv});
  if (!r || !r->ok()) return -1;
  std::string out = r->out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return std::stoll(out.substr(out.rfind('\n') + 1));
}

int64_t Blocks(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
}


json DevScan(RunningDaemon& d) {
  EXPECT_EQ(d.Call("GET", "/api/dev/scan?refresh=1").status, 200);
  json scan;
  EXPECT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/dev/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  }));
  return scan["result"];
}

json Item(const json& result, const std::string& path) {
  for (const json& it : result["items"])
    if (it["path"] == path) return it;
  return {};
}

TEST(DaemonFreed, AHardLinkKeptOutsideGivesNothingBackAndTheCleanSaysWhatDuSees) {
  RunningDaemon d("hv-freed-");
  const std::string project = d.home_ + "/Projects/web";
  File(project + "/package.json", "{}");
  const std::string big = Sized(project + "/node_modules/big.tgz", 4 << 20);
  Sized(project + "/node_modules/dep/index.js", 1 << 20);
  const std::string kept = d.home_ + "/Documents/big.tgz";
  walk::testing::Dir(d.home_ + "/Documents");
  ASSERT_EQ(::link(big.c_str(), kept.c_str()), 0);
  ASSERT_TRUE(d.Start({}, false));

  const json item = Item(DevScan(d), project + "/node_modules");
  ASSERT_TRUE(item.is_object()) << item.dump();
  // Offered at what removing it gives back: the 4 MB keep their other name.
  EXPECT_LT(item["bytes"].get<int64_t>(), int64_t{2} << 20) << item.dump();

  const std::vector<std::string> measured = {d.home_ + "/Projects", d.home_ + "/Documents"};
  const int64_t before = Du(measured);
  auto clean = d.Call("POST", "/api/dev/clean", json{{"paths", {item["path"]}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  const int64_t after = Du(measured);
  EXPECT_FALSE(Exists(project + "/node_modules"));
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"].get<int64_t>(), before - after) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], item["bytes"]) << clean.body;
  EXPECT_EQ(clean.json["pending_bytes"], 0) << clean.body;
  EXPECT_EQ(Blocks(kept), int64_t{4} << 20);
}

// The file's other name is removed while a program still reads it, so the
// only name left is in node_modules: its blocks come back only when the
// program closes it, and the clean says so.
TEST(DaemonFreed, AFileAProgramHoldsOpenIsNamedAsComingBackLater) {
  RunningDaemon d("hv-pending-");
  const std::string project = d.home_ + "/Projects/web";
  File(project + "/package.json", "{}");
  const std::string big = Sized(project + "/node_modules/big.tgz", 4 << 20);
  Sized(project + "/node_modules/dep/index.js", 1 << 20);
  const std::string other = d.home_ + "/Documents/big.tgz";
  walk::testing::Dir(d.home_ + "/Documents");
  ASSERT_EQ(::link(big.c_str(), other.c_str()), 0);
  Program reader("/bin/sleep", "/", other);
  ASSERT_GT(reader.pid(), 0);
  ASSERT_EQ(::unlink(other.c_str()), 0);
  const int64_t held = Blocks(big);
  ASSERT_TRUE(d.Start({}, false));

  const json item = Item(DevScan(d), project + "/node_modules");
  ASSERT_TRUE(item.is_object());
  auto clean = d.Call("POST", "/api/dev/clean", json{{"paths", {item["path"]}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_EQ(clean.json["pending_bytes"].get<int64_t>(), held) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"].get<int64_t>() + held, item["bytes"].get<int64_t>()) << clean.body;
  const std::string message = clean.json.value("message", "");
  EXPECT_TRUE(message.ends_with("; 4.0 MB more when the programs using it close")) << clean.body;
  reader.End();
}

// A virtual environment a program runs from and works in is kept and named;
// the other folder of the same clean goes.
TEST(DaemonFreed, AFolderARunningProgramUsesIsKeptAndNamed) {
  RunningDaemon d("hv-inuse-");
  const std::string py = d.home_ + "/Projects/tool";
  File(py + "/requirements.txt", "requests\n");
  const std::string venv = py + "/.venv";
  walk::testing::Dir(venv + "/bin");
  std::filesystem::copy_file("/bin/sleep", venv + "/bin/python3");
  File(venv + "/lib/site.py", "x = 1\n");
  const std::string web = d.home_ + "/Projects/web";
  File(web + "/package.json", "{}");
  Sized(web + "/node_modules/dep/index.js", 50000);
  Program python(venv + "/bin/python3", venv);
  ASSERT_GT(python.pid(), 0);
  ASSERT_TRUE(d.Start({}, false));

  const json result = DevScan(d);
  ASSERT_TRUE(Item(result, venv).is_object()) << result.dump();
  auto clean = d.Call("POST", "/api/dev/clean", json{{"paths", {venv, web + "/node_modules"}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  EXPECT_EQ(clean.json["removed"], 1) << clean.body;
  EXPECT_EQ(clean.json["errors"],
            json::array({venv + ": in use by python3, pid " + std::to_string(python.pid()) + ", kept"}))
      << clean.body;
  EXPECT_TRUE(Exists(venv + "/bin/python3"));
  EXPECT_TRUE(Exists(venv + "/lib/site.py"));
  EXPECT_FALSE(Exists(web + "/node_modules"));
  python.End();
}

// System junk: an old temporary folder a build still works in stays, the
// other old one goes, and what the clean says it freed is what du saw go.
TEST(DaemonFreed, JunkInUseIsKeptAndTheRestCountsWhatTheDiskGotBack) {
  RunningDaemon d("hv-junk-inuse-");
  const std::string busy = d.tmp_ + "/build-busy";
  Age(Sized(busy + "/out.o", 12000), 5);
  Age(busy, 5);
  const std::string idle = d.tmp_ + "/build-idle";
  const std::string linked = Sized(idle + "/linked.o", 1 << 20);
  Age(Sized(idle + "/out.o", 30000), 5);
  Age(linked, 5);
  Age(idle, 5);
  ASSERT_EQ(::link(linked.c_str(), (d.home_ + "/linked.o").c_str()), 0);
  Program make("/bin/sleep", busy);
  ASSERT_GT(make.pid(), 0);
  ASSERT_TRUE(d.Start({}, false));

  ASSERT_EQ(d.Call("GET", "/api/system/scan").status, 200);
  json scan;
  ASSERT_TRUE(Eventually([&] {
    scan = d.Call("GET", "/api/system/scan").json;
    return scan.is_object() && !scan["scanning"].get<bool>() && scan["result"].is_object();
  })) << scan.dump();
  int64_t offered = 0;
  for (const json& c : scan["result"]["categories"])
    if (c["id"] == "temp")
      for (const json& it : c["items"])
        if (it["path"] == idle) offered = it["bytes"];
  ASSERT_GT(offered, 0) << scan.dump();

  const std::vector<std::string> measured = {d.tmp_, d.home_ + "/linked.o"};
  const int64_t before = Du(measured);
  auto clean = d.Call("POST", "/api/system/clean", json{{"categories", {"temp"}}}.dump());
  ASSERT_EQ(clean.status, 200) << clean.body;
  const int64_t after = Du(measured);
  EXPECT_TRUE(Exists(busy + "/out.o"));
  EXPECT_FALSE(Exists(idle));
  EXPECT_TRUE(Exists(d.home_ + "/linked.o"));
  const std::string reason = "build-busy in use by sleep, pid " + std::to_string(make.pid()) + ", kept";
  bool named = false;
  for (const json& e : clean.json["errors"]) named = named || e.get<std::string>().ends_with(reason);
  EXPECT_TRUE(named) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"], offered) << clean.body;
  EXPECT_EQ(clean.json["freed_bytes"].get<int64_t>(), before - after) << clean.body;
  make.End();
}

// App leftovers: what an uninstalled app left, one folder of it still the
// working folder of a program; that folder stays, the rest of the group goes.
TEST(DaemonFreed, ALeftoverFolderAProgramWorksInIsKept) {
  RunningDaemon d("hv-leftover-inuse-");
  const std::string lib = d.home_ + "/Library";
  const std::string support = lib + "/Application Support/com.gone.tool";
  const std::string prefs = File(lib + "/Preferences/com.gone.tool.plist", "<plist/>");
  Sized(support + "/state", 30000);
  for (const std::string& p : {prefs, support + "/state", support}) Age(p, 40);
  walk::testing::Dir(d.home_ + "/Applications");
  Program helper("/bin/sleep", support);
  ASSERT_GT(helper.pid(), 0);
  ASSERT_TRUE(d.Start({}, false));

  json snap;
  ASSERT_TRUE(Eventually([&] {
    snap = d.Call("GET", "/api/apps/scan").json;
    return snap.is_object() && !snap.value("scanning", true) && snap["result"].is_object();
  })) << snap.dump();
  ASSERT_EQ(snap["result"]["leftovers"].size(), 1u) << snap.dump();
  ASSERT_EQ(snap["result"]["leftovers"][0]["id"], "gone") << snap.dump();

  const int64_t before = Du({lib});
  auto r = d.Call("POST", "/api/apps/leftovers/remove", R"({"ids":["gone"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t after = Du({lib});
  EXPECT_EQ(r.json["errors"],
            json::array({"com.gone.tool: in use by sleep, pid " + std::to_string(helper.pid()) + ", kept"}))
      << r.body;
  EXPECT_TRUE(Exists(support + "/state"));
  EXPECT_FALSE(Exists(prefs));
  EXPECT_EQ(r.json["freed_bytes"].get<int64_t>(), before - after) << r.body;
  helper.End();
}

// An uninstalled app whose big file keeps a hard link in Documents: the
// uninstall, its activity and the freed counter say what the disk got back,
// not the bundle's size.
TEST(DaemonFreed, AnUninstallCountsOnlyWhatTheDiskGotBack) {
  RunningDaemon d("hv-app-freed-");
  const std::string app = d.home_ + "/Applications/Editor.app";
  File(app + "/Contents/Info.plist",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
       "<key>CFBundleIdentifier</key><string>com.acme.editor</string></dict></plist>\n");
  Sized(app + "/Contents/MacOS/editor", 1 << 20);
  const std::string big = Sized(app + "/Contents/Resources/big.dat", 6 << 20);
  const std::string kept = d.home_ + "/Documents/big.dat";
  walk::testing::Dir(d.home_ + "/Documents");
  ASSERT_EQ(::link(big.c_str(), kept.c_str()), 0);
  ASSERT_TRUE(d.Start({}, false));

  json snap;
  ASSERT_TRUE(Eventually([&] {
    snap = d.Call("GET", "/api/apps/scan").json;
    return snap.is_object() && !snap.value("scanning", true) && snap["result"].is_object();
  })) << snap.dump();
  ASSERT_EQ(snap["result"]["apps"].size(), 1u) << snap.dump();

  const std::vector<std::string> measured = {d.home_ + "/Applications", d.home_ + "/Documents"};
  const int64_t before = Du(measured);
  auto r = d.Call("POST", "/api/apps/remove", json{{"paths", {app}}, {"include_data", false}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  const int64_t after = Du(measured);
  EXPECT_EQ(r.json["removed"], 1) << r.body;
  EXPECT_FALSE(Exists(app));
  EXPECT_EQ(Blocks(kept), int64_t{6} << 20);
  const int64_t freed = r.json["freed_bytes"].get<int64_t>();
  EXPECT_EQ(freed, before - after) << r.body;
  EXPECT_LT(freed, int64_t{2} << 20) << r.body;
  // Nothing else freed anything in this daemon's life: the total is this.
  EXPECT_EQ(d.Call("GET", "/api/recommendations").json.value("freed_total", int64_t{-1}), freed);
  bool logged = false;
  for (const json& a : d.Call("GET", "/api/activity").json)
    if (a.value("message", "") == "Uninstalled Editor") {
      logged = true;
      EXPECT_EQ(a.value("bytes", int64_t{-1}), freed) << a.dump();
    }
  EXPECT_TRUE(logged) << d.Call("GET", "/api/activity").body;
}

}  // namespace
}  // namespace halvora::testing
