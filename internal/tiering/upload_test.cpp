// The upload pass against the sandbox cloud: what gets uploaded when, what
// a verified upload leaves behind, and that no write is ever marked synced
// with contents the cloud does not have.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <random>
#include <thread>

#include "tiering/test_fixture.h"

namespace halvora::tiering::testing {
namespace {

using Upload = EngineTest;

TEST_F(Upload, SettledFileBecomesSyncedWithItsMD5) {
  const std::string data = "quarterly numbers\n";
  auto n = WriteFile("/report.txt", data);
  auto sub = bus_->Subscribe();

  // The ticker's pass waits for the debounce; the trigger's does not.
  auto r = engine_->RunUploadPass(base::Context::Background(), false);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(Get(n.Inode).State, db::StateDirty);

  now_ += 5;
  r = engine_->RunUploadPass(base::Context::Background(), false);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.count, 1);

  auto got = Get(n.Inode);
  EXPECT_EQ(got.State, db::StateSynced);
  EXPECT_EQ(got.MD5Hash, MD5Of(data));
  ASSERT_FALSE(got.GDriveID.empty());
  EXPECT_EQ(cloud_->CloudContents(got.GDriveID), data);
  EXPECT_EQ(got.Atime, now_.load());
  EXPECT_EQ(Blob(got), data) << "the local copy stays until eviction";

  auto rows = Activity("upload");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Message, "Synced report.txt to cloud (MD5 verified)");
  EXPECT_EQ(rows[0].Bytes, static_cast<int64_t>(data.size()));

  auto evs = Drain(sub);
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs.front().Message, "Uploading report.txt to cloud...");
  EXPECT_EQ(evs.back().Message, "Synced report.txt to cloud (MD5 verified)");
  EXPECT_EQ(evs.back().Progress, 100);
  EXPECT_EQ(cfg_->Get()->GDriveRootFolder.empty(), false);
  EXPECT_EQ(*store_->GetKV("root_folder_id_simulated"), gdrive::kSimulatedRootID);
  EXPECT_EQ(Get(db::RootInode).GDriveID, gdrive::kSimulatedRootID);

  // A later change replaces the same cloud file.
  Rewrite(got, "revised numbers\n");
  r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Get(n.Inode).GDriveID, got.GDriveID);
  EXPECT_EQ(cloud_->CloudContents(got.GDriveID), "revised numbers\n");
}

// A blob longer than its record (a write the store could not record when
// the disk filled) is never sent as the file: the pass reads its size
// again, and the next pass uploads bytes the store describes.
TEST_F(Upload, BlobWhoseSizeTheStoreDoesNotDescribeIsNotSent) {
  auto n = WriteFile("/full.bin", "recorded");
  ASSERT_TRUE(base::WriteFileAtomic(n.LocalBlob, "recorded and then some", 0600));

  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok()) << r.error->message();
  auto got = Get(n.Inode);
  EXPECT_EQ(got.State, db::StateDirty);
  EXPECT_TRUE(got.GDriveID.empty()) << "nothing went to the cloud";
  EXPECT_EQ(got.Size, static_cast<int64_t>(std::string("recorded and then some").size()));

  r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.count, 1);
  got = Get(n.Inode);
  EXPECT_EQ(got.State, db::StateSynced);
  EXPECT_EQ(cloud_->CloudContents(got.GDriveID), "recorded and then some");
  EXPECT_EQ(got.MD5Hash, MD5Of("recorded and then some"));
}

