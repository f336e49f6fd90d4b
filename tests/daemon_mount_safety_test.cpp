// The drive under faults, against the real daemon with its drive mounted:
// a daemon killed while a program writes into the drive and restarted with
// its NFS port taken (nothing written may end up hidden or lost), a mount
// program killed under a running daemon (the status must say so and a
// mount must bring the drive back), and mount paths that would nest the
// drive and its cache.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

using namespace std::chrono_literals;

const std::map<std::string, std::string> kFastTicks = {{"HV_AUTOMOUNT_PERIOD_MS", "200"}};
// Long enough that only the test's own requests mount the drive.
const std::map<std::string, std::string> kNoTicks = {{"HV_AUTOMOUNT_PERIOD_MS", "600000"}};

// The NFS port a mount program was told to use ("-o port=P,...").
int MountProgramPort(pid_t pid) {
  std::string all = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
  auto at = all.find("port=");
  return at == std::string::npos ? 0 : std::atoi(all.c_str() + at + 5);
}

// Holds a loopback TCP port (listening, never answering) while it lives.
class PortTaker {
 public:
  explicit PortTaker(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    held_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~PortTaker() { ::close(fd_); }
  // False when someone else holds the port already, which takes it just as well.
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

// Writes small numbered files into a folder until stopped and remembers
// every one whose open, write and close all succeeded.
class Writer {
 public:
  explicit Writer(std::string dir) : dir_(std::move(dir)) {
    thread_ = std::jthread([this](std::stop_token stop) {
      for (int n = 0; !stop.stop_requested(); ++n) {
        const std::string name = "w-" + std::to_string(n) + ".txt";
        const std::string body = "written " + std::to_string(n);
        int fd = ::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
        bool ok = fd >= 0 && ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
        if (fd >= 0) ok = ::close(fd) == 0 && ok;
        if (ok) {
          std::lock_guard l(mu_);
          done_.push_back(n);
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<int> Done() {
    std::lock_guard l(mu_);
    return done_;
  }

 private:
  std::string dir_;
  std::mutex mu_;
  std::vector<int> done_;
  std::jthread thread_;
};

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

class MountSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
  }
  RunningDaemon d_{"hv-mountsafe-"};
};

// kill -9 of the daemon while a program writes into the drive, the NFS port
// taken before the restart so the new daemon serves on another one. Every
// write that reported success must be readable at the mount path at the
// end: in the new drive, or in the folder itself when the daemon refused to
// mount over files it would have hidden.
// On a loaded machine the mount itself takes long enough for the writer to
// put files into the folder after it was found empty: the mount must not
// hide them either.
TEST_F(MountSafety, KilledDaemonWithItsPortTakenHidesNoWrite) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  const int oldPort = MountProgramPort(programs[0]);
  ASSERT_GT(oldPort, 0);

  Writer writer(d_.mount_);
  std::this_thread::sleep_for(500ms);
  d_.Kill();
  PortTaker taker(oldPort);
  ASSERT_TRUE(d_.Start(kFastTicks));
  // Past the left-over mount program's grace period, which is when it
  // used to take the new drive down by path.
  const auto until = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(100ms);
  writer.Stop();

  // The auto-mount task keeps trying; its verdict is read between tries.
  nlohmann::json status;
  ASSERT_TRUE(Eventually([&] {
    status = d_.Mount();
    return !status.value("mounting", true);
  }, 10s)) << status.dump();
  const bool mounted = status.value("mounted", false);
  if (mounted) {
    EXPECT_EQ(MountCountAt(d_.mount_), 1);
    // The mount program that was there followed the new daemon to its port
    // and was taken over.
    EXPECT_EQ(MountProgramsUnder(d_.root_), programs);
  }
  // A refused mount names the folder; the user moves what is there aside
  // and mounts. Every write then shows either in the drive or aside.
  const std::string aside = d_.root_ + "/aside";
  ASSERT_TRUE(base::MakeDirs(aside, 0755));
  if (!mounted) {
    EXPECT_NE(status.value("last_error", "").find(d_.mount_), std::string::npos)
        << "a refused mount names the folder: " << status.dump();
    for (const std::string& name : Names(d_.mount_))
      ASSERT_EQ(::rename((d_.mount_ + "/" + name).c_str(), (aside + "/" + name).c_str()), 0);
    Reply up = d_.Call("POST", "/api/mount");
    ASSERT_EQ(up.status, 200) << up.body;
  }
  const auto done = writer.Done();
  EXPECT_GT(done.size(), 10u);
  int missing = 0;
  for (int n : done) {
    const std::string name = "/w-" + std::to_string(n) + ".txt";
    std::string text;
    std::getline(std::ifstream(d_.mount_ + name), text);
    if (text.empty()) std::getline(std::ifstream(aside + name), text);
    if (text != "written " + std::to_string(n)) ++missing;
  }
  EXPECT_EQ(missing, 0) << "of " << done.size() << " successful writes (mounted: " << mounted << ")\n" << d_.Log();
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// kill -9 of a daemon whose cache folder then fills up, and a new daemon on
// another port: it cannot record its port, and the file left there names
// the old one. The drive comes back with its files all the same, and once
// there is room again the port file names the port the drive is served on.
TEST_F(MountSafety, KilledOnAFullDiskTheDriveComesBack) {
  ASSERT_TRUE(base::MakeDirs(d_.cache_, 0700));
  ASSERT_EQ(::mount("tmpfs", d_.cache_.c_str(), "tmpfs", 0, "size=64m,mode=0700"), 0) << strerror(errno);
  ASSERT_TRUE(d_.Start(kFastTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  std::ofstream(d_.mount_ + "/kept.txt") << "kept";
  auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  const int oldPort = MountProgramPort(programs[0]);
  ASSERT_GT(oldPort, 0);
  const std::string portFile = d_.cache_ + "/nfs-port";
  ASSERT_EQ(ReadWhole(portFile), std::to_string(oldPort) + "\n");

  d_.Kill();
  PortTaker taker(oldPort);
  const std::string filler = d_.cache_ + "/filler.bin";
  {
    int fd = ::open(filler.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << strerror(errno);
    const std::string chunk(4096, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  ASSERT_TRUE(d_.Start(kFastTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  std::string text;
  std::getline(std::ifstream(d_.mount_ + "/kept.txt"), text);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(MountCountAt(d_.mount_), 1);
  // The left-over program was told to end, but may not have gone yet.
  std::vector<pid_t> fresh;
  for (pid_t pid : MountProgramsUnder(d_.root_))
    if (pid != programs[0]) fresh.push_back(pid);
  ASSERT_EQ(fresh.size(), 1u);
  const int newPort = MountProgramPort(fresh[0]);
  EXPECT_NE(newPort, oldPort);
  EXPECT_NE(ReadWhole(portFile), std::to_string(oldPort) + "\n") << "the port file still names the old port";

  ASSERT_EQ(::unlink(filler.c_str()), 0);
  EXPECT_TRUE(Eventually([&] { return ReadWhole(portFile) == std::to_string(newPort) + "\n"; }))
      << ReadWhole(portFile) << d_.Log();
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// The mount program dies under a running daemon: the drive stays in the
// mount table but answers nothing. The status says it is not mounted within
// moments, and a press of Mount brings it back with the files.
TEST_F(MountSafety, KilledMountProgramIsReportedAndMountedAgain) {
  ASSERT_TRUE(d_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  std::ofstream(d_.mount_ + "/kept.txt") << "kept";
  auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  ::kill(programs[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).empty(); }, 5s));

  EXPECT_TRUE(Eventually([&] { return !d_.Mounted(); }, 3s)) << d_.Mount().dump();
  Reply up = d_.Call("POST", "/api/mount");
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json["mounted"], true) << up.body;
  EXPECT_EQ(MountCountAt(d_.mount_), 1);
  std::ifstream back(d_.mount_ + "/kept.txt");
  std::string text;
  back >> text;
  EXPECT_EQ(text, "kept");
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// The same death with the auto-mount task ticking: it notices on its own.
TEST_F(MountSafety, KilledMountProgramIsRecoveredByTheAutoMountTask) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  ::kill(programs[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] {
    auto now = MountProgramsUnder(d_.root_);
    return now.size() == 1 && now[0] != programs[0] && d_.Mounted();
  })) << d_.Log();
  EXPECT_EQ(MountCountAt(d_.mount_), 1);
  struct stat st {};
  EXPECT_EQ(::stat(d_.mount_.c_str(), &st), 0) << strerror(errno);
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// Two daemons of two caches given one mount path. The drive there belongs
// to the daemon that serves it while that daemon runs: the other one's
// mounts are refused with a message naming the daemon that holds the path,
// its status says it is not mounted, and its shutdown leaves the drive be.
class OneMountPath : public MountSafety {
 protected:
  void SetUp() override {
    MountSafety::SetUp();
    if (IsSkipped()) return;
    other_.mount_ = d_.mount_;
  }
  // The start of the refusal of a mount at the path held by `holder`.
  static std::string HeldBy(const RunningDaemon& holder) {
    return holder.mount_ + " is the mount path of another Halvora daemon (pid " + std::to_string(holder.Pid()) +
           ", cache " + holder.cache_;
  }
  RunningDaemon other_{"hv-mountpath-"};
};

// A file held open in the first daemon's drive keeps working while a second
// daemon tries the path, by its own start and by the dashboard's Mount, and
// after that daemon stops.
TEST_F(OneMountPath, ALiveDaemonsDriveIsRefusedToAnother) {
  ASSERT_TRUE(d_.Start(kFastTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  const auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  const std::string file = d_.mount_ + "/open.txt";
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ASSERT_EQ(::write(fd, "one", 3), 3);

  ASSERT_TRUE(other_.Start(kFastTicks));
  nlohmann::json mount;
  ASSERT_TRUE(Eventually([&] {
    mount = other_.Mount();
    return mount.is_object() && !mount.value("last_error", "").empty();
  })) << other_.Log();
  EXPECT_TRUE(mount.value("last_error", "").starts_with(HeldBy(d_))) << mount.dump();
  EXPECT_FALSE(mount.value("mounted", true)) << mount.dump();
  Reply up = other_.Call("POST", "/api/mount");
  EXPECT_NE(up.status, 200) << up.body;
  EXPECT_NE(up.body.find(HeldBy(d_)), std::string::npos) << up.body;
  EXPECT_FALSE(other_.Mounted()) << other_.Mount().dump();
  EXPECT_EQ(other_.Stop(), 0) << other_.Log();

  EXPECT_TRUE(d_.Mounted()) << d_.Mount().dump();
  EXPECT_EQ(MountProgramsUnder(d_.root_), programs);
  EXPECT_EQ(MountCountAt(d_.mount_), 1);
  EXPECT_EQ(::write(fd, "two", 3), 3) << strerror(errno);
  EXPECT_EQ(::fsync(fd), 0) << strerror(errno);
  EXPECT_EQ(ReadWhole(file), "onetwo");
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// The first daemon's mount program dies and the second daemon mounts its
// own drive at the path: the first one's status says it is not mounted, its
// Mount is refused naming the second, and its shutdown leaves the second
// one's drive where it is.
TEST_F(OneMountPath, AnotherDaemonsDriveIsNotReportedAsOurs) {
  ASSERT_TRUE(d_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  ::kill(programs[0], SIGKILL);
  ASSERT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).empty(); }));
  ASSERT_TRUE(Eventually([&] { return !d_.Mounted(); })) << d_.Mount().dump();

  ASSERT_TRUE(other_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return other_.Mounted(); })) << other_.Log();
  std::ofstream(other_.mount_ + "/theirs.txt") << "theirs";
  // Its drive is at the shared path, which lies in the first daemon's folder.
  const auto theirs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(theirs.size(), 1u);

  EXPECT_FALSE(d_.Mounted()) << d_.Mount().dump();
  Reply up = d_.Call("POST", "/api/mount");
  EXPECT_NE(up.status, 200) << up.body;
  EXPECT_NE(up.body.find(HeldBy(other_)), std::string::npos) << up.body;
  EXPECT_FALSE(d_.Mounted()) << d_.Mount().dump();
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();

  EXPECT_TRUE(other_.Mounted()) << other_.Mount().dump();
  EXPECT_EQ(MountProgramsUnder(d_.root_), theirs);
  EXPECT_EQ(MountCountAt(other_.mount_), 1);
  EXPECT_EQ(ReadWhole(other_.mount_ + "/theirs.txt"), "theirs");
  EXPECT_EQ(other_.Stop(), 0) << other_.Log();
}

// Runs argv as a child; its exit status, or -1 when it did not end within
// limit (it is then killed).
int RunToEnd(const std::vector<std::string>& argv, std::chrono::seconds limit) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    ::execvp(a[0], a.data());
    ::_exit(127);
  }
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A program that keeps one file open and writes it a megabyte at a time at a
// steady pace, as a long copy does; its exit status is that of the last write.
class PacedWriter {
 public:
  PacedWriter(const std::string& from, const std::string& to, int megabytes) {
    const std::string script = "set -e; i=0; while [ $i -lt " + std::to_string(megabytes) +
                               " ]; do dd if=\"$1\" bs=1M skip=$i count=1 status=none; i=$((i+1)); "
                               "sleep 0.03; done > \"$2\"";
    thread_ = std::thread([this, script, from, to] {
      status_ = RunToEnd({"/bin/sh", "-c", script, "paced-writer", from, to}, 120s);
    });
  }
  ~PacedWriter() { Wait(); }
  int Wait() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  std::thread thread_;
  int status_ = -1;
};

// The first byte at which two files differ, or -1 when they are the same.
long long FirstDifference(const std::string& a, const std::string& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa || !fb) return 0;
  std::vector<char> ba(1 << 20), bb(1 << 20);
  long long at = 0;
  while (true) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    const auto na = fa.gcount(), nb = fb.gcount();
    const auto n = std::min(na, nb);
    for (std::streamsize i = 0; i < n; ++i)
      if (ba[static_cast<size_t>(i)] != bb[static_cast<size_t>(i)]) return at + i;
    if (na != nb) return at + n;
    if (na == 0) return -1;
    at += na;
  }
}

// kill -9 of the daemon under a program writing a 200 MB file it holds open,
// and a new daemon started in its place: on the same port, or with that
// port taken so the new one serves on another. The program never notices:
// its writes wait while the drive is away, it ends with status 0, and the
// file holds exactly what it wrote. The mount program that was there keeps
// the mount (nothing is written into the bare folder beneath) and still
// ends when the user unmounts the drive.
class DaemonRestart : public MountSafety, public ::testing::WithParamInterface<bool> {};

TEST_P(DaemonRestart, WriterHoldingAFileOpenNeverNotices) {
  const bool takePort = GetParam();
  // Only the daemon's own start mounts: once the user has taken the drive
  // down below, nothing may put it back.
  ASSERT_TRUE(d_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  auto programs = MountProgramsUnder(d_.root_);
  ASSERT_EQ(programs.size(), 1u);
  const int oldPort = MountProgramPort(programs[0]);
  ASSERT_GT(oldPort, 0);

  constexpr int kMegabytes = 200;
  const std::string source = d_.root_ + "/source.bin";
  {
    std::ofstream out(source, std::ios::binary);
    std::vector<uint64_t> block((1 << 20) / sizeof(uint64_t));
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int m = 0; m < kMegabytes; ++m) {
      for (auto& v : block) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v = x;
      }
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    ASSERT_TRUE(out.good());
  }
  const std::string target = d_.mount_ + "/big.bin";
  PacedWriter writer(source, target, kMegabytes);
  std::this_thread::sleep_for(2s);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0) << strerror(errno);
  d_.Kill();
  std::optional<PortTaker> taker;
  if (takePort) taker.emplace(oldPort);
  // Long enough that the writer is left waiting on a drive with no server.
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(d_.Start(kNoTicks));

  EXPECT_EQ(writer.Wait(), 0) << d_.Log();
  EXPECT_EQ(FirstDifference(source, target), -1) << "the file differs from what was written";
  EXPECT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  EXPECT_NE(d_.Log().find("Reconnected the drive"), std::string::npos) << d_.Log();
  EXPECT_EQ(MountProgramsUnder(d_.root_), programs) << "the mount program that was there keeps the mount";
  EXPECT_EQ(MountCountAt(d_.mount_), 1);

  // The user takes the drive down: its program ends, and the folder
  // beneath never received a write.
  EXPECT_EQ(RunToEnd({"fusermount3", "-u", d_.mount_}, 20s), 0);
  EXPECT_TRUE(Eventually([&] { return MountProgramsUnder(d_.root_).empty(); }, 10s));
  EXPECT_EQ(MountCountAt(d_.mount_), 0);
  EXPECT_EQ(Names(d_.mount_), std::vector<std::string>{});
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

INSTANTIATE_TEST_SUITE_P(MountSafety, DaemonRestart, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "PortTaken" : "SamePort";
                         });

// What `cp -a` reported copied into the drive (contents, modes and
// modification times, set by separate calls after each file was made) is
// all there after a kill -9 of the daemon the moment the copy ended.
TEST_F(MountSafety, WhatCpCopiedKeepsItsModesAndTimesThroughAKill) {
  ASSERT_TRUE(d_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  const std::string tree = d_.root_ + "/tree";
  const char* kMake =
      "set -e; cd \"$1\"; mkdir -p a/b c\n"
      "i=0; for m in 600 644 755 444 640 700; do\n"
      "  for d in . a a/b c; do\n"
      "    head -c $((i * 997 + 13)) /dev/urandom > $d/f$i; chmod $m $d/f$i\n"
      "    touch -m -d @$((1400000000 + i * 86401)) $d/f$i; i=$((i + 1))\n"
      "  done\n"
      "done\n"
      "chmod 700 a/b; chmod 750 c; touch -m -d @1500000000 a/b c a\n";
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", kMake, "make-tree", tree}, 30s), 0);
  ASSERT_EQ(RunToEnd({"cp", "-a", tree, d_.mount_ + "/tree"}, 60s), 0);
  d_.Kill();
  ASSERT_TRUE(d_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();

  EXPECT_EQ(RunToEnd({"diff", "-r", tree, d_.mount_ + "/tree"}, 60s), 0) << "the contents differ";
  // Modes, file sizes and modification times (the drive keeps whole
  // seconds; a folder's size is the file system's own).
  const char* kList =
      "cd \"$1\" && find . \\( -type d -printf '%p d %m %Ts\\n' \\) -o -printf '%p %y %m %s %Ts\\n' "
      "| sort > \"$2\"";
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", kList, "list", tree, d_.root_ + "/want.txt"}, 30s), 0);
  ASSERT_EQ(RunToEnd({"/bin/sh", "-c", kList, "list", d_.mount_ + "/tree", d_.root_ + "/got.txt"}, 30s), 0);
  std::ifstream want(d_.root_ + "/want.txt"), got(d_.root_ + "/got.txt");
  std::string w((std::istreambuf_iterator<char>(want)), {}), g((std::istreambuf_iterator<char>(got)), {});
  EXPECT_EQ(std::count(w.begin(), w.end(), '\n'), 28);
  EXPECT_EQ(g, w);
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// A mount path inside the cache (the drive would wait on itself at its
// first write) is refused by the mount, and nothing is mounted there; the
// settings refuse such paths (or one holding the cache) while unmounted,
// naming the rule, and keep the path they had.
TEST_F(MountSafety, MountPathsNestedWithTheCacheAreRefused) {
  const std::string normal = d_.mount_;
  d_.mount_ = d_.cache_ + "/blobs";
  ASSERT_TRUE(d_.Start(kNoTicks));
  Reply up = d_.Call("POST", "/api/mount");
  EXPECT_NE(up.status, 200) << up.body;
  EXPECT_NE(d_.Mount().value("last_error", "").find("cache"), std::string::npos) << d_.Mount().dump();
  EXPECT_EQ(MountCountAt(d_.mount_), 0);
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();

  d_.mount_ = normal;
  ASSERT_TRUE(d_.Start(kNoTicks));
  ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Log();
  ASSERT_EQ(d_.Call("POST", "/api/unmount").status, 200);
  for (const std::string& bad : {d_.cache_ + "/blobs", d_.cache_, d_.root_}) {
    Reply put = d_.Call("PUT", "/api/settings", nlohmann::json{{"mount_path", bad}}.dump());
    EXPECT_EQ(put.status, 400) << put.body;
    EXPECT_NE(put.body.find("outside the cache folder"), std::string::npos) << put.body;
    EXPECT_EQ(d_.Call("GET", "/api/settings").json.value("mount_path", ""), normal) << bad;
  }
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

}  // namespace
}  // namespace halvora::testing
