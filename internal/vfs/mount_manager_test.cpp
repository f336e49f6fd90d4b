// Tests of the mount manager's decisions against a mount table the test
// plays: which commands it runs and with what, what it reports and
// announces, how it treats mounts it finds at the path, and how Mount,
// Unmount and Status behave while a mount is under way. The NFS server is
// real; the mount command is a fake. Real mounts are in mount_drive_test.cpp.
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <set>

#include <gmock/gmock.h>

#include "macos/platform_words.h"
#include "macos/testing/fake_platform.h"
#include "vfs/mount_manager_fixture.h"

namespace halvora::vfs {
namespace {

using namespace std::chrono_literals;
using cmdrun::Command;
using cmdrun::Output;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kFakeTool = "/fake/mount_nfs";

std::string RealPath(const std::string& p) {
  char buf[PATH_MAX];
  return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
}

// The mount table, unmounting and the liveness probe as the manager sees them.
class FakeSystem {
 public:
  void Put(const std::string& path, const std::string& source, const std::string& type) {
    std::lock_guard l(mu_);
    table_[path] = fusemount::MountEntry{
        .source = source, .mount_point = path, .fs_type = type, .device = makedev(0, 99)};
  }
  void PutOurs(const std::string& path) { Put(path, kMountSourceName, std::string(fusemount::kFsType)); }
  void Eject(const std::string& path) {
    std::lock_guard l(mu_);
    table_.erase(path);
  }
  bool Has(const std::string& path) {
    std::lock_guard l(mu_);
    return table_.contains(path);
  }
  // The mount at path refuses every unmount (a process is inside).
  void Pin(const std::string& path) {
    std::lock_guard l(mu_);
    pinned_.insert(path);
  }
  void Unpin(const std::string& path) {
    std::lock_guard l(mu_);
    pinned_.erase(path);
  }

  std::optional<fusemount::MountEntry> Find(const std::string& path) {
    std::lock_guard l(mu_);
    auto it = table_.find(path);
    if (it == table_.end()) return std::nullopt;
    return it->second;
  }
  base::Status Unmount(const std::string& path, bool force) {
    std::lock_guard l(mu_);
    unmounts.push_back(path + (force ? " force" : ""));
    if (pinned_.contains(path)) return base::Fail("busy");
    table_.erase(path);
    return {};
  }

  std::atomic<bool> alive{true};
  std::atomic<bool> serving{true};
  std::vector<std::string> unmounts;
  std::vector<std::string> probes;
  std::vector<std::string> killed;

 private:
  std::mutex mu_;
  std::map<std::string, fusemount::MountEntry> table_;
  std::set<std::string> pinned_;
};

Output Exit(int code, std::string err = {}, std::string out = {}) {
  Output o;
  o.exit_code = code;
  o.err = std::move(err);
  o.out = std::move(out);
  return o;
}

class MountManagerTest : public testing::MountDriveTest {
 protected:
  void SetUp() override {
    MountDriveTest::SetUp();
    cmdrun::SetToolPath(kMountTool, kFakeTool);
    // By default the mount command mounts our drive where it was asked to.
    runner_ = std::make_shared<cmdrun::FakeRunner>([this](const Command& c) -> base::Result<Output> {
      if (onMount_) return onMount_(c);
      sys_.PutOurs(c.argv.back());
      return Exit(0);
    });
  }
  void TearDown() override {
    cmdrun::ResetToolPaths();
    MountDriveTest::TearDown();
  }

  std::unique_ptr<MountManager> Make(const std::string& path) {
    MountManager::Options o;
    o.runner = runner_;
    o.preferredPort = port_;
    o.findMount = [this](const std::string& p) { return sys_.Find(p); };
    o.unmount = [this](const std::string& p, bool force) { return sys_.Unmount(p, force); };
    o.alive = [this](const std::string& p, std::chrono::milliseconds) {
      sys_.probes.push_back(p);
      return sys_.alive.load();
    };
    o.killStale = [this](const std::string& p) { sys_.killed.push_back(p); };
    o.serving = [this](const std::string&) { return sys_.serving.load(); };
    o.follows = [this](const std::string&) { return follows_.load(); };
    return std::make_unique<MountManager>(ufs_, bus_, path, o);
  }
  std::unique_ptr<MountManager> Make() { return Make(mountPath_); }

