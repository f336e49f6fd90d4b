// The server against real NFS clients: the libnfs client library, driven from
// the tests, and Debian's nfs-ls, nfs-cat and nfs-cp. Everything is served
// from the in-memory fake, so what the client sees can be checked against
// what the filesystem holds.
#include <fcntl.h>
// libnfs.h defines what the raw headers need, so it comes first.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/log.h"
#include "cmdrun/runner.h"
#include "nfs3/server.h"
#include "nfs3/testing/mem_fs.h"
#include "nfs3/testing/nfs_client.h"
#include "nfs3/testing/test_data.h"

namespace halvora::nfs3 {
namespace {

using testing::Md5;
using testing::MemFS;
using testing::RandomBytes;

// The handle the fake gives a node.
std::vector<uint8_t> FakeHandle(uint64_t ino) {
  std::vector<uint8_t> fh(9);
  fh[0] = 1;
  for (int i = 0; i < 8; ++i) fh[1 + i] = static_cast<uint8_t>(ino >> (56 - 8 * i));
  return fh;
}

// Mounted at the fake's export unless told otherwise.
class Client : public testing::NfsClient {
 public:
  explicit Client(int port, const std::string& exportPath = "/export") : NfsClient(port, exportPath) {}
};

class NfsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = MemFS::New();
    ServerOptions o;
    o.exports = {"/export"};  // traces follow HV_NFS_DEBUG
    server_ = std::make_unique<Server>(fs_, o);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
  }
  void TearDown() override {
    server_->Stop();
    EXPECT_EQ(fs_->open_files(), 0) << "the server left files open";
  }

  std::string Url(const std::string& path) const {
    return "nfs://127.0.0.1/export" + path + "?version=3&nfsport=" + std::to_string(port_) +
           "&mountport=" + std::to_string(port_);
  }

  std::shared_ptr<MemFS> fs_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(NfsServerTest, MultiMegabyteWriteReadsBackIdentical) {
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();
  ASSERT_EQ(nfs_mkdir(c.get(), "/docs"), 0);
  // An odd size and odd chunks put writes across the server's transfer size
  // and at offsets that are not block aligned.
  std::string data = RandomBytes(5 * (1 << 20) + 12345, 7);
  ASSERT_EQ(c.WriteFile("/docs/big.bin", data, 700001), 0);

  auto held = fs_->Contents("/docs/big.bin");
  ASSERT_TRUE(held);
  EXPECT_EQ(Md5(*held), Md5(data));
  auto back = c.ReadFile("/docs/big.bin");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->size(), data.size());
  EXPECT_EQ(Md5(*back), Md5(data));

  nfs_stat_64 st{};
  ASSERT_EQ(c.Stat("/docs/big.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size());
  EXPECT_TRUE(S_ISREG(st.nfs_mode));
  EXPECT_EQ(st.nfs_ino, fs_->InodeOf("/docs/big.bin"));
}

// READ puts the file's bytes straight behind the reply it encoded: every
// length, aligned or not, at the end and past it, comes back with its own
// bytes and nothing of the padding or of an earlier, longer reply.
TEST_F(NfsServerTest, ReadsOfEveryLengthAndPlaceComeBackExact) {
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();
  std::string data = RandomBytes((1 << 20) + 4097, 11);
  ASSERT_EQ(c.WriteFile("/odd.bin", data, 1 << 20), 0);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c.get(), "/odd.bin", O_RDONLY, &fh), 0) << nfs_get_error(c.get());
  struct Case {
    uint64_t offset;
    uint64_t count;
  } cases[] = {
      {0, 1 << 20}, {0, 1}, {1, 2}, {3, 5}, {4095, 4099}, {data.size() - 3, 3},
      {data.size() - 3, 100}, {data.size() - 1, 1 << 20}, {data.size(), 10}, {data.size() + 50, 10},
  };
  std::vector<char> buf(1 << 20);
  for (const auto& k : cases) {
    std::fill(buf.begin(), buf.end(), '#');
    int n = nfs_pread(c.get(), fh, k.offset, k.count, buf.data());
    uint64_t want = k.offset >= data.size() ? 0 : std::min<uint64_t>(k.count, data.size() - k.offset);
    ASSERT_EQ(n, static_cast<int>(want)) << k.offset << "+" << k.count;
    EXPECT_EQ(std::string(buf.data(), want), data.substr(std::min<uint64_t>(k.offset, data.size()), want))
        << k.offset << "+" << k.count;
  }
  nfs_close(c.get(), fh);
}

