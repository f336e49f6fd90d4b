// The background-reader decision: which executables count as helpers, the
// cached refusal with its event, the time limit, and the real /proc lookup
// against a live helper process.
#include "vfs/readers.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "macos/open_files.h"
#include "macos/process_path.h"

// Handed to posix_spawn in Spawn, so each child runs with this test's environment.
extern char** environ;

namespace halvora::vfs {
namespace {

using namespace std::chrono_literals;
using macos::ProcessesUsingPath;
using macos::ProcessPath;

// Each executable is checked under all four switch settings: with both on, the verdict is the OR
// of the two single-switch verdicts, and with both off nothing counts as a helper.
TEST(BackgroundReaderPath, Table) {
  struct Case {
    const char* exe;
    bool spotlight;  // verdict with only BlockSpotlight on
    bool quicklook;  // verdict with only BlockQuickLook on
  } cases[] = {
      {"/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Versions/A/Support/mdworker_shared", true, false},
      {"/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Support/mds_stores", true, false},
      {"/System/Library/Frameworks/CoreServices.framework/Frameworks/Metadata.framework/Support/mds", true, false},
      {"/usr/libexec/mediaanalysisd", true, false},
      {"/System/Library/PrivateFrameworks/StorageManagement.framework/storagemanagementd", true, false},
      {"/System/Library/Frameworks/QuickLook.framework/QuickLookSatellite", false, true},
      {"/System/Library/Frameworks/QuickLookThumbnailing.framework/Support/com.apple.quicklook.ThumbnailsAgent", false, true},
      {"/usr/bin/qlmanage", false, true},
      {"/usr/bin/QLManage", false, true},
      {"/System/Library/CoreServices/iconservicesagent", false, true},
      {"/Applications/TextEdit.app/Contents/MacOS/TextEdit", false, false},
      {"/usr/bin/qlmanage-wrapper", false, false},  // the tool's name must match whole
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBackgroundReaderPath(c.exe, true, false), c.spotlight) << c.exe;
    EXPECT_EQ(IsBackgroundReaderPath(c.exe, false, true), c.quicklook) << c.exe;
    EXPECT_EQ(IsBackgroundReaderPath(c.exe, true, true), c.spotlight || c.quicklook) << c.exe;
    EXPECT_FALSE(IsBackgroundReaderPath(c.exe, false, false)) << c.exe;
  }
}

// A scripted system: who holds which path, and each process's executable.
struct FakeSystem {
  // Guards holders, exes, asked and exeCalls. Both lookup lambdas and every fixture helper take
  // it, because the lookup may run as a detached task on another thread.
  std::mutex mu;
  std::map<std::string, std::vector<int>> holders;
  std::map<int, std::string> exes;
  std::vector<std::string> asked;  // paths looked up
  int exeCalls = 0;
  bool hang = false;               // the lookup waits until it is told to stop
  // Never notified. The hung lookup wakes only when its stop token is requested, through the
  // stop-aware wait of condition_variable_any.
  std::condition_variable_any cv;
  // Atomic because the hung task sets it on its own thread while the test polls it without the
  // mutex.
  std::atomic<bool> hungTaskDone{false};