  std::vector<Command> MountCalls() { return runner_->calls(); }

  FakeSystem sys_;
  std::shared_ptr<cmdrun::FakeRunner> runner_;
  std::function<base::Result<Output>(const Command&)> onMount_;
  std::atomic<bool> follows_{false};  // the mount program reads our port file
};

// Holds a loopback port so the server has to fall back to another one.
class PortHolder {
 public:
  explicit PortHolder(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 1) == 0;
  }
  ~PortHolder() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(MountManagerTest, MountServesOnAFallbackPortAndReportsTheDrive) {
  PortHolder taken(port_);
  ASSERT_TRUE(taken.ok());
  auto mgr = Make();
  EXPECT_EQ(mgr->Port(), 0);

  ASSERT_TRUE(mgr->Mount());
  const int port = mgr->Port();
  ASSERT_GT(port, 0);
  EXPECT_NE(port, port_);
  auto calls = MountCalls();
  ASSERT_EQ(calls.size(), 1u);
  const std::string opts = "port=" + std::to_string(port) + ",mountport=" + std::to_string(port) +
                           ",localhost,vers=3,tcp,hard,intr,locallocks,noacl,rdirplus,nonegnamecache";
  EXPECT_THAT(calls[0].argv, ElementsAre(kFakeTool, "-o", opts, "Halvora:/Halvora", mountPath_));
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(25s));
  EXPECT_THAT(sys_.killed, ElementsAre(mountPath_));
  struct stat st {};
  ASSERT_EQ(::stat(mountPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  auto events = MountEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Path, mountPath_);
  EXPECT_EQ(events[0].Message, "Mounted unified drive at " + mountPath_);

  nlohmann::ordered_json want = {{"fuse_t_installed", true}, {"fuse_t_built", true},      {"mounted", true},
                                 {"mounting", false},        {"mount_path", mountPath_}, {"driver", "builtin"}};
  EXPECT_EQ(ToJSON(mgr->Status()), want);

  // Mounted already: nothing runs, nothing is announced.
  ASSERT_TRUE(mgr->Mount());
  EXPECT_EQ(MountCalls().size(), 1u);
  EXPECT_THAT(MountEvents(), IsEmpty());

  // The path cannot move under a mounted drive.
  mgr->SetMountPath(dir_ + "/Elsewhere");
  EXPECT_EQ(mgr->MountPath(), mountPath_);

  // Ejected behind the manager's back: the status follows the table.
  sys_.Eject(mountPath_);
  EXPECT_FALSE(mgr->Status().Mounted);
  EXPECT_EQ(ToJSON(mgr->Status())["mounted"], false);

  // The server is one per manager: a new mount reuses the port.
  ASSERT_TRUE(mgr->Mount());
  EXPECT_EQ(mgr->Port(), port);
  EXPECT_EQ(MountCalls().size(), 2u);
}

TEST_F(MountManagerTest, MountFailuresAreWordedAndKept) {
  struct Case {
    const char* name;
    std::function<base::Result<Output>(FakeSystem&, const Command&)> run;
    std::string want;
    bool leavesNothingMounted = true;
  };
  const std::vector<Case> cases = {
      {"its output, trimmed", [](FakeSystem&, const Command&) { return Exit(1, "  halvora-mount: boom \n", "\n"); },
       "mount failed: halvora-mount: boom"},
      {"standard output counts too", [](FakeSystem&, const Command&) { return Exit(1, "", "nope\n"); },
       "mount failed: nope"},
      {"silent failure", [](FakeSystem&, const Command&) { return Exit(3); }, "mount failed: exit status 3"},
      {"time limit",
       [](FakeSystem&, const Command&) {
         Output o = Exit(-1, "partial");
         o.timed_out = true;
         o.term_signal = SIGKILL;
         return o;
       },
       std::string("mount failed: ") + kMountTimedOutText},
      {"cannot start",
       [](FakeSystem&, const Command&) -> base::Result<Output> {
         return base::Fail("fork/exec /fake/mount_nfs: no such file or directory");
       },
       "mount failed: fork/exec /fake/mount_nfs: no such file or directory"},
      {"half mounted, then failed",
       [](FakeSystem& sys, const Command& c) {
         sys.PutOurs(c.argv.back());
         return Exit(1, "late failure");
       },
       "mount failed: late failure"},
      {"succeeded without a drive", [](FakeSystem&, const Command&) { return Exit(0); },
       "mount finished but the drive did not appear"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    onMount_ = [&](const Command& cmd) { return c.run(sys_, cmd); };
    auto mgr = Make();
    auto r = mgr->Mount();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    auto st = mgr->Status();
    EXPECT_EQ(st.LastError, c.want);
    EXPECT_FALSE(st.Mounted);
    EXPECT_FALSE(st.Mounting);
    EXPECT_FALSE(sys_.Has(mountPath_)) << "a half-made mount is taken away";
    EXPECT_THAT(MountEvents(), IsEmpty());
  }

  // The next attempt starts clean, and a success clears the error.
  onMount_ = nullptr;
  auto mgr = Make();
  onMount_ = [](const Command&) { return Exit(1, "first"); };
  ASSERT_FALSE(mgr->Mount());
  EXPECT_EQ(mgr->Status().LastError, "mount failed: first");
  onMount_ = nullptr;
  ASSERT_TRUE(mgr->Mount());
  EXPECT_EQ(mgr->Status().LastError, "");
  EXPECT_FALSE(ToJSON(mgr->Status()).contains("last_error"));
}

TEST_F(MountManagerTest, WhatIsAlreadyAtTheMountPath) {
  struct Case {
    const char* name;
    std::string source, type;
    bool alive;
    bool holdPreferredPort;
    bool pinned;
    bool wantOk;
    std::string wantMessage;  // the event, or the error
    size_t wantCommands;
    bool wantUnmountTried;
    bool wantLeftInPlace;  // the entry found at the start is still there
    bool follows = false;  // its mount program reads our port file
  };
  const std::string inUse =
      mountPath_ + " is still in use by another volume; eject it " + macos::Words().inFileManager + " and try again";
  const std::string ours = kMountSourceName;
  const std::string ourType(fusemount::kFsType);
  const std::vector<Case> cases = {
      {"our live drive from an earlier daemon", ours, ourType, true, false, false, true,
       "Reconnected the drive at " + mountPath_, 0, false, true},
      {"our drive whose server is gone", ours, ourType, false, false, false, true,
       "Mounted unified drive at " + mountPath_, 1, true, false},
      {"our live drive, but served on another port", ours, ourType, true, true, false, true,
       "Mounted unified drive at " + mountPath_, 1, true, false},
      {"our live drive on another port, its program following our port file", ours, ourType, true, true, false,
       true, "Reconnected the drive at " + mountPath_, 0, false, true, true},
      {"our drive following our port file, but not answering", ours, ourType, false, true, false, true,
       "Mounted unified drive at " + mountPath_, 1, true, false, true},
      {"someone else's volume with a program following our port file", "tmpfs", "tmpfs", true, false, false,
       false, inUse, 0, false, true, true},
      {"our dead drive that will not let go", ours, ourType, false, false, true, false, inUse, 0, true, true},
      {"someone else's volume", "tmpfs", "tmpfs", true, false, false, false, inUse, 0, false, true},
      {"someone else's volume that looks alive", "/dev/sdb1", "ext4", true, false, false, false, inUse, 0, false,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys_.unmounts.clear();
    sys_.Eject(mountPath_);
    sys_.Unpin(mountPath_);
    sys_.Put(mountPath_, c.source, c.type);
    if (c.pinned) sys_.Pin(mountPath_);
    sys_.alive = c.alive;
    follows_ = c.follows;
    std::optional<PortHolder> holder;
    if (c.holdPreferredPort) holder.emplace(port_);
    const size_t before = MountCalls().size();

    auto mgr = Make();
    auto r = mgr->Mount();
    EXPECT_EQ(r.has_value(), c.wantOk);
    auto events = MountEvents();
    if (c.wantOk) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Message, c.wantMessage);
      EXPECT_TRUE(mgr->Status().Mounted);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.wantMessage);
      EXPECT_EQ(mgr->Status().LastError, c.wantMessage);
      EXPECT_THAT(events, IsEmpty());
    }
    EXPECT_EQ(MountCalls().size() - before, c.wantCommands);
    EXPECT_EQ(!sys_.unmounts.empty(), c.wantUnmountTried);
    auto e = sys_.Find(mountPath_);
    ASSERT_TRUE(e || !c.wantLeftInPlace);
    if (c.wantLeftInPlace) {
      EXPECT_EQ(e->source, c.source);
    }
  }
}

TEST_F(MountManagerTest, OneMountAtATimeAndUnmountWaitsForIt) {
  std::latch entered(1);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  onMount_ = [&](const Command& c) {
    entered.count_down();
    gate.wait();
    sys_.PutOurs(c.argv.back());
    return Exit(0);
  };
  auto mgr = Make();
  auto first = std::async(std::launch::async, [&] { return mgr->Mount(); });
  entered.wait();

  auto st = mgr->Status();
  EXPECT_TRUE(st.Mounting);
  EXPECT_FALSE(st.Mounted);
  EXPECT_EQ(ToJSON(st)["mounting"], true);

  auto second = mgr->Mount();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "mount already in progress");
  EXPECT_EQ(mgr->Status().LastError, "") << "a refused mount is not a failure to remember";

