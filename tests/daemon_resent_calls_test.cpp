// Calls that make, remove or rename something, cut off by a kill -9 of the
// daemon after they were carried out and sent again to the daemon that
// comes back: each is answered as its first attempt was, never with the
// error the state it left would give a new call ("no such file" for a
// rename that landed). Once with raw calls whose identity the test
// controls (the same call again succeeds, another call that finds the same
// state fails), and once with programs working on the mounted drive while
// the daemon is killed again and again under them.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nfs3/testing/call_records.h"
#include "running_daemon.h"

namespace halvora::testing {
namespace {

using nfs3::testing::AcceptStatus;
using nfs3::testing::CallRecord;
using nfs3::testing::kMountProg;
using nfs3::testing::kNfsProg;
using nfs3::testing::NfsStatusOf;
using nfs3::testing::RawConn;
using nfs3::testing::Word;
using nfs3::testing::Xdr;
using namespace std::chrono_literals;

constexpr uint32_t kCreate = 8, kMkdir = 9, kRemove = 12, kRmdir = 13, kRename = 14;
constexpr uint32_t kOk = 0, kNoEnt = 2, kExist = 17;

// sattr3 with nothing set.
Xdr& NoAttrs(Xdr& x) { return x.U32(0).U32(0).U32(0).U32(0).U32(0).U32(0); }

class ResentCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
    ASSERT_TRUE(d_.Start());
    ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();
  }

  // A connection to the running daemon's NFS port (its port file names it)
  // and the drive's root handle.
  ::testing::AssertionResult Connect() {
    conn_.reset();
    const bool up = Eventually([&] {
      const int port = std::atoi(ReadWhole(d_.cache_ + "/nfs-port").c_str());
      if (port <= 0) return false;
      auto c = std::make_unique<RawConn>(port);
      if (!c->ok()) return false;
      auto mnt = c->Call(CallRecord(1, kMountProg, 3, 1, 0, {}, Xdr().Opaque("/Halvora")), 20000);
      if (!mnt || AcceptStatus(*mnt) != 0 || Word(*mnt, 6) != 0 || Word(*mnt, 7) > 64) return false;
      root_.assign(mnt->data() + 32, Word(*mnt, 7));
      conn_ = std::move(c);
      return true;
    });
    if (up) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no NFS answer from the daemon\n" << d_.Log();
  }

  // The NFS status of one call, or -1 without an answer.
  int64_t Status(uint32_t xid, uint32_t proc, const std::string& args) {
    auto r = conn_->Call(CallRecord(xid, kNfsProg, 3, proc, 0, {}, args), 20000);
    if (!r || AcceptStatus(*r) != 0) return -1;
    return NfsStatusOf(*r);
  }

  RunningDaemon d_{"hv-resent-"};
  std::unique_ptr<RawConn> conn_;
  std::string root_;
};

// Each call is made once and answered; the daemon is killed and started
// again; then the same call (same transaction id and arguments, or for an
// exclusive create the same verifier) is answered OK, while a call of
// another identity meeting the same state gets the error it always got.
TEST_F(ResentCalls, ACallSentAgainAfterKill9IsAnsweredAsItsFirstAttemptWas) {
  for (const char* name : {"gone.txt", "from.txt"}) std::ofstream(d_.mount_ + "/" + name) << name;
  ASSERT_EQ(::mkdir((d_.mount_ + "/gone-dir").c_str(), 0755), 0) << strerror(errno);
  ASSERT_TRUE(Connect());

  auto create = [&](const char* name, uint32_t how, std::string_view verf) {
    Xdr x;
    x.Opaque(root_).Opaque(name).U32(how);
    if (how == 2) return std::string(x.Fixed(verf));
    return std::string(NoAttrs(x));
  };
  auto named = [&](const char* name) { return std::string(Xdr().Opaque(root_).Opaque(name)); };
  auto mkdir = [&](const char* name) {
    Xdr x;
    x.Opaque(root_).Opaque(name);
    return std::string(NoAttrs(x));
  };
  struct Case {
    const char* what;
    uint32_t proc;
    uint32_t xid;
    std::string args;
    std::string other_args;  // another call meeting the same state
    uint32_t other_status;
  } cases[] = {
      {"exclusive create", kCreate, 1001, create("excl.txt", 2, "verifier"), create("excl.txt", 2, "another!"), kExist},
      {"guarded create", kCreate, 1002, create("guarded.txt", 1, ""), create("guarded.txt", 1, ""), kExist},
      {"mkdir", kMkdir, 1003, mkdir("made-dir"), mkdir("made-dir"), kExist},
      {"remove", kRemove, 1004, named("gone.txt"), named("gone.txt"), kNoEnt},
      {"rmdir", kRmdir, 1005, named("gone-dir"), named("gone-dir"), kNoEnt},
      {"rename", kRename, 1006, Xdr().Opaque(root_).Opaque("from.txt").Opaque(root_).Opaque("to.txt"),
       Xdr().Opaque(root_).Opaque("from.txt").Opaque(root_).Opaque("to.txt"), kNoEnt},
  };
  for (const Case& k : cases) ASSERT_EQ(Status(k.xid, k.proc, k.args), kOk) << k.what << " the first time";

  d_.Kill();
  ASSERT_TRUE(d_.Start());
  ASSERT_TRUE(Connect());
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(Status(k.xid, k.proc, k.args), kOk) << "sent again after the restart";
    EXPECT_EQ(Status(k.xid + 100, k.proc, k.other_args), k.other_status) << "another call";
  }
  // Nothing was done twice, nor undone (asked of the server: the mount's
  // kernel still holds the names it saw for a moment).
  for (const char* name : {"excl.txt", "guarded.txt", "made-dir", "to.txt"})
    EXPECT_EQ(Status(2000, 3, named(name)), kOk) << name << " is there";
  for (const char* name : {"from.txt", "gone.txt", "gone-dir"})
    EXPECT_EQ(Status(2000, 3, named(name)), kNoEnt) << name << " is gone";
  EXPECT_EQ(ReadWhole(d_.mount_ + "/to.txt"), "from.txt");
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

