// The server against records no honest client sends: lengths that overrun
// the record or wrap a 32-bit check, WRITE data that does not match its
// count, names with NUL bytes, malformed credentials and mounts of paths
// that are not the export. Each is sent byte by byte on one connection,
// which must stay usable afterwards.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nfs3/dispatcher.h"
#include "nfs3/server.h"
#include "nfs3/testing/call_records.h"
#include "nfs3/testing/mem_fs.h"

namespace halvora::nfs3 {
namespace {

using testing::AuthSysCred;
using testing::CallRecord;
using testing::kMountProg;
using testing::kNfsProg;
using testing::MemFS;
using testing::RawConn;
using testing::Word;
using testing::Xdr;

constexpr uint32_t kGarbageArgs = 4;
constexpr uint32_t kNfsInval = 22;

// The fake's handle for an inode: kind 1, then the inode big-endian.
std::string Fh(uint64_t ino) {
  std::string h(9, '\0');
  h[0] = 1;
  for (int i = 0; i < 8; ++i) h[1 + i] = static_cast<char>(ino >> (56 - 8 * i));
  return h;
}

class HostileRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = MemFS::New();
    ASSERT_TRUE(fs_->Put("/a", "0123456789"));
    ASSERT_TRUE(fs_->MkdirAll("/d", 0755));
    ServerOptions o;
    o.exports = {"/export"};
    server_ = std::make_unique<Server>(fs_, o);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    conn_ = std::make_unique<RawConn>(*port);
    ASSERT_TRUE(conn_->ok());
  }
  void TearDown() override {
    conn_.reset();
    server_->Stop();
  }

  std::vector<char> Call(uint32_t prog, uint32_t proc, const std::string& args,
                         uint32_t flavor = 0, const std::string& cred = {}) {
    auto reply = conn_->Call(CallRecord(++xid_, prog, 3, proc, flavor, cred, args));
    EXPECT_TRUE(reply) << "no reply to procedure " << proc;
    if (!reply) return {};
    EXPECT_EQ(Word(*reply, 0), xid_);
    return *reply;
  }

  void ExpectNullAnswers(const std::string& after) {
    auto r = Call(kNfsProg, 0, {});
    EXPECT_EQ(testing::AcceptStatus(r), 0) << "NULL after " << after;
  }

  std::string root_ = Fh(1);
  std::shared_ptr<MemFS> fs_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<RawConn> conn_;
  uint32_t xid_ = 0;
};