// A write landing while the file uploads must not be marked synced with the
// old contents: before the cloud has the bytes (the cloud's MD5 then
// disagrees) or after it (only the record or the blob tells).
TEST_F(Upload, WriteDuringUploadIsNotLost) {
  struct Case {
    const char* name;
    bool afterCloudHasBytes;
    std::string newData;
    // The cloud's MD5 is of the old bytes, while the local digest, read
    // beside the upload, may have seen the new ones.
    bool cloudReportsOldMD5 = false;
  };
  const Case cases[] = {
      {"before, same size", false, "version-B"},
      {"after, same size, same second", true, "version-B"},
      {"after, longer", true, "version-B with more text"},
      {"after, the cloud's MD5 of the old bytes", true, "version-C, longer than A", true},
  };
  int i = 0;
  for (bool sends : {true, false}) {
    cloud_->sendsMD5 = sends;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sends ? ", the cloud's digest of what it read" : ", the file read again"));
      auto n = WriteFile("/doc" + std::to_string(i++) + ".txt", "version-A");
      bool fired = false;
      auto write = [&] {
        if (fired) return;
        fired = true;
        Rewrite(n, c.newData);
      };
      cloud_->beforeUpload = c.afterCloudHasBytes ? std::function<void()>() : write;
      cloud_->afterUpload = c.afterCloudHasBytes ? std::function<base::Status()>([&] {
        write();
        return base::Status{};
      })
                                                 : std::function<base::Status()>();
      if (c.cloudReportsOldMD5) cloud_->reportedMD5 = MD5Of("version-A");
      const int deletesBefore = cloud_->deletes.load();
      (void)engine_->RunUploadPass(base::Context::Background(), true);
      cloud_->beforeUpload = {};
      cloud_->afterUpload = {};
      cloud_->reportedMD5.reset();
      EXPECT_EQ(cloud_->deletes.load(), deletesBefore) << "the raced upload's cloud file is kept for the next pass";

      auto mid = Get(n.Inode);
      EXPECT_EQ(mid.State, db::StateDirty);
      EXPECT_EQ(mid.Size, static_cast<int64_t>(c.newData.size()));

      auto r = engine_->RunUploadPass(base::Context::Background(), true);
      EXPECT_TRUE(r.ok()) << r.error->message();
      auto done = Get(n.Inode);
      EXPECT_EQ(done.State, db::StateSynced);
      EXPECT_EQ(done.MD5Hash, MD5Of(c.newData));
      EXPECT_EQ(cloud_->CloudContents(done.GDriveID), c.newData);
      if (c.afterCloudHasBytes) {
        EXPECT_EQ(done.GDriveID, mid.GDriveID) << "the second upload replaces the first cloud file";
      }
    }
  }
  cloud_->sendsMD5 = true;
}

// The MD5 recorded for an uploaded file is that of its bytes, whether the
// cloud hands back its digest of what it read or the pass reads the file
// itself (after a small file's upload, beside a large one's), for files
// sent in one read and in several.
TEST_F(Upload, RecordedMD5IsTheFilesAtEverySize) {
  const size_t sizes[] = {0, 1, 4095, 4096, (1 << 20) - 1, 1 << 20, (1 << 20) + 1, (3 << 20) + 17};
  std::mt19937 rng(7);
  int i = 0;
  for (bool sends : {true, false}) {
    cloud_->sendsMD5 = sends;
    for (size_t size : sizes) {
      SCOPED_TRACE(std::to_string(size) + (sends ? " bytes, the cloud's digest" : " bytes, read again"));
      std::string data(size, '\0');
      for (char& ch : data) ch = static_cast<char>(rng());
      auto n = WriteFile("/sized" + std::to_string(i++), data);
      auto r = engine_->RunUploadPass(base::Context::Background(), true);
      ASSERT_TRUE(r.ok()) << r.error->message();
      EXPECT_EQ(r.count, 1);
      auto got = Get(n.Inode);
      EXPECT_EQ(got.State, db::StateSynced);
      EXPECT_EQ(got.MD5Hash, MD5Of(data));
      EXPECT_TRUE(cloud_->CloudContents(got.GDriveID) == data) << "the cloud copy differs from the file";
    }
  }
  cloud_->sendsMD5 = true;
}