// One program's loop on fresh names, as a build or a package manager
// makes: a file made exclusively and written under a temporary name,
// renamed to its own, a folder made and removed, the file removed. Every
// error is kept with the step that got it.
class Churner {
 public:
  Churner(std::string dir, int id) : dir_(std::move(dir)), id_(id) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Churner() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t rounds() const { return rounds_.load(); }
  std::vector<std::string> errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  void Fail(const std::string& step, int err) {
    std::lock_guard lock(mu_);
    errors_.push_back(step + ": " + strerror(err));
  }
  void Run() {
    for (uint64_t i = 0; !stop_; ++i) {
      const std::string base = dir_ + "/" + std::to_string(id_) + "-" + std::to_string(i);
      const std::string tmp = base + ".tmp", file = base + ".txt", folder = base + ".d";
      int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
      if (fd < 0) {
        Fail("open(O_CREAT|O_EXCL) " + tmp, errno);
        continue;
      }
      const std::string text = base;
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) Fail("write " + tmp, errno);
      if (::close(fd) != 0) Fail("close " + tmp, errno);
      if (::rename(tmp.c_str(), file.c_str()) != 0) Fail("rename " + tmp, errno);
      if (ReadWhole(file) != text) Fail("read " + file, EIO);
      if (::mkdir(folder.c_str(), 0755) != 0) Fail("mkdir " + folder, errno);
      if (::rmdir(folder.c_str()) != 0) Fail("rmdir " + folder, errno);
      if (::unlink(file.c_str()) != 0) Fail("unlink " + file, errno);
      rounds_.fetch_add(1);
    }
  }

  const std::string dir_;
  const int id_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> rounds_{0};
  std::mutex mu_;
  std::vector<std::string> errors_;
  std::thread thread_;
};

// Programs churn on the drive while the daemon is killed with -9 and
// started again, each time once they have done some work on the daemon
// then running. No call of theirs fails, and nothing is left behind.
TEST_F(ResentCalls, ProgramsChurningThroughKill9RestartsSeeNoError) {
  const std::string dir = d_.mount_ + "/churn";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << strerror(errno);
  std::vector<std::unique_ptr<Churner>> churners;
  for (int i = 0; i < 8; ++i) churners.push_back(std::make_unique<Churner>(dir, i));
  // A failed step may leave no daemon behind: the programs' calls would
  // then wait for one. Taking the drive away ends those calls first.
  struct DetachOnFailure {
    RunningDaemon& d;
    ~DetachOnFailure() {
      if (!::testing::Test::HasFailure()) return;
      for (pid_t pid : MountProgramsUnder(d.root_)) ::kill(pid, SIGKILL);
      (void)::umount2(d.mount_.c_str(), MNT_DETACH);
    }
  } detach{d_};
  auto rounds = [&] {
    uint64_t n = 0;
    for (auto& c : churners) n += c->rounds();
    return n;
  };
  constexpr int kRestarts = 60;
  for (int r = 0; r < kRestarts; ++r) {
    const uint64_t from = rounds();
    ASSERT_TRUE(Eventually([&] { return rounds() >= from + 30; })) << "restart " << r << "\n" << d_.Log();
    d_.Kill();
    ASSERT_TRUE(d_.Start()) << "restart " << r;
  }
  const uint64_t from = rounds();
  ASSERT_TRUE(Eventually([&] { return rounds() >= from + 30; })) << d_.Log();
  std::vector<std::string> errors;
  for (auto& c : churners) {
    c->Stop();
    for (auto& e : c->errors()) errors.push_back(e);
  }
  std::string all;
  for (const auto& e : errors) all += "\n  " + e;
  EXPECT_TRUE(errors.empty()) << errors.size() << " calls failed in " << rounds() << " rounds and " << kRestarts
                              << " restarts:" << all;
  // Every round cleaned up after itself: anything left was done twice or
  // not at all.
  std::vector<std::string> left;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) left.push_back(e->d_name);
    }
    ::closedir(d);
  }
  if (errors.empty()) {
    EXPECT_TRUE(left.empty()) << "left behind: " << ::testing::PrintToString(left);
  }
  EXPECT_EQ(d_.Stop(), 0) << d_.Log();
}

}  // namespace
}  // namespace halvora::testing