  // The lambdas capture the owning shared_ptr, so an abandoned lookup that finishes after the
  // gate, or the test, is gone still has a live fake to write to.
  ProcessLookup Lookup(std::shared_ptr<FakeSystem> self) {
    return ProcessLookup{
        [self](const std::string& path, std::stop_token stop) {
          std::unique_lock lock(self->mu);
          self->asked.push_back(path);
          if (self->hang) {
            // The predicate is always false, so this returns only on a stop request. The mutex is
            // released while waiting, so exe lookups and fixture helpers can still run.
            self->cv.wait(lock, stop, [] { return false; });
            self->hungTaskDone = true;
            return std::vector<int>{};
          }
          // operator[] inserts an empty list for an unscripted path, so such a path has no
          // holders.
          return self->holders[path];
        },
        [self](int pid) {
          std::lock_guard lock(self->mu);
          ++self->exeCalls;
          // An unknown pid reads as an empty executable path, the same as kUnreadable.
          return self->exes[pid];
        },
    };
  }
};

// Passed as selfPid, so in the tables it plays the daemon's own process.
constexpr int kSelf = 4242;
constexpr int kEditor = 100, kMdworker = 101, kThumbs = 102, kQlmanage = 103, kUnreadable = 104;

class ReaderGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sys_->exes = {
        {kSelf, "/opt/halvora/halvora"},
        {kEditor, "/Applications/TextEdit.app/Contents/MacOS/TextEdit"},
        {kMdworker, "/System/Library/Metadata.framework/Support/mdworker_shared"},
        {kThumbs, "/System/Library/QuickLookThumbnailing.framework/Support/com.apple.quicklook.ThumbnailsAgent"},
        {kQlmanage, "/usr/bin/qlmanage"},
        {kUnreadable, ""},
    };
  }

  // Builds a gate over the fake system whose clock moves only when a test stores milliseconds in
  // clockMs_. lifetime is left unset, so verdicts last kVerdictLifetime.
  std::unique_ptr<BackgroundReaders> Gate(std::string mount = "/mnt/Halvora") {
    BackgroundReaders::Options o;
    o.mountPath = [mount] { return mount; };
    o.publish = [this](events::Event e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    };
    o.lookup = sys_->Lookup(sys_);
    o.lookupLimit = 2s;
    // For example, clockMs_ = 5000 reads 5s past base_, beyond the 3s verdict lifetime.
    o.now = [this] { return base_ + std::chrono::milliseconds(clockMs_.load()); };
    o.selfPid = kSelf;
    return std::make_unique<BackgroundReaders>(std::move(o));
  }
  void Hold(const std::string& drivePath, std::vector<int> pids) {
    std::lock_guard lock(sys_->mu);
    // Keyed by the mounted path, the default mount plus the drive path, because that is what the
    // gate asks the system about.
    sys_->holders["/mnt/Halvora" + drivePath] = std::move(pids);
  }
  size_t Lookups() {
    std::lock_guard lock(sys_->mu);
    return sys_->asked.size();
  }
  int ExeCalls() {
    std::lock_guard lock(sys_->mu);
    return sys_->exeCalls;
  }
  std::vector<events::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  std::shared_ptr<FakeSystem> sys_ = std::make_shared<FakeSystem>();
  BackgroundReaders::Clock::time_point base_ = BackgroundReaders::Clock::now();
  std::atomic<int64_t> clockMs_{0};
  std::mutex mu_;
  std::vector<events::Event> events_;
};

TEST_F(ReaderGateTest, VerdictByWhoHoldsTheFile) {
  // Per the table, a refusal needs every holder other than the daemon to be a helper of a
  // switched-on group. One ordinary or unreadable holder allows, and so does nobody at all.
  struct Case {
    const char* name;
    std::vector<int> holders;
    bool spotlight, quicklook;
    bool refuse;
  } cases[] = {
      {"indexer alone", {kMdworker}, true, false, true},
      {"indexer with its switch off", {kMdworker}, false, true, false},
      {"previewer and editor", {kThumbs, kEditor}, false, true, false},
      {"editor and previewer", {kEditor, kThumbs}, true, true, false},
      {"two kinds of helper", {kMdworker, kThumbs}, true, true, true},
      {"qlmanage", {kQlmanage}, false, true, true},
      {"nobody", {}, true, true, false},
      {"only the daemon itself", {kSelf}, true, true, false},
      {"the daemon and an indexer", {kSelf, kMdworker}, true, false, true},
      {"unreadable executable", {kUnreadable}, true, true, false},
      {"indexer and unreadable", {kMdworker, kUnreadable}, true, true, false},
  };
  // Each case gets a fresh gate and its own inode and path, so no verdict cached by an earlier
  // case can answer a later one.
  int64_t inode = 10;
  for (const auto& c : cases) {
    auto gate = Gate();
    std::string path = "/Docs/file" + std::to_string(inode) + ".pdf";
    Hold(path, c.holders);
    EXPECT_EQ(gate->Refuse(inode, path, "f.pdf", c.spotlight, c.quicklook), c.refuse) << c.name;
    ++inode;
  }
  // The lookup asks about the file's place in the mounted drive.
  ASSERT_FALSE(sys_->asked.empty());
  // The first case used inode 10, so its lookup came first: the mount path joined with the drive
  // path.
  EXPECT_EQ(sys_->asked.front(), "/mnt/Halvora/Docs/file10.pdf");
}

// Both switches off, or an empty mount path, settle the answer before any lookup. The first case
// also stores no verdict.
TEST_F(ReaderGateTest, NoLookupWhenSwitchedOffOrNotMounted) {
  Hold("/a.pdf", {kMdworker});
  auto gate = Gate();
  EXPECT_FALSE(gate->Refuse(1, "/a.pdf", "a.pdf", false, false));
  EXPECT_EQ(Lookups(), 0u);
  EXPECT_EQ(gate->VerdictCount(), 0u);

  auto unmounted = Gate("");
  EXPECT_FALSE(unmounted->Refuse(1, "/a.pdf", "a.pdf", true, true));
  EXPECT_EQ(Lookups(), 0u);
}