// A remove of a file the pass is sending takes the file's lock as the drive
// does and goes ahead at once, without waiting for the transfer; the pass
// then records nothing and takes back the cloud file it made, whether the
// remove came before the bytes were read or after the cloud had them.
TEST_F(Upload, RemoveDuringUploadDoesNotWaitAndLeavesNoCloudCopy) {
  struct Case {
    const char* name;
    bool afterCloudHasBytes;
  };
  const Case cases[] = {{"before the bytes are read", false}, {"after the cloud stored them", true}};
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = WriteFile("/gone" + std::to_string(i++) + ".txt", "soon removed");
    std::future<void> removed;
    bool finished = false;
    auto remove = [&] {
      // On a thread of its own, as an NFS request is; the upload waits for
      // it only for as long as the test allows.
      removed = std::async(std::launch::async, [&] {
        files_->LockInode(n.Inode);
        ASSERT_TRUE(store_->DeleteNode(n.Inode));
        ::unlink(n.LocalBlob.c_str());
        files_->UnlockInode(n.Inode);
      });
      finished = removed.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    };
    cloud_->beforeUpload = c.afterCloudHasBytes ? std::function<void()>() : remove;
    cloud_->afterUpload = c.afterCloudHasBytes ? std::function<base::Status()>([&] {
      remove();
      return base::Status{};
    })
                                               : std::function<base::Status()>();
    auto r = engine_->RunUploadPass(base::Context::Background(), true);
    cloud_->beforeUpload = {};
    cloud_->afterUpload = {};
    if (removed.valid()) removed.wait();
    EXPECT_TRUE(finished) << "the remove waited for the upload";
    EXPECT_TRUE(r.ok()) << r.error->message();
    EXPECT_FALSE(Exists(n.Inode));
    EXPECT_TRUE(Activity("error").empty()) << "a remove is no upload failure";
    size_t live = 0;
    for (const auto& e : std::filesystem::directory_iterator(cloud_->baseDir())) {
      if (e.is_regular_file()) ++live;
    }
    EXPECT_EQ(live, 0u) << "a cloud copy no file names";
  }
}

// A file renamed or moved while its first upload runs: the copy goes up
// under the old name and folder, and the drive queues no move for a file
// without a cloud id. The upload leaves the move in the queue with its
// mark, and the next pass brings the copy to where the file is.
TEST_F(Upload, RenameDuringFirstUploadMovesTheCopyAfter) {
  struct Case {
    const char* name;
    std::string folder;       // "fa", "fb", or "" for one made meanwhile
    bool racedWrite = false;  // a write lands too, and the cloud's MD5 is of the old bytes
  };
  const Case cases[] = {
      {"renamed in its folder", "fa"},
      {"moved to another folder", "fb"},
      {"moved to a folder with no cloud copy yet", ""},
      {"moved while a write raced it", "fb", true},
  };
  auto fa = MakeDir("/fa");
  auto fb = MakeDir("/fb");
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(i++);
    auto n = WriteFile("/fa/c" + tag + ".bin", "first contents", fa.Inode);
    const std::string newName = "c" + tag + "-renamed.bin";
    const std::string folderPath = "/" + (c.folder.empty() ? "fn" + tag : c.folder);
    const std::string to = folderPath + "/" + newName;
    int64_t folder = c.folder == "fa" ? fa.Inode : fb.Inode;
    cloud_->sendsMD5 = !c.racedWrite;
    if (c.racedWrite) cloud_->reportedMD5 = MD5Of("first contents");
    cloud_->afterUpload = [&] {
      if (c.folder.empty()) folder = MakeDir(folderPath).Inode;
      // As the drive renames: with the move, which the store drops while
      // the file has no cloud id.
      db::CloudOp move{.OpType = std::string(db::OpMove),
                       .Inode = n.Inode,
                       .SrcPath = n.Path,
                       .DstPath = to,
                       .ParentGDriveID = Get(folder).GDriveID,
                       .NewName = newName};
      EXPECT_TRUE(store_->RenameNode(n.Path, to, folder, newName, std::span(&move, 1)));
      if (c.racedWrite) Rewrite(n, "second contents");
      return base::Status{};
    };
    (void)engine_->RunUploadPass(base::Context::Background(), true);
    cloud_->afterUpload = {};
    cloud_->reportedMD5.reset();
    cloud_->sendsMD5 = true;

    const std::string id = Get(n.Inode).GDriveID;
    ASSERT_FALSE(id.empty());
    auto ops = store_->ListPendingCloudOps(10);
    ASSERT_TRUE(ops);
    ASSERT_EQ(ops->size(), 1u) << "the copy is recorded with its move";
    EXPECT_EQ((*ops)[0].OpType, db::OpMove);
    EXPECT_EQ((*ops)[0].GDriveID, id);

    cloud_->moves.clear();
    auto r = engine_->RunUploadPass(base::Context::Background(), true);
    EXPECT_TRUE(r.ok()) << r.error->message();
    const std::string parentID = Get(folder).GDriveID;
    ASSERT_FALSE(parentID.empty());
    ASSERT_EQ(cloud_->moves.size(), 1u);
    EXPECT_EQ(cloud_->moves[0], std::make_tuple(id, parentID, newName));
    EXPECT_TRUE(store_->ListPendingCloudOps(10)->empty());
    auto done = Get(n.Inode);
    EXPECT_EQ(done.State, db::StateSynced);
    EXPECT_EQ(done.GDriveID, id);
  }
}