TEST_F(NfsServerTest, ReaddirplusListsEveryEntryOnceAcrossPages) {
  ASSERT_TRUE(fs_->MkdirAll("/many", 0755));
  ASSERT_TRUE(fs_->MkdirAll("/many/sub", 0700));
  std::set<std::string> want = {"sub"};
  for (int i = 0; i < 1500; ++i) {
    // Names of every length modulo 4 exercise the padding of the encoding.
    std::string name = "file-" + std::to_string(i) + std::string(i % 7, 'x') + ".txt";
    ASSERT_TRUE(fs_->Put("/many/" + name, std::string(i % 13, 'a')));
    want.insert(name);
  }
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();
  nfsdir* dir = nullptr;
  ASSERT_EQ(nfs_opendir(c.get(), "/many", &dir), 0);
  std::set<std::string> got;
  int dupes = 0;
  while (nfsdirent* e = nfs_readdir(c.get(), dir)) {
    std::string name = e->name;
    if (name == "." || name == "..") continue;
    if (!got.insert(name).second) ++dupes;
    if (name == "sub") {
      EXPECT_EQ(e->type, static_cast<uint32_t>(NF3DIR));
      EXPECT_EQ(e->mode & 0777, 0700u);
    } else {
      EXPECT_EQ(e->type, static_cast<uint32_t>(NF3REG));
      EXPECT_EQ(e->inode, fs_->InodeOf("/many/" + name));
      int i = std::stoi(name.substr(5));
      EXPECT_EQ(e->size, static_cast<uint64_t>(i % 13)) << name;
    }
  }
  nfs_closedir(c.get(), dir);
  EXPECT_EQ(dupes, 0);
  EXPECT_EQ(got, want);
  // The listing spans many replies but the folder is read once.
  EXPECT_EQ(fs_->readdir_calls(), 1);
}

TEST_F(NfsServerTest, RenameAndRemove) {
  ASSERT_TRUE(fs_->MkdirAll("/a", 0755));
  ASSERT_TRUE(fs_->MkdirAll("/a/inner", 0755));
  ASSERT_TRUE(fs_->MkdirAll("/b", 0755));
  ASSERT_TRUE(fs_->Put("/a/x.txt", "x content"));
  ASSERT_TRUE(fs_->Put("/b/y.txt", "y content"));
  uint64_t x_ino = fs_->InodeOf("/a/x.txt");
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();

  // Across folders, replacing an existing file.
  ASSERT_EQ(nfs_rename(c.get(), "/a/x.txt", "/b/y.txt"), 0);
  nfs_stat_64 st{};
  EXPECT_EQ(c.Stat("/a/x.txt", &st), -ENOENT);
  EXPECT_EQ(*fs_->Contents("/b/y.txt"), "x content");
  EXPECT_EQ(fs_->InodeOf("/b/y.txt"), x_ino);
  EXPECT_EQ(fs_->invalidated(), 1) << "the replaced file's handle";

  struct Case {
    const char* from;
    const char* to;
    int want;
  };
  for (const Case& k : std::initializer_list<Case>{
           {"/a", "/a/inner/a2", -EINVAL},     // a folder into its own subtree
           {"/missing", "/b/z", -ENOENT},
           {"/b/y.txt", "/nowhere/y.txt", -ENOENT},
           {"/b", "/a/inner", 0},               // a folder over an empty folder
       }) {
    EXPECT_EQ(nfs_rename(c.get(), k.from, k.to), k.want) << k.from << " -> " << k.to;
  }
  EXPECT_EQ(*fs_->Contents("/a/inner/y.txt"), "x content");

  // Removal: a file, then folders full and empty.
  EXPECT_EQ(nfs_rmdir(c.get(), "/a"), -ENOTEMPTY);
  EXPECT_NE(nfs_unlink(c.get(), "/a/inner"), 0) << "unlink must not remove a folder";
  EXPECT_EQ(nfs_unlink(c.get(), "/a/inner/y.txt"), 0);
  EXPECT_EQ(c.Stat("/a/inner/y.txt", &st), -ENOENT);
  EXPECT_EQ(nfs_unlink(c.get(), "/a/inner/y.txt"), -ENOENT);
  EXPECT_EQ(nfs_rmdir(c.get(), "/a/inner"), 0);
  EXPECT_EQ(nfs_rmdir(c.get(), "/a"), 0);
  EXPECT_EQ(c.Stat("/a", &st), -ENOENT);
}