  mgr->SetMountPath(dir_ + "/Elsewhere");
  EXPECT_EQ(mgr->MountPath(), mountPath_);

  // An unmount now must not open the door to a second mount beside the first.
  auto unmount = std::async(std::launch::async, [&] { return mgr->Unmount(); });
  EXPECT_EQ(unmount.wait_for(50ms), std::future_status::timeout);
  auto third = mgr->Mount();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "mount already in progress");

  release.set_value();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(unmount.get());
  EXPECT_EQ(MountCalls().size(), 1u);
  EXPECT_FALSE(sys_.Has(mountPath_));
  auto events = MountEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].Message, "Mounted unified drive at " + mountPath_);
  EXPECT_EQ(events[1].Message, "Unified drive unmounted");
  st = mgr->Status();
  EXPECT_FALSE(st.Mounted);
  EXPECT_FALSE(st.Mounting);

  // Idle again: the path may move, and the next mount goes there.
  mgr->SetMountPath(dir_ + "/Elsewhere");
  EXPECT_EQ(mgr->MountPath(), dir_ + "/Elsewhere");
  onMount_ = nullptr;
  ASSERT_TRUE(mgr->Mount());
  EXPECT_EQ(MountCalls().back().argv.back(), RealPath(dir_) + "/Elsewhere");
}