TEST_F(Upload, ConcurrentPassesUploadANewFileOnce) {
  auto n = WriteFile("/once.bin", std::string(4096, 'x'));
  cloud_->beforeUpload = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  std::thread a([&] { (void)engine_->RunUploadPass(base::Context::Background(), true); });
  std::thread b([&] { (void)engine_->RunUploadPass(base::Context::Background(), true); });
  a.join();
  b.join();
  EXPECT_EQ(cloud_->uploads.load(), 1);
  EXPECT_EQ(Get(n.Inode).State, db::StateSynced);
}

TEST_F(Upload, CloudMD5DecidesTheMark) {
  struct Case {
    const char* name;
    std::optional<std::string> reported;
    bool synced;
  };
  const std::string data = "payload";
  const Case cases[] = {
      {"matching", MD5Of(data), true},
      {"none reported: the local one is kept", std::string(), true},
      {"different", std::string("0123456789abcdef0123456789abcdef"), false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = WriteFile("/f" + std::to_string(i++), data);
    cloud_->reportedMD5 = c.reported;
    auto sub = bus_->Subscribe();
    const int deletesBefore = cloud_->deletes.load();
    auto r = engine_->RunUploadPass(base::Context::Background(), true);
    cloud_->reportedMD5.reset();
    auto got = Get(n.Inode);
    // A new cloud file whose bytes were damaged on the way is not left behind.
    EXPECT_EQ(cloud_->deletes.load() - deletesBefore, c.synced ? 0 : 1);
    if (c.synced) {
      EXPECT_TRUE(r.ok());
      EXPECT_EQ(got.State, db::StateSynced);
      EXPECT_EQ(got.MD5Hash, MD5Of(data));
    } else {
      ASSERT_FALSE(r.ok());
      std::string want = "md5 mismatch: local=" + MD5Of(data) + " remote=" + *c.reported;
      EXPECT_EQ(r.error->message(), want);
      EXPECT_EQ(got.State, db::StateDirty);
      auto errs = Activity("error");
      ASSERT_FALSE(errs.empty());
      EXPECT_EQ(errs.front().Message, "Upload failed for " + got.Name + ": " + want);
      auto ev = WaitFor(sub, "error");
      ASSERT_TRUE(ev);
      EXPECT_EQ(ev->Path, got.Path);
    }
    bus_->Unsubscribe(sub);
  }
}

TEST_F(Upload, FileWhoseBlobVanishedIsSettled) {
  auto synced = SyncedFile("/uploaded", "b");
  auto fresh = WriteFile("/never-uploaded", "a");
  Rewrite(synced, "c");
  ASSERT_EQ(std::remove(fresh.LocalBlob.c_str()), 0);
  ASSERT_EQ(std::remove(synced.LocalBlob.c_str()), 0);

  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 2);
  EXPECT_FALSE(Exists(fresh.Inode));
  EXPECT_EQ(Get(synced.Inode).State, db::StateCloudOnly);
}

TEST_F(Upload, FileInUseWaits) {
  auto n = WriteFile("/open.txt", "busy");
  files_->SetInUse(n.Inode, true);
  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(cloud_->uploads.load(), 0);
  EXPECT_TRUE(Activity("error").empty());

  files_->SetInUse(n.Inode, false);
  r = engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_EQ(r.count, 1);
  EXPECT_EQ(Get(n.Inode).State, db::StateSynced);
}

TEST_F(Upload, FoldersGoFirstAndFilesLandInThem) {
  auto a = MakeDir("/a");
  auto b = MakeDir("/a/b", a.Inode);
  auto f = WriteFile("/a/b/deep.txt", "deep", b.Inode);

  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok()) << r.error->message();
  auto ga = Get(a.Inode), gb = Get(b.Inode);
  ASSERT_FALSE(ga.GDriveID.empty());
  ASSERT_FALSE(gb.GDriveID.empty());
  ASSERT_EQ(cloud_->createdFolders.size(), 2u);
  EXPECT_EQ(cloud_->createdFolders[0], std::string("a@") + gdrive::kSimulatedRootID);
  EXPECT_EQ(cloud_->createdFolders[1], "b@" + ga.GDriveID);
  ASSERT_EQ(cloud_->uploadParents.size(), 1u);
  EXPECT_EQ(cloud_->uploadParents[0].second, gb.GDriveID);
  EXPECT_EQ(Get(f.Inode).State, db::StateSynced);
}