TEST_F(HostileRecordsTest, MalformedArgumentsAnswerGarbageAndTheConnectionLives) {
  const std::string page(4096, 'x');
  struct Case {
    const char* name;
    uint32_t prog, proc;
    std::string args;
  } cases[] = {
      // The record that once crashed the daemon: 64 bytes with a handle
      // length whose check wrapped.
      {"READ, handle length 2^31", kNfsProg, 6, Xdr().Claim(0x80000000u).U64(0).U32(4096)},
      {"GETATTR, handle length 2^32-1", kNfsProg, 1, Xdr().Claim(0xffffffffu)},
      {"GETATTR, handle of 65 bytes", kNfsProg, 1, Xdr().Opaque(std::string(65, 'h'))},
      {"GETATTR, handle cut short", kNfsProg, 1, Xdr().Claim(9).U32(0x01000000)},
      {"LOOKUP, name length 2^32-4", kNfsProg, 3, Xdr().Opaque(root_).Claim(0xfffffffcu)},
      {"LOOKUP, name longer than the record", kNfsProg, 3, Xdr().Opaque(root_).Claim(200).U32(0)},
      {"WRITE, data length 2^32-16 with count 4096", kNfsProg, 7,
       Xdr().Opaque(Fh(2)).U64(0).U32(4096).U32(2).Claim(0xfffffff0u).Fixed(page)},
      {"WRITE, count larger than the data", kNfsProg, 7,
       Xdr().Opaque(Fh(2)).U64(0).U32(8192).U32(2).Opaque(page)},
      {"WRITE, count smaller than the data", kNfsProg, 7,
       Xdr().Opaque(Fh(2)).U64(0).U32(10).U32(2).Opaque(page)},
      {"WRITE, stable_how 7", kNfsProg, 7, Xdr().Opaque(Fh(2)).U64(0).U32(1).U32(7).Opaque("z")},
      {"SETATTR, boolean 2", kNfsProg, 2, Xdr().Opaque(root_).U32(2).U32(0644)},
      {"SETATTR, time_how 3", kNfsProg, 2,
       Xdr().Opaque(root_).U32(0).U32(0).U32(0).U32(0).U32(3).U32(0).U32(0)},
      {"CREATE, mode 3", kNfsProg, 8, Xdr().Opaque(root_).Opaque("n").U32(3)},
      {"CREATE, exclusive verifier cut short", kNfsProg, 8,
       Xdr().Opaque(root_).Opaque("n").U32(2).U32(1)},
      {"MKDIR, attributes missing", kNfsProg, 9, Xdr().Opaque(root_).Opaque("n")},
      {"RENAME, second name length 2^31", kNfsProg, 14,
       Xdr().Opaque(root_).Opaque("a").Opaque(root_).Claim(0x80000000u)},
      {"READDIR, verifier cut short", kNfsProg, 16, Xdr().Opaque(root_).U64(0).U32(0)},
      {"READDIRPLUS, maxcount missing", kNfsProg, 17,
       Xdr().Opaque(root_).U64(0).U64(0).U32(4096)},
      {"COMMIT, empty", kNfsProg, 21, {}},
      {"MNT, path length 2^31", kMountProg, 1, Xdr().Claim(0x80000000u)},
      {"MNT, path of 1025 bytes", kMountProg, 1, Xdr().Opaque(std::string(1025, '/'))},
      {"UMNT, path cut short", kMountProg, 3, Xdr().Claim(8).U32(0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Call(k.prog, k.proc, k.args);
    EXPECT_EQ(testing::AcceptStatus(r), static_cast<int>(kGarbageArgs));
    ExpectNullAnswers(k.name);
  }
  auto data = fs_->Contents("/a");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "0123456789") << "no malformed WRITE reached the file";
}

TEST_F(HostileRecordsTest, WriteOfExactlyItsCountIsTheOnlyOneThatWrites) {
  uint64_t ino = fs_->InodeOf("/a");
  auto bad = Call(kNfsProg, 7,
                  Xdr().Opaque(Fh(ino)).U64(0).U32(4096).U32(2).Claim(0xfffffff0u).Fixed(std::string(16, 'L')));
  EXPECT_EQ(testing::AcceptStatus(bad), static_cast<int>(kGarbageArgs));
  auto ok = Call(kNfsProg, 7, Xdr().Opaque(Fh(ino)).U64(2).U32(3).U32(2).Opaque("abc"));
  ASSERT_EQ(testing::AcceptStatus(ok), 0);
  EXPECT_EQ(testing::NfsStatusOf(ok), 0u);
  auto data = fs_->Contents("/a");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, "01abc56789");
}

// A name is never cut short at a NUL byte: "a\0x" must not act on "a".
// INVAL, as for a name with "/" in it: the name cannot exist here, and
// ACCES would send the user looking for a permission to change.
TEST_F(HostileRecordsTest, NamesWithNulAreRefusedNotCutShort) {
  const std::string nul("a\0x", 3);
  uint64_t d = fs_->InodeOf("/d");
  struct Case {
    const char* name;
    uint32_t proc;
    std::string args;
  } cases[] = {
      {"LOOKUP", 3, Xdr().Opaque(root_).Opaque(nul)},
      {"CREATE", 8, Xdr().Opaque(root_).Opaque(nul).U32(0).U32(0).U32(0).U32(0).U32(1).U64(0).U32(0).U32(0)},
      {"MKDIR", 9, Xdr().Opaque(root_).Opaque(nul).U32(0).U32(0).U32(0).U32(0).U32(0).U32(0)},
      {"REMOVE", 12, Xdr().Opaque(root_).Opaque(nul)},
      {"RMDIR", 13, Xdr().Opaque(root_).Opaque(std::string("d\0x", 3))},
      {"RENAME from", 14, Xdr().Opaque(root_).Opaque(nul).Opaque(Fh(d)).Opaque("b")},
      {"RENAME to", 14, Xdr().Opaque(Fh(d)).Opaque("nothing").Opaque(root_).Opaque(nul)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Call(kNfsProg, k.proc, k.args);
    ASSERT_EQ(testing::AcceptStatus(r), 0);
    EXPECT_EQ(testing::NfsStatusOf(r), kNfsInval);
  }
  auto data = fs_->Contents("/a");
  ASSERT_TRUE(data) << "\"a\" is still there";
  EXPECT_EQ(*data, "0123456789") << "and was not truncated by the CREATE";
  EXPECT_TRUE(fs_->Lstat("/d")) << "the folder was not removed";
  EXPECT_FALSE(fs_->Lstat("/d/b")) << "nothing was renamed";
  auto entries = fs_->ReadDir("/");
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u) << "nothing was created";
}