TEST_F(MountManagerTest, UnmountTakesDownOnlyOurDrive) {
  auto mgr = Make();

  // Nothing mounted: success, and nothing to announce.
  ASSERT_TRUE(mgr->Unmount());
  EXPECT_THAT(sys_.unmounts, IsEmpty());
  EXPECT_THAT(MountEvents(), IsEmpty());

  // Someone else's volume at the path is not ours to take down.
  sys_.Put(mountPath_, "tmpfs", "tmpfs");
  ASSERT_TRUE(mgr->Unmount());
  EXPECT_THAT(sys_.unmounts, IsEmpty());
  EXPECT_TRUE(sys_.Has(mountPath_));
  sys_.Eject(mountPath_);

  ASSERT_TRUE(mgr->Mount());
  (void)MountEvents();

  // A drive that will not go stays mounted, and says so.
  sys_.Pin(mountPath_);
  auto r = mgr->Unmount();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "failed to unmount " + mountPath_ + " cleanly");
  EXPECT_TRUE(mgr->Status().Mounted);
  EXPECT_THAT(MountEvents(), IsEmpty());

  sys_.Unpin(mountPath_);
  ASSERT_TRUE(mgr->Unmount());
  EXPECT_FALSE(sys_.Has(mountPath_));
  EXPECT_FALSE(mgr->Status().Mounted);
  auto events = MountEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Path, mountPath_);
  EXPECT_EQ(events[0].Message, "Unified drive unmounted");
}