TEST_F(NfsServerTest, SetattrChangesModeTimesAndSize) {
  ASSERT_TRUE(fs_->Put("/f.txt", "0123456789abcdef"));
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();

  ASSERT_EQ(nfs_chmod(c.get(), "/f.txt", 0400), 0);
  nfs_stat_64 st{};
  ASSERT_EQ(c.Stat("/f.txt", &st), 0);
  EXPECT_EQ(st.nfs_mode & 07777, 0400u);
  // ACCESS follows the owner's bits.
  EXPECT_EQ(nfs_access(c.get(), "/f.txt", R_OK), 0);
  EXPECT_EQ(nfs_access(c.get(), "/f.txt", W_OK), -EACCES);
  ASSERT_EQ(nfs_chmod(c.get(), "/f.txt", 0600), 0);
  EXPECT_EQ(nfs_access(c.get(), "/f.txt", R_OK | W_OK), 0);
  EXPECT_EQ(nfs_access(c.get(), "/f.txt", X_OK), -EACCES);

  timeval times[2] = {{1600000000, 250000}, {1500000000, 0}};  // access, modification
  ASSERT_EQ(nfs_utimes(c.get(), "/f.txt", times), 0);
  ASSERT_EQ(c.Stat("/f.txt", &st), 0);
  EXPECT_EQ(st.nfs_atime, 1600000000u);
  EXPECT_EQ(st.nfs_atime_nsec, 250000000u);
  EXPECT_EQ(st.nfs_mtime, 1500000000u);

  ASSERT_EQ(nfs_truncate(c.get(), "/f.txt", 4), 0);
  EXPECT_EQ(*fs_->Contents("/f.txt"), "0123");
  ASSERT_EQ(nfs_truncate(c.get(), "/f.txt", 6), 0);
  EXPECT_EQ(*fs_->Contents("/f.txt"), std::string("0123\0\0", 6));
  ASSERT_EQ(nfs_truncate(c.get(), "/f.txt", 0), 0);
  ASSERT_EQ(c.Stat("/f.txt", &st), 0);
  EXPECT_EQ(st.nfs_size, 0u);
}

TEST_F(NfsServerTest, StaleAndMalformedHandles) {
  ASSERT_TRUE(fs_->Put("/gone.txt", "soon gone"));
  uint64_t ino = fs_->InodeOf("/gone.txt");
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();
  std::vector<uint8_t> fh = FakeHandle(ino);
  EXPECT_EQ(c.RawGetattrStatus(fh), NFS3_OK);

  ASSERT_TRUE(fs_->Remove("/gone.txt"));
  EXPECT_EQ(c.RawGetattrStatus(fh), NFS3ERR_STALE);
  EXPECT_EQ(c.RawGetattrStatus({1, 2, 3, 4, 5}), NFS3ERR_BADHANDLE);
  EXPECT_EQ(c.RawGetattrStatus({9, 0, 0, 0, 0, 0, 0, 0, 1}), NFS3ERR_BADHANDLE);
  // The connection is still usable after the errors.
  nfs_stat_64 st{};
  EXPECT_EQ(c.Stat("/", &st), 0);
}

