// The daemon's NFS port from outside, with its drive really mounted: raw
// records no honest client sends (lengths that overran the decoders, WRITE
// data that does not match its count, names with NUL bytes), mounts of a
// path below the export, and a flood of connections. After each the daemon
// is alive, its drive still mounted, and the files on it unchanged.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cmdrun/runner.h"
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

// The NFS port the daemon's mount program was started with.
int NfsPortOf(const std::string& root) {
  for (pid_t pid : MountProgramsUnder(root)) {
    std::string cmd = ReadAll("/proc/" + std::to_string(pid) + "/cmdline");
    auto at = cmd.find("port=");
    if (at != std::string::npos) return std::atoi(cmd.c_str() + at + 5);
  }
  return 0;
}

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class NfsHostileDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanMount()) GTEST_SKIP() << "mounting the drive needs root and a usable /dev/fuse";
    ASSERT_TRUE(d_.Start());
    ASSERT_TRUE(Eventually([&] { return d_.Mounted(); })) << d_.Mount().dump() << "\n" << d_.Log();
    port_ = NfsPortOf(d_.root_);
    ASSERT_GT(port_, 0) << "the mount program's port";
    {
      std::ofstream f(d_.mount_ + "/f");
      f << "0123456789";
    }
    ASSERT_EQ(ReadFile(d_.mount_ + "/f"), "0123456789");
    conn_ = std::make_unique<RawConn>(port_);
    ASSERT_TRUE(conn_->ok());
    auto mnt = Call(kMountProg, 1, Xdr().Opaque("/Halvora"));
    ASSERT_EQ(AcceptStatus(mnt), 0);
    ASSERT_EQ(Word(mnt, 6), 0u) << "MNT /Halvora";
    uint32_t len = Word(mnt, 7);
    ASSERT_LE(len, 64u);
    root_.assign(mnt.data() + 32, len);
    auto look = Call(kNfsProg, 3, Xdr().Opaque(root_).Opaque("f"));
    ASSERT_EQ(AcceptStatus(look), 0);
    ASSERT_EQ(NfsStatusOf(look), 0u) << "LOOKUP f";
    len = Word(look, 7);
    ASSERT_LE(len, 64u);
    file_.assign(look.data() + 32, len);
  }

  std::vector<char> Call(uint32_t prog, uint32_t proc, const std::string& args) {
    auto r = conn_->Call(CallRecord(++xid_, prog, 3, proc, 0, {}, args), 20000);
    EXPECT_TRUE(r) << "no answer to procedure " << proc << "\n" << d_.Log();
    return r ? *r : std::vector<char>{};
  }

  // The daemon answers, still has its drive, and the file is as written.
  void ExpectUnharmed(const std::string& after) {
    SCOPED_TRACE(after);
    EXPECT_EQ(AcceptStatus(Call(kNfsProg, 0, {})), 0) << "NULL on the same connection";
    EXPECT_TRUE(d_.Mounted()) << d_.Mount().dump();
    EXPECT_EQ(ReadFile(d_.mount_ + "/f"), "0123456789");
  }

  RunningDaemon d_{"hv-nfs-hostile-"};
  int port_ = 0;
  std::unique_ptr<RawConn> conn_;
  std::string root_, file_;
  uint32_t xid_ = 0;
};

TEST_F(NfsHostileDaemon, MalformedRecordsAnswerGarbageAndWriteNothing) {
  const std::string page(4096, 'L');
  struct Case {
    const char* name;
    uint32_t proc;
    std::string args;
  } cases[] = {
      {"READ, handle length 2^31 (64 bytes in all)", 6, Xdr().Claim(0x80000000u).U64(0).U32(4096)},
      {"LOOKUP, name length 2^32-4", 3, Xdr().Opaque(root_).Claim(0xfffffffcu)},
      {"WRITE, data length 2^32-16 with count 4096", 7,
       Xdr().Opaque(file_).U64(0).U32(4096).U32(2).Claim(0xfffffff0u).Fixed(page)},
      {"WRITE, count 4096 with 16 bytes of data", 7, Xdr().Opaque(file_).U64(0).U32(4096).U32(2).Opaque("0123456789abcdef")},
  };
  for (const auto& k : cases) {
    auto r = Call(kNfsProg, k.proc, k.args);
    EXPECT_EQ(AcceptStatus(r), 4) << k.name << ": GARBAGE_ARGS";
    ExpectUnharmed(k.name);
  }
}

TEST_F(NfsHostileDaemon, NamesWithNulAreRefused) {
  const std::string nul("f\0x", 3);
  const std::string sattr_truncate = Xdr().U32(0).U32(0).U32(0).U32(1).U64(0).U32(0).U32(0);
  struct Case {
    const char* name;
    uint32_t proc;
    std::string args;
  } cases[] = {
      {"LOOKUP", 3, Xdr().Opaque(root_).Opaque(nul)},
      {"CREATE", 8, Xdr().Opaque(root_).Opaque(nul).U32(0).str() + sattr_truncate},
      {"MKDIR", 9, Xdr().Opaque(root_).Opaque(nul).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0)},
      {"REMOVE", 12, Xdr().Opaque(root_).Opaque(nul)},
      {"RMDIR", 13, Xdr().Opaque(root_).Opaque(nul)},
      {"RENAME", 14, Xdr().Opaque(root_).Opaque(nul).Opaque(root_).Opaque("g")},
  };
  for (const auto& k : cases) {
    auto r = Call(kNfsProg, k.proc, k.args);
    ASSERT_EQ(AcceptStatus(r), 0) << k.name;
    EXPECT_EQ(NfsStatusOf(r), 22u) << k.name << ": NFS3ERR_INVAL";
    ExpectUnharmed(k.name);
  }
  EXPECT_FALSE(PathExists(d_.mount_ + "/g"));
}