TEST_F(MountManagerTest, MountPathsAreComparedAsTheTableWritesThem) {
  const std::string real = RealPath(dir_);
  ASSERT_EQ(::mkdir((dir_ + "/real").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir_ + "/real/Halvora").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((dir_ + "/real").c_str(), (dir_ + "/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/real/Halvora").c_str(), (dir_ + "/Drive").c_str()), 0);
  ASSERT_EQ(::symlink("real/Halvora", (dir_ + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/Drive").c_str(), (dir_ + "/chain").c_str()), 0);
  ASSERT_EQ(::symlink((dir_ + "/loop").c_str(), (dir_ + "/loop").c_str()), 0);

  const std::string drive = real + "/real/Halvora";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {dir_ + "/real/Halvora", drive},
      {dir_ + "/real/Halvora/", drive},
      {dir_ + "//real/./Halvora//", drive},
      {dir_ + "/link/Halvora", drive},
      {dir_ + "/Drive", drive},
      {dir_ + "/Drive/", drive},
      {dir_ + "/rel", drive},
      {dir_ + "/chain", drive},
      {dir_ + "/missing/Halvora/", real + "/missing/Halvora"},
      {dir_ + "/loop", real + "/loop"},
  };
  for (const auto& [given, want] : cases) {
    EXPECT_EQ(ResolveMountPath(given), want) << given;
  }

  // A drive under a linked folder is seen as mounted, so the auto-mount loop
  // does not mount it again and again.
  auto mgr = Make(dir_ + "/link/Halvora/");
  ASSERT_TRUE(mgr->Mount());
  EXPECT_EQ(MountCalls().back().argv.back(), drive);
  EXPECT_TRUE(sys_.Has(drive));
  EXPECT_TRUE(mgr->Status().Mounted);
  ASSERT_TRUE(mgr->Mount());
  EXPECT_EQ(MountCalls().size(), 1u);
  ASSERT_TRUE(mgr->Unmount());
  EXPECT_FALSE(sys_.Has(drive));
}

// The manager asks the platform for the mount table and the mount
// programs: on a fake machine, the stale programs of the path are the ones
// ended before a mount, and the status follows the program serving it.
TEST_F(MountManagerTest, ReadsTheMachineThroughThePlatform) {
  auto machine = macos::testing::FakePlatform::Make();
  const std::string target = ResolveMountPath(mountPath_);
  const std::string opts = "port=1,mountport=1";
  struct Proc {
    const char* name;
    int pid;
    std::vector<std::string> argv;
    bool ended;
  };
  const std::vector<Proc> procs = {
      {"ours at the path", 101, {"/opt/bin/halvora-mount", "-o", opts, kMountSourceName, mountPath_}, true},
      {"ours, path with a trailing slash", 102, {"halvora-mount", "-o", opts, kMountSourceName, mountPath_ + "/"}, true},
      {"ours at another path", 103, {"/opt/bin/halvora-mount", "-o", opts, kMountSourceName, dir_ + "/Other"}, false},
      {"another program naming the path", 104, {"/usr/bin/halvora-mount-helper", mountPath_}, false},
      {"a mount program for a sub-folder", 105, {"halvora-mount", "-o", opts, kMountSourceName, mountPath_ + "/x"}, false},
      {"the program alone", 106, {"halvora-mount"}, false},
  };
  for (const auto& p : procs) machine->AddCommand(p.pid, p.argv);

  MountManager::Options o;
  o.preferredPort = port_;
  o.platform = machine->Get();
  o.servingTrusted = 0ms;  // every status looks
  // The mount command puts our drive in the fake table, served by pid 200.
  o.runner = std::make_shared<cmdrun::FakeRunner>([&](const Command& c) -> base::Result<Output> {
    machine->SetMounts({{.source = kMountSourceName, .mount_point = c.argv.back(),
                         .fs_type = std::string(fusemount::kFsType), .id = 40}});
    machine->AddCommand(200, {"/opt/bin/halvora-mount", c.argv[1], c.argv[2], kMountSourceName, c.argv.back()});
    return Exit(0);
  });
  MountManager mgr(ufs_, bus_, mountPath_, o);

  ASSERT_TRUE(mgr.Mount());
  std::vector<int> want;
  for (const auto& p : procs) {
    EXPECT_EQ(machine->Running(p.pid), !p.ended) << p.name;
    if (p.ended) want.push_back(p.pid);
  }
  EXPECT_EQ(machine->Ended(), want);
  EXPECT_TRUE(mgr.Status().Mounted);
  EXPECT_TRUE(IsOurMount(*fusemount::FindMountIn(*o.platform->mount_table(), target)));

  // Its mount program gone, the drive left in the table fails every request.
  (void)o.platform->end_processes({200}, std::chrono::steady_clock::now());
  EXPECT_FALSE(mgr.Status().Mounted);
}

// The daemon records its server's port in the cache folder and passes that
// file to the mount program; after a restart, a live drive whose program
// reads our port file is taken over (whatever port it was started with),
// and one whose program reads another cache's file is ended and mounted
// afresh.
TEST_F(MountManagerTest, TakesOverADriveWhoseProgramFollowsOurPortFile) {
  const std::string cache = dir_ + "/cache";
  ASSERT_TRUE(base::MakeDirs(cache, 0700));
  const std::string portFile = PortFilePath(cache);
  ASSERT_EQ(portFile, ResolveMountPath(cache) + "/nfs-port");
  EXPECT_EQ(PortFilePath(dir_ + "/a,b"), "") << "a comma would split the option list";
  const std::string target = ResolveMountPath(mountPath_);
  struct Case {
    const char* name;
    std::string options;  // the left-over program's -o
    bool wantTakenOver;
  };
  const std::vector<Case> cases = {
      {"follows our port file", "port=1,mountport=1,hard,portfile=" + portFile, true},
      {"follows it, named first", "portfile=" + portFile + ",port=1", true},
      {"follows another cache's file", "port=1,portfile=" + portFile + "-old", false},
      {"no port file, another port", "port=1,mountport=1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto machine = macos::testing::FakePlatform::Make();
    machine->SetMounts({{.source = kMountSourceName, .mount_point = target,
                         .fs_type = std::string(fusemount::kFsType), .id = 40}});
    machine->AddCommand(101, {"/opt/bin/halvora-mount", "-o", c.options, kMountSourceName, mountPath_});
    MountManager::Options o;
    o.preferredPort = port_;
    o.platform = machine->Get();
    o.cacheDir = cache;
    o.alive = [](const std::string&, std::chrono::milliseconds) { return true; };
    o.unmount = [&](const std::string&, bool) {
      machine->SetMounts({});
      return base::Status{};
    };
    std::vector<Command> calls;
    o.runner = std::make_shared<cmdrun::FakeRunner>([&](const Command& cmd) -> base::Result<Output> {
      calls.push_back(cmd);
      machine->SetMounts({{.source = kMountSourceName, .mount_point = cmd.argv.back(),
                           .fs_type = std::string(fusemount::kFsType), .id = 41}});
      return Exit(0);
    });
    PortHolder preferred(port_);  // the restarted daemon serves on another port
    MountManager mgr(ufs_, bus_, mountPath_, o);
    ASSERT_TRUE(mgr.Mount());
    EXPECT_EQ(base::ReadFile(portFile).value_or(""), std::to_string(mgr.Port()) + "\n");
    EXPECT_EQ(machine->Running(101), c.wantTakenOver);
    if (c.wantTakenOver) {
      EXPECT_THAT(calls, IsEmpty());
    } else {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_TRUE(calls[0].argv[2].ends_with(",portfile=" + portFile)) << calls[0].argv[2];
    }
    auto events = MountEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message,
              (c.wantTakenOver ? "Reconnected the drive at " : "Mounted unified drive at ") + mountPath_);
  }
}

// The drive at the path is another cache's: its mount program follows that
// cache's port file. While that cache's daemon runs, the drive is its own:
// a mount is refused naming it and touches nothing, the status never calls
// it ours, and an unmount leaves it. Once that daemon is gone, the drive is
// ended and ours mounted in its place.
TEST_F(MountManagerTest, AnotherRunningDaemonsDriveIsLeftToIt) {
  const std::string cache = dir_ + "/cache";
  ASSERT_TRUE(base::MakeDirs(cache, 0700));
  const std::string otherFile = dir_ + "/other-cache/nfs-port";
  const std::string target = ResolveMountPath(mountPath_);
  struct Case {
    const char* name;
    std::string options;  // the program's -o
    bool otherRuns;
    bool wantRefused;
  };
  const std::vector<Case> cases = {
      {"another cache's, its daemon running", "port=1,mountport=1,hard,portfile=" + otherFile, true, true},
      {"the same, port file named first", "portfile=" + otherFile + ",port=1", true, true},
      {"another cache's, its daemon gone", "port=1,portfile=" + otherFile, false, false},
      {"no port file, another port", "port=1,mountport=1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)MountEvents();
    auto machine = macos::testing::FakePlatform::Make();
    machine->SetMounts({{.source = kMountSourceName, .mount_point = target,
                         .fs_type = std::string(fusemount::kFsType), .id = 40}});
    machine->AddCommand(101, {"/opt/bin/halvora-mount", "-o", c.options, kMountSourceName, mountPath_});
    MountManager::Options o;
    o.preferredPort = port_;
    o.platform = machine->Get();
    o.cacheDir = cache;
    o.servingTrusted = 0ms;
    PortHolder preferred(port_);  // nothing is ours by its port alone
    o.alive = [](const std::string&, std::chrono::milliseconds) { return true; };
    std::vector<std::string> askedAbout;
    o.daemonOfPortFile = [&](const std::string& file) {
      askedAbout.push_back(file);
      return c.otherRuns && file == otherFile ? std::string("pid 7, cache " + dir_ + "/other-cache") : std::string();
    };
    int unmounts = 0;
    o.unmount = [&](const std::string&, bool) {
      ++unmounts;
      machine->SetMounts({});
      return base::Status{};
    };
    std::vector<Command> calls;
    o.runner = std::make_shared<cmdrun::FakeRunner>([&](const Command& cmd) -> base::Result<Output> {
      calls.push_back(cmd);
      machine->SetMounts({{.source = kMountSourceName, .mount_point = cmd.argv.back(),
                           .fs_type = std::string(fusemount::kFsType), .id = 41}});
      machine->AddCommand(200, {"/opt/bin/halvora-mount", cmd.argv[1], cmd.argv[2], kMountSourceName,
                                cmd.argv.back()});
      return Exit(0);
    });
    MountManager mgr(ufs_, bus_, mountPath_, o);
    auto st = mgr.Mount();
    if (c.wantRefused) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), mountPath_ + " is the mount path of another Halvora daemon (pid 7, cache " +
                                          dir_ + "/other-cache); stop that daemon or choose another mount path");
      EXPECT_EQ(mgr.Status().LastError, st.error().message());
      EXPECT_THAT(askedAbout, ElementsAre(otherFile));
      EXPECT_TRUE(machine->Running(101));
      EXPECT_THAT(calls, IsEmpty());
      EXPECT_FALSE(mgr.Status().Mounted);
      ASSERT_TRUE(mgr.Unmount());
      EXPECT_EQ(unmounts, 0) << "another daemon's drive was taken down";
      EXPECT_THAT(MountEvents(), IsEmpty());
    } else {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_FALSE(machine->Running(101));
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_TRUE(mgr.Status().Mounted);
      ASSERT_TRUE(mgr.Unmount());
      EXPECT_GE(unmounts, 2) << "the left-over drive and ours";
    }
  }
}