TEST_F(NfsServerTest, SixteenReadsOfOneConnectionRunAtOnce) {
  std::string data = RandomBytes(32 * 65536, 3);
  ASSERT_TRUE(fs_->Put("/r.bin", data));
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();
  // Only to end a hang: a loaded machine under ThreadSanitizer is slow.
  c.give_up_after = std::chrono::seconds(300);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c.get(), "/r.bin", O_RDONLY, &fh), 0);
  fs_->HoldReads();

  // 32 reads queued at once: 16 must be inside the filesystem together,
  // never more.
  struct Read {
    NfsServerTest* t;
    uint64_t offset;
    bool done = false;
    bool ok = false;
    const std::string* want;
  };
  std::vector<Read> reads;
  reads.reserve(32);
  for (int i = 0; i < 32; ++i) reads.push_back(Read{this, uint64_t(i) * 65536, false, false, &data});
  auto cb = [](int err, nfs_context*, void* buf, void* priv) {
    auto* r = static_cast<Read*>(priv);
    r->done = true;
    r->ok = err == 65536 && std::memcmp(buf, r->want->data() + r->offset, 65536) == 0;
  };
  for (auto& r : reads) ASSERT_EQ(nfs_pread_async(c.get(), fh, r.offset, 65536, cb, &r), 0);
  bool all_in = c.ServiceUntil([&] { return fs_->reads_inside() >= 16; });
  // A server that let in more than 16 would show it while they are held:
  // keep serving the client a little longer. This can only miss a fault on
  // a slow machine, never fail a sound server.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  c.ServiceUntil([&] { return std::chrono::steady_clock::now() > until || fs_->reads_inside() > 16; });
  int held = fs_->reads_inside();
  fs_->ReleaseReads();
  ASSERT_TRUE(all_in) << "only " << fs_->reads_inside() << " reads got in at once";
  EXPECT_EQ(held, 16);
  ASSERT_TRUE(c.ServiceUntil([&] {
    return std::all_of(reads.begin(), reads.end(), [](const Read& r) { return r.done; });
  }));
  for (const auto& r : reads) EXPECT_TRUE(r.ok) << "offset " << r.offset;
  EXPECT_EQ(fs_->max_concurrent_reads(), 16);
  nfs_close(c.get(), fh);
}

TEST_F(NfsServerTest, ErrorsReachTheClientByKind) {
  ASSERT_TRUE(fs_->MkdirAll("/d", 0755));
  fs_->FailPath("/d/denied", base::Error("no", base::ErrorKind::kPermission));
  fs_->FailPath("/d/broken", base::Error("disk trouble", base::ErrorKind::kOther));
  fs_->FailPath("/d/stale", base::Error("deleted node", base::ErrorKind::kStale));
  ASSERT_TRUE(fs_->Put("/d/file", "x"));
  Client c(port_);
  ASSERT_TRUE(c.mounted()) << c.error();
  std::vector<std::string> warnings;
  base::SetLogSink([&](std::string_view line) { warnings.emplace_back(line); });
  struct Case {
    const char* path;
    int want;
  } cases[] = {
      {"/d/denied", -EACCES},
      {"/d/broken", -EIO},
      {"/d/stale", -ESTALE},
      {"/d/missing", -ENOENT},
      {"/d/file/below", -ENOTDIR},
  };
  for (const auto& k : cases) {
    nfs_stat_64 st{};
    EXPECT_EQ(c.Stat(k.path, &st), k.want) << k.path;
  }
  // Reading a folder: the client opens it without complaint; the server must
  // refuse the READ. (libnfs 4.0 turns NFS3ERR_ISDIR into EFAULT, so the
  // status is checked on the wire.)
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c.get(), "/d", O_RDONLY, &fh), 0);
  nfs_close(c.get(), fh);
  EXPECT_EQ(c.RawReadStatus(FakeHandle(fs_->InodeOf("/d"))), NFS3ERR_ISDIR);
  EXPECT_NE(nfs_mkdir(c.get(), "/d/file"), 0);
  // Nothing is created, made or moved below a file.
  nfsfh* created = nullptr;
  EXPECT_EQ(nfs_creat(c.get(), "/d/file/new", 0644, &created), -ENOTDIR);
  EXPECT_EQ(nfs_mkdir(c.get(), "/d/file/sub"), -ENOTDIR);
  EXPECT_EQ(nfs_rename(c.get(), "/d/file", "/d/file/moved"), -ENOTDIR);
  EXPECT_TRUE(fs_->Contents("/d/file"));
  EXPECT_NE(nfs_symlink(c.get(), "/d/file", "/d/link"), 0);
  EXPECT_NE(nfs_link(c.get(), "/d/file", "/d/hard"), 0);
  base::SetLogSink({});
  // Only the failure that is not the client's doing is worth a warning.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("disk trouble"), std::string::npos);
}