TEST_F(Upload, FolderTheCloudRefusesStopsThePass) {
  MakeDir("/bad");
  auto f = WriteFile("/elsewhere.txt", "x");
  cloud_->failCreateFolder.insert("bad");
  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.count, 0);
  EXPECT_EQ(cloud_->uploads.load(), 0);
  auto errs = Activity("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].Message, "Create cloud folder bad failed: folder refused");
  EXPECT_EQ(errs[0].Path, "/bad");
  EXPECT_EQ(Get(f.Inode).State, db::StateDirty);
}

TEST_F(Upload, NoProviderNoPass) {
  WriteFile("/x", "x");
  connected_ = false;
  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "cloud storage provider is not connected");
  connected_ = true;
  cloud_->authenticated = false;
  r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->message(), "cloud storage provider is not connected");
}

TEST_F(Upload, RootIdIsLookedUpOncePerProviderAndKeptAcrossResets) {
  WriteFile("/x", "x");
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  EXPECT_EQ(cloud_->ensureRootCalls.load(), 1);
  engine_->ResetRootCache();
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  EXPECT_EQ(cloud_->ensureRootCalls.load(), 1) << "the stored id is read again";
}

// The engine stops after the cloud took the file but before the node was
// marked: a new engine on the same store finishes the job.
TEST_F(Upload, EngineStoppedBetweenUploadAndMarkLosesNothing) {
  const std::string data = "survives a stop";
  auto n = WriteFile("/crash.txt", data);
  std::stop_source stop;
  cloud_->afterUpload = [&] {
    stop.request_stop();
    return base::Status(base::Fail("context canceled", base::ErrorKind::kCancelled));
  };
  auto r = engine_->RunUploadPass(base::Context::Background().WithStop(stop.get_token()), true);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Get(n.Inode).State, db::StateDirty);
  cloud_->afterUpload = {};

  engine_.reset();
  OpenStore();
  MakeEngine();
  r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok()) << r.error->message();
  auto got = Get(n.Inode);
  EXPECT_EQ(got.State, db::StateSynced);
  EXPECT_EQ(got.MD5Hash, MD5Of(data));
  EXPECT_EQ(cloud_->CloudContents(got.GDriveID), data);
  EXPECT_EQ(Blob(got), data);
}

// A cloud that reads no digest of its own refuses a file it has no room
// for at once; the digest read beside the upload ends with the refusal
// instead of reading terabytes of holes to the end first. The bound is far
// above the refusal's own time and far below that read's.
TEST_F(Upload, ARefusedUploadDoesNotWaitForTheDigestBesideIt) {
  cloud_->sendsMD5 = false;
  const std::string path = dir_ + "/huge.img";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 40), 0) << "4 TiB, past the cloud's quota";
    ::close(fd);
  }
  auto sent = std::async(std::launch::async, [&] {
    return uploadWhileHashing(base::Context::Background(), *cloud_, path, "huge.img", "sim-root", "", nullptr);
  });
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the refusal waited for the digest";
  auto r = sent.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kNoSpace) << r.error().message();
}

TEST(ComputeFileMD5, StreamsWholeFile) {
  auto d = base::MakeTempDir("hv-md5-");
  ASSERT_TRUE(d);
  // Spans several read chunks and ends mid-chunk.
  std::string data;
  for (int i = 0; data.size() < (9u << 20) + 123; ++i) data += std::to_string(i) + ",";
  ASSERT_TRUE(base::WriteFileAtomic(*d + "/f", data, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(*d + "/empty", "", 0600));
  EXPECT_EQ(*computeFileMD5(*d + "/f"), MD5Of(data));
  EXPECT_EQ(*computeFileMD5(*d + "/empty"), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_FALSE(computeFileMD5(*d + "/absent"));
  (void)base::RemoveAll(*d);
}

}  // namespace
}  // namespace halvora::tiering::testing