// A program writing into the folder while the drive is being mounted over
// it: what it wrote would lie hidden under the drive, so the drive is taken
// down again and the folder named, as when it held files from the start.
TEST_F(MountManagerTest, FilesWrittenIntoTheFolderDuringTheMountAreNotHidden) {
  auto mgr = Make();
  const std::string target = ResolveMountPath(mountPath_);
  onMount_ = [&](const Command& c) -> base::Result<Output> {
    std::ofstream(c.argv.back() + "/written-meanwhile.txt") << "keep me";
    sys_.PutOurs(c.argv.back());
    return Exit(0);
  };
  auto st = mgr->Mount();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not empty (it holds \"written-meanwhile.txt\")"), std::string::npos)
      << st.error().message();
  EXPECT_FALSE(sys_.Has(target)) << "the drive was taken down again";
  EXPECT_FALSE(mgr->Status().Mounted);
  EXPECT_EQ(base::ReadFile(target + "/written-meanwhile.txt").value_or(""), "keep me");
}

// The status trusts a mount program it saw serving the drive for a while,
// since looking reads every process; a mount always looks afresh.
TEST_F(MountManagerTest, StatusTrustsARecentSightOfTheMountProgram) {
  std::atomic<int> looks = 0;
  MountManager::Options o;
  o.runner = runner_;
  o.preferredPort = port_;
  o.findMount = [this](const std::string& p) { return sys_.Find(p); };
  o.unmount = [this](const std::string& p, bool force) { return sys_.Unmount(p, force); };
  o.killStale = [](const std::string&) {};
  o.alive = [](const std::string&, std::chrono::milliseconds) { return true; };
  o.serving = [&](const std::string&) {
    ++looks;
    return sys_.serving.load();
  };
  o.servingTrusted = 1h;
  MountManager mgr(ufs_, bus_, mountPath_, o);
  ASSERT_TRUE(mgr.Mount());
  const int afterMount = looks;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(mgr.Status().Mounted);
  EXPECT_EQ(looks, afterMount + 1) << "one look for five answers";
  sys_.serving = false;
  EXPECT_TRUE(mgr.Mount()) << "a mount looks again and finds the program gone";
  EXPECT_GT(looks, afterMount + 1);

  // Trusted for no time: every status looks, and sees the program go.
  o.servingTrusted = 0ms;
  sys_.serving = true;
  MountManager fresh(ufs_, bus_, mountPath_, o);
  ASSERT_TRUE(fresh.Mount());
  EXPECT_TRUE(fresh.Status().Mounted);
  sys_.serving = false;
  EXPECT_FALSE(fresh.Status().Mounted);
}