// A bare RPC connection to the MOUNT program, for the procedures the
// client library only uses internally.
class MountRpc {
 public:
  explicit MountRpc(int port) : rpc_(rpc_init_context()) {
    bool done = false;
    int status = -1;
    struct S {
      bool* done;
      int* status;
    } s{&done, &status};
    auto cb = [](rpc_context*, int st, void*, void* p) {
      auto* s = static_cast<S*>(p);
      *s->done = true;
      *s->status = st;
    };
    if (rpc_connect_port_async(rpc_, "127.0.0.1", port, MOUNT_PROGRAM, MOUNT_V3, cb, &s) == 0) {
      Service([&] { return done; });
    }
    connected_ = done && status == RPC_STATUS_SUCCESS;
  }
  ~MountRpc() { rpc_destroy_context(rpc_); }
  bool connected() const { return connected_; }

  // Runs one call; fn(rpc, cb, priv) starts it and on_reply sees its data.
  template <class Start, class OnReply>
  bool Call(Start start, OnReply on_reply) {
    struct S {
      bool done = false;
      OnReply* on_reply;
    } s{false, &on_reply};
    auto cb = [](rpc_context*, int st, void* data, void* p) {
      auto* s = static_cast<S*>(p);
      s->done = true;
      if (st == RPC_STATUS_SUCCESS) (*s->on_reply)(data);
    };
    if (start(rpc_, +cb, &s) != 0) return false;
    return Service([&] { return s.done; });
  }

 private:
  template <class Pred>
  bool Service(Pred done) {
    // Only ends a hang: a busy machine may take seconds a call.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!done() && std::chrono::steady_clock::now() < give_up) {
      pollfd p{rpc_get_fd(rpc_), static_cast<short>(rpc_which_events(rpc_)), 0};
      if (::poll(&p, 1, 100) < 0 || rpc_service(rpc_, p.revents) < 0) return false;
    }
    return done();
  }

  rpc_context* rpc_;
  bool connected_ = false;
};