TEST_F(NfsHostileDaemon, OnlyTheExportMounts) {
  auto sub = Call(kMountProg, 1, Xdr().Opaque("/Halvora/sub"));
  ASSERT_EQ(AcceptStatus(sub), 0);
  EXPECT_EQ(Word(sub, 6), 2u) << "MNT3ERR_NOENT";
  // A client that takes the folder part of its URL as the export is
  // refused instead of writing at the drive's root.
  std::string src = d_.root_ + "/x.bin";
  {
    std::ofstream f(src);
    f << "data";
  }
  std::string url = "nfs://127.0.0.1/Halvora/sub/x.bin?version=3&nfsport=" + std::to_string(port_) +
                    "&mountport=" + std::to_string(port_);
  cmdrun::SystemRunner runner;
  cmdrun::Command cmd;
  cmd.argv = {"/usr/bin/nfs-cp", src, url};
  cmd.timeout = 30s;
  auto out = runner.Run(cmd);
  EXPECT_FALSE(out && out->ok()) << "nfs-cp into a path below the export";
  EXPECT_FALSE(PathExists(d_.mount_ + "/x.bin")) << "nothing landed at the root";
  ExpectUnharmed("nfs-cp");
}

// How many of conns the server closed within limit, all watched at once.
int ClosedWithin(std::vector<std::unique_ptr<RawConn>>& conns, std::chrono::milliseconds limit,
                 int enough) {
  std::vector<bool> closed(conns.size(), false);
  int n = 0;
  auto end = std::chrono::steady_clock::now() + limit;
  while (n < enough && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> fds;
    std::vector<size_t> which;
    for (size_t i = 0; i < conns.size(); ++i) {
      if (closed[i] || !conns[i]->ok()) continue;
      fds.push_back({conns[i]->fd(), POLLIN, 0});
      which.push_back(i);
    }
    if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
    for (size_t k = 0; k < fds.size(); ++k) {
      char b;
      if (fds[k].revents != 0 && ::recv(fds[k].fd, &b, 1, MSG_DONTWAIT) <= 0) {
        closed[which[k]] = true;
        ++n;
      }
    }
  }
  return n;
}

// Far more connections than the cap, all from root (so each passes the
// owner check): past it, each newcomer takes the place of the connection
// idle the longest, so as many are closed, the mount program's next call
// finds a place, and the drive stays mounted and usable.
TEST_F(NfsHostileDaemon, ConnectionFloodLeavesTheDriveMounted) {
  std::vector<std::unique_ptr<RawConn>> flood;
  for (int i = 0; i < 300; ++i) flood.push_back(std::make_unique<RawConn>(port_));
  EXPECT_GE(ClosedWithin(flood, 3s, 300 - 64), 300 - 64) << "connections past the cap are closed";
  EXPECT_TRUE(d_.Mounted()) << d_.Mount().dump();
  EXPECT_EQ(ReadFile(d_.mount_ + "/f"), "0123456789") << "the drive reads during the flood";
  EXPECT_NE(d_.Log().find("connections are open; closing the one idle longest"), std::string::npos) << d_.Log();
  flood.clear();
  // The test's own connection sat idle through the flood and gave its place.
  conn_ = std::make_unique<RawConn>(port_);
  {
    std::ofstream f(d_.mount_ + "/after-flood");
    f << "still writable";
  }
  EXPECT_EQ(ReadFile(d_.mount_ + "/after-flood"), "still writable");
  ExpectUnharmed("the flood");
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(d_.Mounted()) << "the auto-mount task saw no reason to remount";
}

// Connections that connect and then say nothing hold every place: a new
// client must still be served, in the place of the one idle the longest,
// and the drive keeps working.
TEST_F(NfsHostileDaemon, IdleConnectionsCannotLockOutANewClient) {
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(idle.back()->ok());
  }
  std::this_thread::sleep_for(500ms);
  std::vector<std::unique_ptr<RawConn>> fresh;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fresh.push_back(std::make_unique<RawConn>(port_));
    ASSERT_TRUE(fresh.back()->ok());
    auto r = fresh.back()->Call(CallRecord(1000 + round, kNfsProg, 3, 0, 0, {}, {}), 5000);
    ASSERT_TRUE(r) << "a new client got no answer while 64 idle connections were open\n" << d_.Log();
    EXPECT_EQ(AcceptStatus(*r), 0);
  }
  EXPECT_GE(ClosedWithin(idle, 3s, 3), 3) << "an idle connection gave its place to each newcomer";
  EXPECT_EQ(ReadFile(d_.mount_ + "/f"), "0123456789") << "the drive reads with the idle connections open";
  EXPECT_TRUE(d_.Mounted()) << d_.Mount().dump();
}

}  // namespace
}  // namespace halvora::testing