TEST_F(ReaderGateTest, RepeatedPreviewIsRefusedWithOneEvent) {
  Hold("/Docs/report.pdf", {kThumbs});
  auto gate = Gate();
  EXPECT_TRUE(gate->Refuse(7, "/Docs/report.pdf", "report.pdf", true, true));
  // One second in, the refusal made at 0 still holds, so the executable is not checked again.
  clockMs_ = 1000;
  EXPECT_TRUE(gate->Refuse(7, "/Docs/report.pdf", "report.pdf", true, true));
  EXPECT_EQ(ExeCalls(), 1) << "the same helper is not judged twice while its refusal holds";

  auto ev = Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Type, "sync");
  EXPECT_EQ(ev[0].Path, "/Docs/report.pdf");
  // The notice names the file by the name given to Refuse and the helper by the last part of its
  // executable path.
  EXPECT_EQ(ev[0].Message, "Kept report.pdf in the cloud: com.apple.quicklook.ThumbnailsAgent only wanted a preview");

  // After the verdict expires the helper is judged again, but the user hears once.
  clockMs_ = 5000;
  // At 5000ms the verdict from 0ms has expired, so exactly one new lookup and one executable check
  // run. The repeated refusal publishes nothing new.
  size_t before = Lookups();
  EXPECT_TRUE(gate->Refuse(7, "/Docs/report.pdf", "report.pdf", true, true));
  EXPECT_EQ(Lookups(), before + 1);
  EXPECT_EQ(ExeCalls(), 2);
  EXPECT_EQ(Events().size(), 1u);
}

// A refusal of a helper must not turn away the user's own program that opens
// the same file a moment later, nor outlive the switch that caused it.
TEST_F(ReaderGateTest, RefusalDoesNotOutliveWhatItWasAbout) {
  Hold("/Docs/notes.txt", {kMdworker});
  auto gate = Gate();
  ASSERT_TRUE(gate->Refuse(8, "/Docs/notes.txt", "notes.txt", true, true));

  clockMs_ = 500;
  // At 500ms an editor joins the indexer. The cached refusal named only kMdworker, so the question
  // is asked again and the open is allowed.
  Hold("/Docs/notes.txt", {kMdworker, kEditor});
  EXPECT_FALSE(gate->Refuse(8, "/Docs/notes.txt", "notes.txt", true, true));

  // An allow is cached for its lifetime without asking the system again.
  size_t before = Lookups();
  // The allow made at 500ms still holds at 1000ms, so no lookup runs.
  clockMs_ = 1000;
  EXPECT_FALSE(gate->Refuse(8, "/Docs/notes.txt", "notes.txt", true, true));
  EXPECT_EQ(Lookups(), before);

  // A fresh refusal, then Spotlight blocking is switched off: allowed at once.
  Hold("/Docs/other.txt", {kMdworker});
  // This refusal was made with only BlockSpotlight on. Asking with Spotlight off and Quick Look on
  // changes the switches, so the verdict does not apply and an indexer alone is allowed.
  ASSERT_TRUE(gate->Refuse(9, "/Docs/other.txt", "other.txt", true, false));
  EXPECT_FALSE(gate->Refuse(9, "/Docs/other.txt", "other.txt", false, true));
}

TEST_F(ReaderGateTest, SlowLookupAllowsAndStoresNothing) {
  sys_->hang = true;
  BackgroundReaders::Options o;
  // No publish, clock or selfPid is given, so the defaults apply.
  o.mountPath = [] { return std::string("/mnt/Halvora"); };
  o.lookup = sys_->Lookup(sys_);
  o.lookupLimit = 50ms;
  BackgroundReaders gate(std::move(o));

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.Refuse(3, "/slow.bin", "slow.bin", true, true));
  // The lookup never returns: any answer at all came from the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_EQ(gate.VerdictCount(), 0u);

  // The abandoned task is told to stop and finishes on its own.
  for (int i = 0; i < 12000 && !sys_->hungTaskDone; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(sys_->hungTaskDone);
}

TEST_F(ReaderGateTest, CacheIsEmptiedPastItsLimit) {
  auto gate = Gate();
  // Nobody holds "/f" in the fake, so every inode gets an allow verdict. 1100 of them pass
  // kVerdictCacheMax (1024), so the cache is emptied along the way.
  for (int64_t inode = 1; inode <= 1100; ++inode) gate->Refuse(inode, "/f", "f", true, true);
  EXPECT_LE(gate->VerdictCount(), kVerdictCacheMax + 1);
  EXPECT_GT(gate->VerdictCount(), 0u);
}