TEST(MountFailureFilter, LogsAFailureOnlyWhenItChanges) {
  MountFailureFilter f;
  const base::Status ok;
  auto fail = [](const char* m) -> base::Status { return base::Fail(m); };
  struct Step {
    base::Status result;
    bool log;
  };
  const std::vector<Step> steps = {
      {fail("mount failed: no /dev/fuse"), true},   {fail("mount failed: no /dev/fuse"), false},
      {fail("mount failed: no /dev/fuse"), false},  {fail("mount already in progress"), true},
      {fail("mount failed: no /dev/fuse"), true},   {ok, false},
      {fail("mount failed: no /dev/fuse"), true},
  };
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(f.ShouldLog(steps[i].result), steps[i].log) << "step " << i;
}

TEST(NewMountManager, PointsTheMountToolAtOurProgramUnlessSet) {
  cmdrun::ResetToolPaths();
  cmdrun::SetToolPath(kMountTool, "/opt/custom/mount");
  (void)NewMountManager(nullptr, nullptr, "/tmp/x");
  EXPECT_EQ(cmdrun::ToolPath(kMountTool), "/opt/custom/mount");

  cmdrun::ResetToolPaths();
  (void)NewMountManager(nullptr, nullptr, "/tmp/x");
  EXPECT_TRUE(cmdrun::ToolPath(kMountTool).ends_with("halvora-mount")) << cmdrun::ToolPath(kMountTool);
  EXPECT_EQ(cmdrun::ToolPath(kMountTool), DefaultMountTool());
  cmdrun::ResetToolPaths();
}

}  // namespace
}  // namespace halvora::vfs