TEST_F(HostileRecordsTest, MalformedAuthSysCredentialsAreRefused) {
  std::vector<uint32_t> seventeen(17, 100);
  struct Case {
    const char* name;
    std::string cred;
  } cases[] = {
      {"machine name of 256 bytes", AuthSysCred(0, std::string(256, 'm'))},
      {"17 groups", AuthSysCred(0, "host", seventeen)},
      {"group count 2^31", Xdr().U32(0).Opaque("host").U32(0).U32(0).Claim(0x80000000u)},
      {"machine name longer than the body", Xdr().U32(0).Claim(64).U32(0).U32(0)},
      {"body cut before the groups", Xdr().U32(0).Opaque("host").U32(0).U32(0)},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Call(kNfsProg, 0, {}, 1, k.cred);
    EXPECT_EQ(Word(r, 2), 1u) << "MSG_DENIED";
    EXPECT_EQ(Word(r, 3), 1u) << "AUTH_ERROR";
    EXPECT_EQ(Word(r, 4), 1u) << "AUTH_BADCRED";
    ExpectNullAnswers(k.name);
  }
  auto good = Call(kNfsProg, 0, {}, 1, AuthSysCred(0, "host", std::vector<uint32_t>(16, 1)));
  EXPECT_EQ(testing::AcceptStatus(good), 0) << "16 groups are allowed";
}

TEST_F(HostileRecordsTest, OnlyTheExportMounts) {
  struct Case {
    std::string path;
    uint32_t want;  // mountstat3
  } cases[] = {
      {"/export", 0}, {"/export/", 0}, {"/export/sub", 2}, {"/", 2}, {"/exp", 2}, {"", 2},
  };
  for (const auto& k : cases) {
    auto r = Call(kMountProg, 1, Xdr().Opaque(k.path));
    ASSERT_EQ(testing::AcceptStatus(r), 0) << k.path;
    EXPECT_EQ(Word(r, 6), k.want) << "MNT \"" << k.path << "\"";
    if (k.want == 0) {
      EXPECT_EQ(Word(r, 7), 9u) << "the root handle follows";
    }
  }
}