// A real helper: a copy of sleep under an indexer's name, holding a file open
// as its standard input, and the ordinary sleep holding the same file.
class RealProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("readers");
    ASSERT_TRUE(d);
    // Resolved with canonical so the paths the test compares match the resolved executable paths
    // the system reports.
    dir_ = std::filesystem::canonical(*d).string();
    ASSERT_TRUE(base::MakeDirs(dir_ + "/drive/Docs", 0755));
    ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/drive/Docs/report.pdf", "pdf bytes", 0644));
    // Named like Spotlight's worker, so the helper check takes this copy of sleep for an indexer.
    helper_ = dir_ + "/mdworker_shared";
    std::filesystem::copy_file(SleepPath(), helper_);
    std::filesystem::permissions(helper_, std::filesystem::perms(0755));
  }
  void TearDown() override {
    // Kills and reaps each child, so no sleep outlives the test or keeps holding files in the
    // directory removed next.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    base::RemoveAll(dir_);
  }

  static std::string SleepPath() {
    for (const char* p : {"/bin/sleep", "/usr/bin/sleep"}) {
      if (::access(p, X_OK) == 0) return std::filesystem::canonical(p).string();
    }
    return "/bin/sleep";
  }

  // Starts exe holding path open on its standard input; waits until /proc shows it.
  pid_t Spawn(const std::string& exe, const std::string& path) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child gets path opened read-only as descriptor 0, so it holds the file for as long as it
    // sleeps.
    posix_spawn_file_actions_addopen(&fa, 0, path.c_str(), O_RDONLY, 0);
    // Thirty seconds keeps the child alive through the test; TearDown ends it sooner.
    std::string arg0 = exe, arg1 = "30";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0) << exe;
    if (rc != 0) return 0;
    children_.push_back(pid);
    // Polls for up to about 2s (400 × 5ms) until the child reports exe as its executable and
    // appears among the file's holders. The pid is returned even if that never happens, and the
    // later expectations then fail.
    for (int i = 0; i < 400; ++i) {
      if (ProcessPath(pid) == exe) {
        auto holders = ProcessesUsingPath(path);
        if (std::find(holders.begin(), holders.end(), pid) != holders.end()) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return pid;
  }

  // No lookup is given, so this gate uses the platform's real process lookup against the spawned
  // children.
  std::unique_ptr<BackgroundReaders> Gate() {
    BackgroundReaders::Options o;
    o.mountPath = [this] { return dir_ + "/drive"; };
    o.publish = [this](events::Event e) { events_.push_back(std::move(e)); };
    return std::make_unique<BackgroundReaders>(std::move(o));
  }

  std::string dir_, helper_;
  std::vector<pid_t> children_;
  std::vector<events::Event> events_;
};

TEST_F(RealProcessTest, ProcLookupsSeeTheHelper) {
  std::string file = dir_ + "/drive/Docs/report.pdf";
  pid_t pid = Spawn(helper_, file);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(ProcessPath(pid), helper_);
  auto holders = ProcessesUsingPath(file);
  EXPECT_NE(std::find(holders.begin(), holders.end(), pid), holders.end());
  // A file nobody opened has no holders.
  EXPECT_TRUE(ProcessesUsingPath(dir_ + "/drive/Docs/other.pdf").empty());

  auto [bg, exe] = IsBackgroundIndexerProcess(pid, true, false);
  EXPECT_TRUE(bg);
  EXPECT_EQ(exe, helper_);
  // The helper counts only as an indexer, so Quick Look blocking alone does not catch it.
  EXPECT_FALSE(IsBackgroundIndexerProcess(pid, false, true).first);
  // Pid 0 and negative pids resolve to no executable.
  EXPECT_EQ(ProcessPath(0), "");
  EXPECT_EQ(ProcessPath(-5), "");
}

TEST_F(RealProcessTest, HelperAloneIsRefusedOrdinaryProgramIsAllowed) {
  std::string file = dir_ + "/drive/Docs/report.pdf";
  ASSERT_GT(Spawn(helper_, file), 0);

  auto gate = Gate();
  EXPECT_TRUE(gate->Refuse(42, "/Docs/report.pdf", "report.pdf", true, true));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].Message, "Kept report.pdf in the cloud: mdworker_shared only wanted a preview");
  // A fresh gate with BlockSpotlight off has no cached verdict, and the indexer alone is then
  // allowed.
  EXPECT_FALSE(Gate()->Refuse(42, "/Docs/report.pdf", "report.pdf", false, true));

  // The user's own program opens it too: allowed, even while the refusal is fresh.
  ASSERT_GT(Spawn(SleepPath(), file), 0);
  // An ordinary sleep now holds the file too. The fresh refusal named only the helper, so it no
  // longer applies and the open is allowed.
  EXPECT_FALSE(gate->Refuse(42, "/Docs/report.pdf", "report.pdf", true, true));
}

}  // namespace
}  // namespace halvora::vfs
