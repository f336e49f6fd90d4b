// The drive served by the NFS server and used by real NFS clients: the
// libnfs client library driven from the tests, and Debian's nfs-ls, nfs-cat
// and nfs-cp. What the clients see is checked against the store, the blob
// cache, the side store and the simulated cloud underneath.
#include <fcntl.h>
// libnfs.h first: the raw headers use its definitions.
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <set>

#include "cmdrun/runner.h"
#include "nfs3/server.h"
#include "nfs3/testing/nfs_client.h"
#include "vfs/junk.h"
#include "vfs/nfs_fs_fixture.h"
#include "vfs/nfs_handles.h"

namespace halvora::vfs {
namespace {

using testing::DriveTest;
using testing::Md5;
using testing::RandomBytes;

// Mounted at the drive's export; some replies wait on a download from the
// simulated cloud, so the client waits longer than the server tests' does.
class Client : public nfs3::testing::NfsClient {
 public:
  // Every client mounts the one export that SetUp gives the server.
  explicit Client(int port) : NfsClient(port, "/Halvora") {}

  // Sends data in writes of at most chunk bytes, 1 MiB (1048576) unless a test passes a smaller
  // chunk to make writes cross transfer and block boundaries.
  int Write(const std::string& path, std::string_view data, size_t chunk = 1 << 20) {
    return WriteFile(path, data, chunk);
  }
  // The contents, or "error <rc> ...".
  std::string Read(const std::string& path) {
    // A failed read becomes its error message, so it never equals the expected contents, and a
    // test can check for the "error " prefix instead.
    auto r = ReadFile(path);
    return r ? *r : r.error().message();
  }
};

// Serves the fixture's nfs_ adapter on a loopback server and mounts one client on it before each
// test.
class ServedDriveTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    nfs3::ServerOptions o;
    o.debug = false;
    // Any export mounts the whole drive; the tools need a name to tell the
    // export from the file.
    o.exports = {"/Halvora"};
    // Port 0 lets the system choose a free port; the chosen port serves both NFS and mount
    // requests, so Url passes the same number for nfsport and mountport.
    server_ = std::make_unique<nfs3::Server>(nfs_, o);
    auto port = server_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port) << port.error().message();
    port_ = *port;
    client_ = std::make_unique<Client>(port_);
    ASSERT_TRUE(client_->mounted()) << client_->error();
  }
  // The client goes first, while the server still runs; the server is stopped and freed before
  // DriveTest tears down the drive beneath it.
  void TearDown() override {
    client_.reset();
    if (server_) server_->Stop();
    server_.reset();
    DriveTest::TearDown();
  }
  std::string Url(const std::string& path) const {
    return "nfs://127.0.0.1/Halvora" + path + "?version=3&nfsport=" + std::to_string(port_) +
           "&mountport=" + std::to_string(port_);
  }
  // The raw libnfs context, for calls made straight through libnfs.
  nfs_context* c() { return client_->get(); }

  std::unique_ptr<nfs3::Server> server_;
  std::unique_ptr<Client> client_;
  int port_ = 0;
};