// The client library lays out the lists it decodes without regard to
// alignment, so their nodes are copied out before a member is read.
template <class T>
T Unaligned(const T* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

TEST_F(NfsServerTest, MountProtocolExportDumpAndUnmount) {
  MountRpc m(port_);
  ASSERT_TRUE(m.connected());
  std::vector<std::string> exported;
  ASSERT_TRUE(m.Call([](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount3_export_async(r, cb, p); },
                     [&](void* data) {
                       for (exportnode* e = *static_cast<exports*>(data); e;) {
                         auto node = Unaligned(e);
                         exported.emplace_back(node.ex_dir);
                         e = node.ex_next;
                       }
                     }));
  EXPECT_EQ(exported, std::vector<std::string>{"/export"});

  auto dump = [&] {
    std::vector<std::string> seen;
    EXPECT_TRUE(m.Call([](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount3_dump_async(r, cb, p); },
                       [&](void* data) {
                         for (mountbody* b = *static_cast<mountlist*>(data); b;) {
                           auto body = Unaligned(b);
                           seen.push_back(std::string(body.ml_hostname) + " " + body.ml_directory);
                           b = body.ml_next;
                         }
                       }));
    return seen;
  };
  int mnt_status = -1;
  uint32_t fh_len = 0;
  char path[] = "/export";
  ASSERT_TRUE(m.Call([&](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount3_mnt_async(r, cb, path, p); },
                     [&](void* data) {
                       auto* res = static_cast<mountres3*>(data);
                       mnt_status = res->fhs_status;
                       if (mnt_status == MNT3_OK) fh_len = res->mountres3_u.mountinfo.fhandle.fhandle3_len;
                     }));
  EXPECT_EQ(mnt_status, MNT3_OK);
  EXPECT_EQ(fh_len, 9u);
  EXPECT_EQ(dump(), std::vector<std::string>{"127.0.0.1 /export"});
  ASSERT_TRUE(m.Call([&](rpc_context* r, rpc_cb cb, void* p) { return rpc_mount3_umnt_async(r, cb, path, p); },
                     [](void*) {}));
  EXPECT_TRUE(dump().empty());
}

// A client tells two drives apart by the file-system id their attributes
// carry: every attribute of one server carries the id it was given.
TEST(NfsServerIdentityTest, AttributesCarryTheServersFileSystemId) {
  auto fs = MemFS::New();
  ASSERT_TRUE(fs->Put("/a.txt", "a"));
  ServerOptions o;
  o.exports = {"/export"};
  o.fsid = 0x1234abcd5678ef01ull;
  Server server(fs, o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Client c(*port);
  ASSERT_TRUE(c.mounted()) << c.error();
  for (const char* path : {"/", "/a.txt"}) {
    nfs_stat_64 st{};
    ASSERT_EQ(c.Stat(path, &st), 0) << path;
    EXPECT_EQ(st.nfs_dev, o.fsid) << path;
  }
}

TEST(NfsPeerAccessTest, RefusedPeersAreDisconnected) {
  auto fs = MemFS::New();
  ServerOptions o;
  o.debug = false;
  int asked = 0;
  o.peer_allowed = [&](const macos::PeerInfo& p) {
    ++asked;
    EXPECT_TRUE(macos::IsLoopback(p.peer));
    return false;
  };
  Server server(fs, o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  Client c(*port);
  base::SetLogSink({});
  EXPECT_FALSE(c.mounted());
  EXPECT_GE(asked, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines[0].find("refused connection from 127.0.0.1:"), std::string::npos) << lines[0];
}

TEST(NfsPeerAccessTest, DefaultRuleAcceptsThisUsersClient) {
  auto fs = MemFS::New();
  ServerOptions o;
  o.exports = {"/export"};
  o.debug = false;
  Server server(fs, o);
  auto port = server.Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  Client c(*port);
  EXPECT_TRUE(c.mounted()) << c.error();
}

TEST(NfsTraceTest, HvNfsDebugTracesEveryRequest) {
  auto fs = MemFS::New();
  std::vector<std::string> lines;
  base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  for (const char* value : {"", "1"}) {
    ::setenv("HV_NFS_DEBUG", value, 1);
    lines.clear();
    {
      ServerOptions o;  // debug unset: read from the variable when built
      o.exports = {"/export"};
      Server server(fs, o);
      auto port = server.Listen("127.0.0.1", 0);
      ASSERT_TRUE(port);
      Client c(*port);
      ASSERT_TRUE(c.mounted()) << c.error();
      nfs_stat_64 st{};
      EXPECT_EQ(c.Stat("/", &st), 0);
    }
    auto has = [&](const char* what) {
      return std::any_of(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
    };
    if (*value == '\0') {
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      EXPECT_TRUE(has(" MNT /export -> NFS3_OK"));
      EXPECT_TRUE(has(" FSINFO "));
      EXPECT_TRUE(has(" GETATTR "));
    }
  }
  ::unsetenv("HV_NFS_DEBUG");
  base::SetLogSink({});
}

TEST(NfsServerLifecycleTest, StopEndsMountedClientsAndFreesThePort) {
  auto fs = MemFS::New();
  ASSERT_TRUE(fs->Put("/f", std::string(1 << 20, 'z')));
  ServerOptions o;
  o.exports = {"/export"};
  o.debug = false;
  auto server = std::make_unique<Server>(fs, o);
  auto port = server->Listen("127.0.0.1", 0);
  ASSERT_TRUE(port);
  EXPECT_EQ(server->port(), *port);
  Client c(*port);
  ASSERT_TRUE(c.mounted()) << c.error();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c.get(), "/f", O_RDONLY, &fh), 0);

  // Stop while a slow read is being worked on.
  fs->SetReadDelay(std::chrono::milliseconds(200));
  bool done = false;
  ASSERT_EQ(nfs_pread_async(c.get(), fh, 0, 4096, [](int, nfs_context*, void*, void* p) {
              *static_cast<bool*>(p) = true; }, &done), 0);
  c.ServiceUntil([&] { return fs->max_concurrent_reads() > 0; });
  server->Stop();
  EXPECT_EQ(fs->open_files(), 0);
  server->Stop();  // twice is fine

  // The port is free again for a new server.
  Server again(fs, o);
  auto p2 = again.Listen("127.0.0.1", *port);
  EXPECT_TRUE(p2) << (p2 ? "" : p2.error().message());
  nfs_set_autoreconnect(c.get(), 0);
  nfs_close(c.get(), fh);
}

TEST(NfsServerLifecycleTest, ListenOnATakenPortFailsAndPortZeroFallsBack) {
  auto fs = MemFS::New();
  ServerOptions o;
  o.debug = false;
  Server first(fs, o);
  auto p1 = first.Listen("127.0.0.1", 0);
  ASSERT_TRUE(p1);
  Server second(fs, o);
  auto taken = second.Listen("127.0.0.1", *p1);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("listen tcp 127.0.0.1:" + std::to_string(*p1)),
            std::string::npos) << taken.error().message();
  auto p2 = second.Listen("127.0.0.1", 0);
  ASSERT_TRUE(p2);
  EXPECT_NE(*p2, *p1);
  EXPECT_EQ(second.port(), *p2);
}

TEST_F(NfsServerTest, DebianClientTools) {
  ASSERT_TRUE(fs_->Put("/hello.txt", "hello from the fake\n"));
  ASSERT_TRUE(fs_->MkdirAll("/folder", 0755));
  cmdrun::SystemRunner run;
  auto tmp = base::MakeTempDir("nfs3-tools");
  ASSERT_TRUE(tmp);
  auto cleanup = [&] { (void)base::RemoveAll(*tmp); };
  std::chrono::milliseconds limit(10000);

  auto ls = run.Run({{"nfs-ls", Url("")}, {}, {}, {}, limit});
  ASSERT_TRUE(ls);
  EXPECT_TRUE(ls->ok()) << ls->err;
  EXPECT_NE(ls->out.find("hello.txt"), std::string::npos) << ls->out;
  EXPECT_NE(ls->out.find("folder"), std::string::npos) << ls->out;

  auto cat = run.Run({{"nfs-cat", Url("/hello.txt")}, {}, {}, {}, limit});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->ok()) << cat->err;
  EXPECT_EQ(cat->out, "hello from the fake\n");

  // nfs-cp both ways with a file larger than one transfer.
  std::string data = RandomBytes(3 * (1 << 20) + 17, 11);
  std::string local = *tmp + "/up.bin";
  ASSERT_TRUE(base::WriteFileAtomic(local, data, 0600));
  auto up = run.Run({{"nfs-cp", local, Url("/up.bin")}, {}, {}, {}, limit});
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->ok()) << up->err;
  EXPECT_EQ(Md5(*fs_->Contents("/up.bin")), Md5(data));
  auto down = run.Run({{"nfs-cp", Url("/up.bin"), *tmp + "/down.bin"}, {}, {}, {}, limit});
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->ok()) << down->err;
  auto back = base::ReadFile(*tmp + "/down.bin");
  ASSERT_TRUE(back);
  EXPECT_EQ(Md5(*back), Md5(data));
  cleanup();
}

}  // namespace
}  // namespace halvora::nfs3