// Inputs that once crashed the server or leaked memory into a file, kept as
// they were found. Each must be answered (or dropped, when its header is
// unreadable) without a crash; the sanitizer build also checks that
// nothing reads outside the record.
TEST(FuzzRegressionTest, SavedInputsAreAnsweredSafely) {
  namespace fsys = std::filesystem;
  int replayed = 0;
  for (const auto& e : fsys::directory_iterator(HALVORA_NFS3_FUZZ_REGRESSIONS)) {
    if (e.path().extension() != ".rec") continue;
    SCOPED_TRACE(e.path().filename().string());
    auto fs = MemFS::New();
    ASSERT_TRUE(fs->Put("/f", "0123456789"));
    Dispatcher d(fs, DispatcherOptions{{"/export"}, false});
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<char> rec((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto reply = d.Dispatch(rec, "127.0.0.1:1");
    if (!reply.empty()) {
      EXPECT_EQ(Word(reply, 1), Word(rec, 0)) << "the reply answers its call";
    }
    if (e.path().filename().string().starts_with("write-")) {
      auto data = fs->Contents("/f");
      ASSERT_TRUE(data);
      EXPECT_EQ(*data, "0123456789") << "the malformed WRITE changed the file";
    }
    ++replayed;
  }
  EXPECT_GE(replayed, 2);
}

// Connections from our own user up to the cap: a newcomer takes the place
// of the connection idle the longest, and the others keep being served, so
// clients that connect and then sit idle cannot lock a new one out.
TEST(ServerLimitsTest, ANewcomerAtTheCapTakesThePlaceOfTheConnectionIdleTheLongest) {
  auto fs = MemFS::New();
  ServerOptions o;
  o.max_connections = 4;
  Server server(fs, o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  auto null_call = [](RawConn& c, uint32_t xid) {
    auto r = c.Call(CallRecord(xid, kNfsProg, 3, 0), 2000);
    return r && testing::AcceptStatus(*r) == 0;
  };
  // We can have an answer before the thread that sent it has noted that
  // it went out; till then the server rightly counts that connection as
  // busy and would pass it over. On a starved machine that lasted rounds.
  auto all_idle = [&server] {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      auto n = server.connections();
      if (n.open == 4 && n.idle == 4) return true;
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << n.open << " connections open, " << n.idle << " idle";
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RawConn>(*port));
    ASSERT_TRUE(null_call(*held.back(), i + 1)) << "connection " << i;
  }
  uint32_t xid = 10;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Every connection but the first asks again: the first is idle the longest.
    for (size_t i = 1; i < held.size(); ++i) ASSERT_TRUE(null_call(*held[i], ++xid)) << i;
    ASSERT_TRUE(all_idle());
    auto extra = std::make_unique<RawConn>(*port);
    ASSERT_TRUE(extra->ok());
    EXPECT_TRUE(null_call(*extra, ++xid)) << "a newcomer at the cap is served";
    EXPECT_TRUE(held.front()->ClosedByPeer(10000)) << "the connection idle the longest made room";
    EXPECT_EQ(server.connections().open, 4) << "in its place, not beside it";
    held.erase(held.begin());
    held.push_back(std::move(extra));
  }
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(null_call(*held[i], ++xid)) << i;
}

// Out of descriptors, accept fails; the listener waits and serves the
// clients once descriptors are free again instead of giving up for good.
TEST(ServerLimitsTest, ListenerOutlivesRunningOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers test whether memory is readable through a pipe; with no
  // descriptor left that test fails and they report a fault that is not one.
  GTEST_SKIP() << "needs every descriptor, which the sanitizer runtime needs too";
#endif
  auto fs = MemFS::New();
  ServerOptions o;
  o.peer_allowed = [](const macos::PeerInfo&) { return true; };  // no /proc read to starve
  Server server(fs, o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  // The clients' sockets come first: a descriptor freed for one later could
  // go to the listener instead, which takes one for each accept it starts
  // and another to write its log. A listener already waiting in accept has
  // its descriptor, so one client may be served at once; never both.
  RawConn first, second;
  ASSERT_TRUE(first.ok() && second.ok());
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (;;) {
    int fd = ::dup(0);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  int dup_errno = errno;
  bool sent = first.Connect(*port) && second.Connect(*port) && first.Send(CallRecord(1, kNfsProg, 3, 0)) &&
              second.Send(CallRecord(2, kNfsProg, 3, 0));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // accept fails meanwhile
  auto first_reply = first.Receive(0);
  auto second_reply = second.Receive(0);
  bool one_waited = !first_reply || !second_reply;
  for (int i = 0; i < 8 && !filler.empty(); ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  if (!first_reply) first_reply = first.Receive(5000);
  if (!second_reply) second_reply = second.Receive(5000);
  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(dup_errno, EMFILE);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(one_waited) << "a client was accepted with no descriptor free";
  ASSERT_TRUE(first_reply && second_reply) << "both calls were answered once descriptors were free";
  EXPECT_EQ(testing::AcceptStatus(*first_reply), 0);
  EXPECT_EQ(testing::AcceptStatus(*second_reply), 0);
}

}  // namespace
}  // namespace halvora::nfs3