// 6 MiB + 4321 = 6295777 bytes in 700001-byte chunks is eight full writes and a ninth of 695769,
// so no write lines up with a transfer or a block.
TEST_F(ServedDriveTest, MultiMegabyteFileRoundTrip) {
  ASSERT_EQ(nfs_mkdir(c(), "/Docs"), 0);
  // An odd size in odd chunks: writes straddle transfers and blocks.
  std::string data = RandomBytes(6 * (1 << 20) + 4321, 11);
  ASSERT_EQ(client_->Write("/Docs/big.bin", data, 700001), 0);
  // Size and state in the store show that the write reached it at close, through nfsFile::Close
  // and RecordWriteClose.
  db::Node n = Node("/Docs/big.bin");
  EXPECT_EQ(n.Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(n.State, db::StateDirty);
  EXPECT_EQ(Md5(ReadBlob("/Docs/big.bin")), Md5(data));

  std::string back = client_->Read("/Docs/big.bin");
  EXPECT_EQ(back.size(), data.size());
  EXPECT_EQ(Md5(back), Md5(data));
  nfs_stat_64 st{};
  ASSERT_EQ(client_->Stat("/Docs/big.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size());
  // nodeInfo uses the node's inode as the NFS file id and the unified filesystem's uid as the
  // owner, which here is the test process's uid.
  EXPECT_EQ(st.nfs_ino, static_cast<uint64_t>(n.Inode));
  EXPECT_EQ(st.nfs_uid, ::getuid());
}

// 32 writes of one file in flight at once: the store ends with the size of
// the whole file however their closes interleave.
TEST_F(ServedDriveTest, ConcurrentWritesOfOneConnectionKeepTheSize) {
  // 32 slices of 64 KiB, 2097152 bytes in all; each async write carries its own slice at offset i
  // * 65536.
  std::string data = RandomBytes(32 * 65536, 12);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(c(), "/par.bin", 0644, &fh), 0);
  struct W {
    bool done = false;
    int rc = 0;
  };
  std::vector<W> ws(32);
  auto cb = [](int err, nfs_context*, void*, void* priv) {
    auto* w = static_cast<W*>(priv);
    w->done = true;
    w->rc = err;
  };
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(nfs_pwrite_async(c(), fh, uint64_t(i) * 65536, 65536, data.data() + i * 65536, cb, &ws[i]), 0);
  }
  // Drives the connection until every callback has run; the writes may be answered in any order.
  ASSERT_TRUE(client_->ServiceUntil([&] { return std::all_of(ws.begin(), ws.end(), [](const W& w) { return w.done; }); }));
  // A write's callback gets the number of bytes written, so each must report its full 65536.
  for (const auto& w : ws) EXPECT_EQ(w.rc, 65536);
  nfs_close(c(), fh);
  // Each write's nfsFile records only its own writtenEnd_, so a low slice that closes last must
  // not shrink the size; RecordWriteClose also gets the descriptor, and the header says the size
  // is read under a per-inode lock.
  EXPECT_EQ(Node("/par.bin").Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(Md5(client_->Read("/par.bin")), Md5(data));
}

// A remove of a file whose lock a download or an upload holds waits for it,
// on a worker: the connection's other requests are answered meanwhile.
TEST_F(ServedDriveTest, ARemoveWaitingForABusyFileHoldsUpNothingElse) {
  // Holding the inode lock stands in for a download or upload of /busy.txt.
  ASSERT_TRUE(Put("/busy.txt", "contents"));
  ASSERT_TRUE(Put("/other.txt", "other"));
  ASSERT_TRUE(Put("/third.txt", "third"));
  int64_t inode = Node("/busy.txt").Inode;
  ufs_->LockInode(inode);
  struct Op {
    bool done = false;
    int rc = 0;
  } rm, st, rm_other;
  auto cb = [](int err, nfs_context*, void*, void* priv) {
    auto* o = static_cast<Op*>(priv);
    o->done = true;
    o->rc = err;
  };
  ASSERT_EQ(nfs_unlink_async(c(), "/busy.txt", cb, &rm), 0);
  // Requests in flight together may be answered in any order, so the stat
  // and the other remove name different files.
  ASSERT_EQ(nfs_stat64_async(c(), "/other.txt", cb, &st), 0);
  ASSERT_EQ(nfs_unlink_async(c(), "/third.txt", cb, &rm_other), 0);
  EXPECT_TRUE(client_->ServiceUntil([&] { return st.done && rm_other.done; }));
  EXPECT_EQ(st.rc, 0);
  EXPECT_EQ(rm_other.rc, 0);
  // While the lock is held, the remove has had no answer and the node is still in the store.
  EXPECT_FALSE(rm.done) << "the remove went ahead without the file's lock";
  EXPECT_TRUE(store_->GetNodeByPath("/busy.txt"));

  // Releasing the lock lets the waiting remove finish.
  ufs_->UnlockInode(inode);
  ASSERT_TRUE(client_->ServiceUntil([&] { return rm.done; }));
  EXPECT_EQ(rm.rc, 0);
  EXPECT_FALSE(store_->GetNodeByPath("/busy.txt"));
  EXPECT_TRUE(store_->GetNodeByPath("/other.txt"));
  EXPECT_FALSE(store_->GetNodeByPath("/third.txt"));
}

// Enough entries that the listing takes more than a few names; the junk files written after the
// loop must not show up in it.
TEST_F(ServedDriveTest, ReaddirplusListsTheDriveWithoutJunk) {
  ASSERT_EQ(nfs_mkdir(c(), "/many"), 0);
  // Mode 0700 differs from the 0755 default, so the listing check below proves the requested mode
  // was kept.
  ASSERT_EQ(nfs_mkdir2(c(), "/many/sub", 0700), 0);
  std::set<std::string> want = {"sub"};
  for (int i = 0; i < 400; ++i) {
    // For i = 7 the name is "file-7xx.txt" with 7 bytes (7 % 17); stoi on "7xx.txt" stops at the
    // first non-digit and gives back 7.
    std::string name = "file-" + std::to_string(i) + std::string(i % 5, 'x') + ".txt";
    ASSERT_TRUE(Put("/many/" + name, std::string(i % 17, 'a')));
    want.insert(name);
  }
  // Junk names go to the side store and never become nodes, so names == want also shows that they
  // are absent.
  ASSERT_EQ(client_->Write("/many/.DS_Store", "view"), 0);
  ASSERT_EQ(client_->Write("/many/._file-1.txt", "attrs"), 0);

  auto got = client_->List("/many");
  std::set<std::string> names;
  for (const auto& [name, e] : got) {
    names.insert(name);
    if (name == "sub") {
      EXPECT_EQ(e.type, static_cast<uint32_t>(NF3DIR));
      EXPECT_EQ(e.mode & 0777, 0700u);
      continue;
    }
    EXPECT_EQ(e.type, static_cast<uint32_t>(NF3REG)) << name;
    EXPECT_EQ(e.inode, static_cast<uint64_t>(Node("/many/" + name).Inode)) << name;
    EXPECT_EQ(e.size, static_cast<uint64_t>(std::stoi(name.substr(5)) % 17)) << name;
  }
  EXPECT_EQ(names, want);
}

TEST_F(ServedDriveTest, RenameAndRemove) {
  ASSERT_EQ(nfs_mkdir(c(), "/a"), 0);
  ASSERT_EQ(nfs_mkdir(c(), "/a/inner"), 0);
  ASSERT_EQ(nfs_mkdir(c(), "/b"), 0);
  ASSERT_EQ(client_->Write("/a/x.txt", "x content"), 0);
  ASSERT_EQ(client_->Write("/b/y.txt", "y content"), 0);
  int64_t x = Node("/a/x.txt").Inode;

  // Renaming onto an existing file replaces it; the moved node keeps its inode.
  ASSERT_EQ(nfs_rename(c(), "/a/x.txt", "/b/y.txt"), 0);
  EXPECT_EQ(client_->Read("/b/y.txt"), "x content");
  EXPECT_EQ(Node("/b/y.txt").Inode, x);
  nfs_stat_64 st{};
  EXPECT_EQ(client_->Stat("/a/x.txt", &st), -ENOENT);

  // Each case is caught by a different check in nfsFS::Rename: moving into one's own subtree, a
  // parent that is a file, a missing source, a file over a folder, and a folder over an empty
  // folder, which succeeds.
  struct Case {
    const char* from;
    const char* to;
    int want;
  } cases[] = {
      {"/a", "/a/inner/a2", -EINVAL},
      {"/a/inner", "/b/y.txt/z", -ENOTDIR},  // the new parent is a file
      {"/missing", "/b/z", -ENOENT},
      {"/b/y.txt", "/a", -EISDIR},
      {"/b", "/a/inner", 0},
  };
  // The cases run in order; the last moves /b, with y.txt inside, into /a/inner's place.
  for (const auto& k : cases) EXPECT_EQ(nfs_rename(c(), k.from, k.to), k.want) << k.from << " -> " << k.to;
  EXPECT_EQ(client_->Read("/a/inner/y.txt"), "x content");
  EXPECT_EQ(Node("/a/inner/y.txt").Inode, x) << "the folder took its file along";

  // /a still holds inner, which holds y.txt.
  EXPECT_EQ(nfs_rmdir(c(), "/a"), -ENOTEMPTY);
  EXPECT_EQ(nfs_unlink(c(), "/a/inner/y.txt"), 0);
  EXPECT_EQ(client_->Stat("/a/inner/y.txt", &st), -ENOENT);
  EXPECT_EQ(nfs_unlink(c(), "/a/inner/y.txt"), -ENOENT);
  EXPECT_EQ(nfs_rmdir(c(), "/a/inner"), 0);
  EXPECT_EQ(nfs_rmdir(c(), "/a"), 0);
  // Only the unlinked y.txt is in Recently Deleted: the y.txt replaced by the rename was
  // overwritten rather than discarded.
  auto kept = store_->ListDeleted(0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Path, "/a/inner/y.txt");
  // All three folders made here are gone.
  EXPECT_EQ(store_->Stats()->TotalDirs, 0);
}

TEST_F(ServedDriveTest, SetattrModeTimesAndSize) {
  ASSERT_EQ(client_->Write("/f.txt", "0123456789abcdef"), 0);
  // The store keeps only the permission bits (mode & 0777).
  ASSERT_EQ(nfs_chmod(c(), "/f.txt", 0600), 0);
  EXPECT_EQ(Node("/f.txt").Mode, 0600u);

  // The access and modification times differ, so a swap would fail the checks below.
  timeval times[2] = {{1600000000, 0}, {1500000000, 0}};  // access, modification
  ASSERT_EQ(nfs_utimes(c(), "/f.txt", times), 0);
  nfs_stat_64 st{};
  ASSERT_EQ(client_->Stat("/f.txt", &st), 0);
  EXPECT_EQ(st.nfs_mtime, 1500000000u);
  EXPECT_EQ(Node("/f.txt").Atime, 1600000000);

  ASSERT_EQ(nfs_truncate(c(), "/f.txt", 4), 0);
  EXPECT_EQ(client_->Read("/f.txt"), "0123");
  // Growing the file again pads it with zeros, 6 bytes in all.
  ASSERT_EQ(nfs_truncate(c(), "/f.txt", 6), 0);
  EXPECT_EQ(client_->Read("/f.txt"), std::string("0123\0\0", 6));
  EXPECT_EQ(Node("/f.txt").Size, 6);

  // Emptying a file that lives only in the cloud fetches nothing.
  CloudOnlyFile("/cloud.bin", RandomBytes(100000, 13));
  ASSERT_EQ(nfs_truncate(c(), "/cloud.bin", 0), 0);
  EXPECT_EQ(cloud_->downloads, 0);
  db::Node emptied = Node("/cloud.bin");
  EXPECT_EQ(emptied.Size, 0);
  EXPECT_EQ(emptied.State, db::StateDirty);
  ASSERT_EQ(client_->Stat("/cloud.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, 0u);
}

TEST_F(ServedDriveTest, StaleAndMalformedHandles) {
  ASSERT_EQ(client_->Write("/gone.txt", "soon gone"), 0);
  // A valid node handle answers until its file is removed, then is stale.
  auto fh = EncodeHandle(kHandleNode, static_cast<uint64_t>(Node("/gone.txt").Inode));
  EXPECT_EQ(client_->RawGetattrStatus(fh), NFS3_OK);
  ASSERT_EQ(nfs_unlink(c(), "/gone.txt"), 0);
  EXPECT_EQ(client_->RawGetattrStatus(fh), NFS3ERR_STALE);
  // Handles that do not decode give BADHANDLE, not STALE.
  EXPECT_EQ(client_->RawGetattrStatus({1, 2, 3, 4, 5}), NFS3ERR_BADHANDLE);
  EXPECT_EQ(client_->RawGetattrStatus({9, 0, 0, 0, 0, 0, 0, 0, 1}), NFS3ERR_BADHANDLE);
  // A well-formed junk handle for a path with nothing in the side store is stale.
  EXPECT_EQ(client_->RawGetattrStatus(EncodeHandle(kHandleJunk, JunkKey("/never"))), NFS3ERR_STALE);
  nfs_stat_64 st{};
  EXPECT_EQ(client_->Stat("/", &st), 0) << "the connection survives";
}

TEST_F(ServedDriveTest, JunkGoesToTheSideStore) {
  ASSERT_EQ(nfs_mkdir(c(), "/Docs"), 0);
  ASSERT_EQ(client_->Write("/Docs/report.pdf", "pdf"), 0);
  ASSERT_EQ(client_->Write("/Docs/.DS_Store", "icon positions"), 0);
  ASSERT_EQ(client_->Write("/Docs/._report.pdf", "resource fork"), 0);
  // .Trashes is a junk folder, which MkdirAll refuses with EACCES.
  EXPECT_EQ(nfs_mkdir(c(), "/.Trashes"), -EACCES);

  EXPECT_EQ(store_->Stats()->TotalFiles, 1) << "only the report is a drive file";
  FinderMeta side(nfs_->metaDir());
  // The side store keeps a junk file's bytes under its key, JunkKey(path).
  EXPECT_EQ(base::ReadFile(side.KeyFile(JunkKey("/Docs/.DS_Store"))).value_or(""), "icon positions");
  EXPECT_EQ(client_->Read("/Docs/.DS_Store"), "icon positions");
  nfs_stat_64 st{};
  ASSERT_EQ(client_->Stat("/Docs/._report.pdf", &st), 0);
  // "resource fork" is 13 bytes.
  EXPECT_EQ(st.nfs_size, 13u);
  auto listed = client_->List("/Docs");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed.begin()->first, "report.pdf");

  // Remove also drops sidecar(path) from the side store, which the test expects to be the ._
  // companion.
  ASSERT_EQ(nfs_unlink(c(), "/Docs/report.pdf"), 0);
  EXPECT_EQ(client_->Stat("/Docs/._report.pdf", &st), -ENOENT) << "the companion went with its file";
}

TEST_F(ServedDriveTest, SixteenConcurrentReadsOfOneConnection) {
  std::string data = RandomBytes(32 * 65536, 14);
  ASSERT_TRUE(Put("/r.bin", data));
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c(), "/r.bin", O_RDONLY, &fh), 0);
  struct R {
    uint64_t offset = 0;
    const std::string* want = nullptr;
    bool done = false;
    bool ok = false;
  };
  // 32 reads of 64 KiB each, one per slice of the 2 MiB file, all in flight together.
  std::vector<R> reads(32);
  auto cb = [](int err, nfs_context*, void* buf, void* priv) {
    auto* r = static_cast<R*>(priv);
    r->done = true;
    // A read is good only if it returned all 65536 bytes and they match its own slice of data.
    r->ok = err == 65536 && std::memcmp(buf, r->want->data() + r->offset, 65536) == 0;
  };
  for (int i = 0; i < 32; ++i) {
    reads[i].offset = uint64_t(i) * 65536;
    reads[i].want = &data;
    ASSERT_EQ(nfs_pread_async(c(), fh, reads[i].offset, 65536, cb, &reads[i]), 0);
  }
  ASSERT_TRUE(client_->ServiceUntil([&] {
    return std::all_of(reads.begin(), reads.end(), [](const R& r) { return r.done; });
  }));
  for (const auto& r : reads) EXPECT_TRUE(r.ok) << "offset " << r.offset;
  nfs_close(c(), fh);
}

TEST_F(ServedDriveTest, CloudOnlyFileIsFetchedOnOpen) {
  std::string data = RandomBytes(2 * (1 << 20) + 17, 15);
  CloudOnlyFile("/movie.mov", data);
  nfs_stat_64 st{};
  // Stat reads the node's size without opening the file.
  ASSERT_EQ(client_->Stat("/movie.mov", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size()) << "a cloud-only file shows its full size";
  EXPECT_EQ(cloud_->downloads, 0) << "looking is not opening";
  EXPECT_EQ(Md5(client_->Read("/movie.mov")), Md5(data));
  EXPECT_EQ(cloud_->downloads, 1);
  // Read opens the file, which downloads it once and leaves it synced.
  EXPECT_EQ(Node("/movie.mov").State, db::StateSynced);

  // A background indexer alone gets nothing, and the file stays put.
  db::Node other = CloudOnlyFile("/index-me.txt", "not for Spotlight");
  // With only the helper's pid holding the path, the background-reader check refuses the open, so
  // nothing is fetched and no blob appears.
  holders_ = {kHelperPid};
  // rfind with position 0 only tests whether the reply starts with "error ".
  EXPECT_EQ(client_->Read("/index-me.txt").rfind("error ", 0), 0u);
  EXPECT_EQ(cloud_->downloads, 1);
  EXPECT_FALSE(Exists(other.LocalBlob));
}

// A small READ is answered on the connection's own thread too. Of a file
// that lives only in the cloud it gives up there and waits for the
// download on a worker, so the connection's other calls, reads of files at
// hand among them, are answered meanwhile.
TEST_F(ServedDriveTest, ASmallReadWaitingForADownloadHoldsUpNothingElse) {
  const std::string far = RandomBytes(200000, 22), near = RandomBytes(8192, 23);
  CloudOnlyFile("/far.bin", far);
  ASSERT_TRUE(Put("/near.bin", near));
  nfsfh* far_fh = nullptr;
  nfsfh* near_fh = nullptr;
  ASSERT_EQ(nfs_open(c(), "/far.bin", O_RDONLY, &far_fh), 0);
  ASSERT_EQ(nfs_open(c(), "/near.bin", O_RDONLY, &near_fh), 0);
  struct Op {
    bool done = false;
    std::string got;
    int rc = 0;
  } far_read, near_read, stat;
  auto read_cb = [](int err, nfs_context*, void* buf, void* priv) {
    auto* o = static_cast<Op*>(priv);
    o->done = true;
    o->rc = err;
    if (err > 0) o->got.assign(static_cast<char*>(buf), static_cast<size_t>(err));
  };
  auto stat_cb = [](int err, nfs_context*, void*, void* priv) {
    auto* o = static_cast<Op*>(priv);
    o->done = true;
    o->rc = err;
  };

  // While the cloud holds, downloads stop before finishing, so the far read cannot complete until
  // Release.
  cloud_->Hold();
  struct Release {
    testing::CountingCloud* cloud;
    ~Release() { cloud->Release(); }  // also when an assertion ends the test
  } release{cloud_.get()};
  ASSERT_EQ(nfs_pread_async(c(), far_fh, 4096, 4096, read_cb, &far_read), 0);
  // Waits until the download is really held before sending the other calls, so they are queued
  // behind it.
  ASSERT_TRUE(client_->ServiceUntil([&] { return cloud_->waiting.load() == 1; }));
  ASSERT_EQ(nfs_pread_async(c(), near_fh, 0, 4096, read_cb, &near_read), 0);
  ASSERT_EQ(nfs_stat64_async(c(), "/near.bin", stat_cb, &stat), 0);
  const bool others_done = client_->ServiceUntil([&] { return near_read.done && stat.done; });
  // Taken before the release, after which the far read could finish.
  const bool far_waited = !far_read.done;
  cloud_->Release();
  EXPECT_TRUE(others_done) << "a call of the connection waited behind the download";
  EXPECT_TRUE(far_waited);
  EXPECT_EQ(near_read.got, near.substr(0, 4096));
  EXPECT_EQ(stat.rc, 0);

  ASSERT_TRUE(client_->ServiceUntil([&] { return far_read.done; }));
  // The read at offset 4096 returns that 4096-byte slice once the single download completes.
  EXPECT_EQ(far_read.got, far.substr(4096, 4096)) << far_read.rc;
  EXPECT_EQ(cloud_->downloads, 1);
  nfs_close(c(), far_fh);
  nfs_close(c(), near_fh);
}

// A small WRITE is answered on the connection's own thread, which must not
// wait for a download: into a file that lives only in the cloud it gives up
// there and runs on a worker, which fetches the file and then writes.
TEST_F(ServedDriveTest, ASmallWriteIntoACloudOnlyFileFetchesItFirst) {
  std::string data = RandomBytes(300000, 21);
  CloudOnlyFile("/notes.bin", data);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(c(), "/notes.bin", O_RDWR, &fh), 0);
  // The patch lies inside the file, so the size stays 300000.
  const std::string patch = "patched in the middle";
  EXPECT_EQ(nfs_pwrite(c(), fh, 1000, patch.size(), patch.data()), static_cast<int>(patch.size()))
      << nfs_get_error(c());
  nfs_close(c(), fh);
  data.replace(1000, patch.size(), patch);
  EXPECT_EQ(cloud_->downloads, 1);
  EXPECT_EQ(Md5(client_->Read("/notes.bin")), Md5(data));
  // The write makes the fetched file dirty again.
  EXPECT_EQ(Node("/notes.bin").State, db::StateDirty);
  EXPECT_EQ(Node("/notes.bin").Size, static_cast<int64_t>(data.size()));
}

TEST_F(ServedDriveTest, DebianClientTools) {
  cmdrun::SystemRunner run;
  auto tmp = base::MakeTempDir("hv-nfs-tools-");
  ASSERT_TRUE(tmp);
  // Each tool run is given 20 seconds.
  std::chrono::milliseconds limit(20000);
  // 3 MiB + 99 = 3145827 bytes, more than one 1 MiB transfer and not a multiple of it.
  std::string data = RandomBytes(3 * (1 << 20) + 99, 16);
  std::string local = *tmp + "/up.bin";
  ASSERT_TRUE(base::WriteFileAtomic(local, data, 0600));

  auto up = run.Run({{"nfs-cp", local, Url("/up.bin")}, {}, {}, {}, limit});
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->ok()) << up->err;
  EXPECT_EQ(Md5(ReadBlob("/up.bin")), Md5(data));
  EXPECT_EQ(Node("/up.bin").Size, static_cast<int64_t>(data.size()));

  CloudOnlyFile("/hello.txt", "hello from the cloud\n");
  // Url("") lists the export's root.
  auto ls = run.Run({{"nfs-ls", Url("")}, {}, {}, {}, limit});
  ASSERT_TRUE(ls);
  EXPECT_TRUE(ls->ok()) << ls->err;
  EXPECT_NE(ls->out.find("up.bin"), std::string::npos) << ls->out;
  EXPECT_NE(ls->out.find("hello.txt"), std::string::npos) << ls->out;

  // The cloud-only file is fetched when nfs-cat opens it.
  auto cat = run.Run({{"nfs-cat", Url("/hello.txt")}, {}, {}, {}, limit});
  ASSERT_TRUE(cat);
  EXPECT_TRUE(cat->ok()) << cat->err;
  EXPECT_EQ(cat->out, "hello from the cloud\n");

  auto down = run.Run({{"nfs-cp", Url("/up.bin"), *tmp + "/down.bin"}, {}, {}, {}, limit});
  ASSERT_TRUE(down);
  EXPECT_TRUE(down->ok()) << down->err;
  EXPECT_EQ(Md5(base::ReadFile(*tmp + "/down.bin").value_or("")), Md5(data));
  (void)base::RemoveAll(*tmp);
}

}  // namespace
}  // namespace halvora::vfs
