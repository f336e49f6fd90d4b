// A file removed from the drive stays removed while the cloud still shows
// it: its delete fails and is tried again, the change feed keeps listing
// the drive's own upload of it, the engine starts again in between, in
// whatever order those come. A restore brings it back once, under its id.
#include "tiering/test_fixture.h"

namespace halvora::tiering::testing {
namespace {

constexpr const char* kTokenKey = "changes_start_token_simulated";

// How the cloud lists a file it holds live.
gdrive::RemoteFile Live(const std::string& id, const std::string& name, const std::string& md5, int64_t size) {
  gdrive::RemoteFile f;
  f.ID = id;
  f.Name = name;
  f.ParentID = kRoot;
  f.Size = size;
  f.MD5Checksum = md5;
  f.ModifiedAt = 1'600'000'000;
  return f;
}

gdrive::RemoteFile Gone(const std::string& id) {
  gdrive::RemoteFile f;
  f.ID = id;
  f.Trashed = true;
  return f;
}

class RemovedFilesTest : public EngineTest {
 protected:
  // What the drive does when a program removes a file: a Recently Deleted
  // entry when the file is worth one, and the cloud delete queued with the
  // node's removal.
  void Remove(const db::Node& n, bool entry) {
    if (entry) {
      db::DeletedFile row;
      row.Path = n.Path;
      row.Name = n.Name;
      row.Size = n.Size;
      row.Mode = n.Mode;
      row.Mtime = n.Mtime;
      row.GDriveID = n.GDriveID;
      row.MD5Hash = n.MD5Hash;
      row.DeletedAt = now_.load();
      ASSERT_TRUE(store_->InsertDeleted(row));
    }
    std::vector<db::CloudOp> then = {db::CloudDeleteOf(n)};
    ASSERT_TRUE(store_->DeleteNode(n.Inode, then));
    std::remove(n.LocalBlob.c_str());
  }

  // One pass of the change feed over these changes and a file new to the
  // drive, which must come in: the feed is applied, not refused whole.
  void Feed(std::vector<gdrive::RemoteFile> changes) {
    const std::string fresh = "elsewhere-" + std::to_string(++feeds_);
    changes.push_back(Live(fresh, fresh + ".txt", MD5Of(fresh), static_cast<int64_t>(fresh.size())));
    cloud_->changes = std::move(changes);
    auto r = engine_->RunDriftSync(base::Context::Background());
    ASSERT_TRUE(r.ok()) << r.error->message();
    EXPECT_TRUE(store_->GetNodeByGDriveID(fresh)) << "a file made elsewhere comes in";
  }

  // An upload pass, which drains the queued cloud operations, once the
  // backoff of any earlier failure is over.
  void Drain() {
    now_ += 3600;
    ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  }

  int64_t PendingDeletes(const std::string& id) {
    auto ops = store_->ListPendingCloudOps(1000);
    EXPECT_TRUE(ops);
    int64_t n = 0;
    for (const auto& op : ops.value_or(std::vector<db::CloudOp>{})) n += op.OpType == db::OpDelete && op.GDriveID == id;
    return n;
  }

  int NodesHolding(const std::string& id) {
    int n = 0;
    std::vector<int64_t> folders = {db::RootInode};
    while (!folders.empty()) {
      int64_t f = folders.back();
      folders.pop_back();
      auto kids = store_->ListChildren(f);
      EXPECT_TRUE(kids);
      for (const auto& c : kids.value_or(std::vector<db::Node>{})) {
        n += c.GDriveID == id;
        if (c.IsDir) folders.push_back(c.Inode);
      }
    }
    return n;
  }

  void DropEntries() {
    auto rows = store_->ListDeleted(0);
    ASSERT_TRUE(rows);
    for (const auto& row : *rows) ASSERT_TRUE(store_->DropDeleted(row.ID));
  }

  void SetUp() override {
    EngineTest::SetUp();
    ASSERT_TRUE(store_->SetKV(kTokenKey, "token-1"));
  }

  int feeds_ = 0;
};

TEST_F(RemovedFilesTest, StaysRemovedWhateverOrderTheFeedAndTheRetriesComeIn) {
  enum Step {
    kFeedLive,     // the feed lists the file as the drive last uploaded it
    kDrainFails,   // the cloud refuses the delete
    kDrainOK,      // the delete goes through: the file is in the cloud's trash
    kFeedTrashed,  // the feed reports it trashed (only after kDrainOK)
    kRestart,      // the engine starts again: waits of earlier failures forgotten
    kEntryGone,    // the Recently Deleted entry expires or is purged while offline
  };
  struct Case {
    const char* name;
    bool entry;  // removed with a Recently Deleted entry
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"feed before any try", true, {kFeedLive, kDrainOK, kFeedLive, kFeedTrashed}},
      {"feed before the retry", true, {kDrainFails, kFeedLive, kDrainFails, kFeedLive, kDrainOK, kFeedLive}},
      {"retry before the feed", true, {kDrainFails, kDrainOK, kFeedLive, kFeedTrashed}},
      {"no entry, feed before the retry", false, {kDrainFails, kFeedLive, kDrainOK, kFeedLive}},
      {"no entry, retry before the feed", false, {kDrainOK, kFeedLive}},
      {"restart between failures", true, {kDrainFails, kRestart, kFeedLive, kDrainFails, kRestart, kDrainOK, kFeedLive}},
      {"entry gone while the delete fails", true, {kDrainFails, kEntryGone, kFeedLive, kRestart, kDrainOK, kFeedLive}},
      {"entry gone after the delete", true, {kDrainOK, kEntryGone, kFeedLive, kRestart, kFeedLive}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++i);
    db::Node kept = SyncedFile("/kept-" + tag + ".txt", "kept " + tag);
    db::Node gone = SyncedFile("/gone-" + tag + ".txt", "removed " + tag);
    ASSERT_FALSE(gone.GDriveID.empty());
    ASSERT_EQ(cloud_->CloudContents(gone.GDriveID), "removed " + tag);
    Remove(gone, c.entry);

    for (size_t at = 0; at < c.steps.size(); ++at) {
      switch (c.steps[at]) {
        case kFeedLive:
          Feed({Live(gone.GDriveID, gone.Name, gone.MD5Hash, gone.Size),
                Live(kept.GDriveID, kept.Name, kept.MD5Hash, kept.Size)});
          break;
        case kFeedTrashed:
          Feed({Gone(gone.GDriveID)});
          break;
        case kDrainFails:
          cloud_->failDelete.insert(gone.GDriveID);
          Drain();
          EXPECT_EQ(PendingDeletes(gone.GDriveID), 1) << "a failed delete stays queued";
          break;
        case kDrainOK:
          cloud_->failDelete.erase(gone.GDriveID);
          Drain();
          EXPECT_TRUE(cloud_->InTrash(gone.GDriveID));
          break;
        case kRestart:
          MakeEngine();
          break;
        case kEntryGone:
          DropEntries();
          break;
      }
      if (NodesHolding(gone.GDriveID) != 0 || store_->GetNodeByPath(gone.Path)) {
        ADD_FAILURE() << "the removed file came back at step " << at + 1;
        break;
      }
    }
    EXPECT_EQ(PendingDeletes(gone.GDriveID), 0);
    EXPECT_TRUE(cloud_->InTrash(gone.GDriveID));
    EXPECT_EQ(cloud_->CloudContents(gone.GDriveID), "<missing>") << "live in the cloud";

    EXPECT_EQ(NodesHolding(kept.GDriveID), 1);
    EXPECT_EQ(Get(kept.Inode), kept) << "the file not removed is untouched";
    EXPECT_EQ(cloud_->CloudContents(kept.GDriveID), "kept " + tag);
  }
}

TEST_F(RemovedFilesTest, RestoredFileComesBackOnceUnderItsID) {
  db::Node f = SyncedFile("/report.txt", "quarterly");
  Remove(f, true);
  cloud_->failDelete.insert(f.GDriveID);
  Drain();
  ASSERT_EQ(PendingDeletes(f.GDriveID), 1);
  // Listed while its delete waits for the next try.
  Feed({Live(f.GDriveID, f.Name, f.MD5Hash, f.Size)});

  // What a restore from the cloud leaves in the store: a node under the
  // same id (at the old path, or beside what took it meanwhile), the
  // queued delete cancelled, the entry dropped.
  db::Node back;
  back.ParentID = db::RootInode;
  back.Name = f.Name;
  back.Path = f.Path;
  if (store_->GetNodeByPath(f.Path)) {
    back.Name = "report (restored).txt";
    back.Path = "/" + back.Name;
  }
  back.Size = f.Size;
  back.Mode = f.Mode;
  back.Mtime = f.Mtime;
  back.GDriveID = f.GDriveID;
  back.MD5Hash = f.MD5Hash;
  back.State = std::string(db::StateCloudOnly);
  auto made = store_->CreateNode(back);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(store_->CancelCloudOps(f.GDriveID, db::OpDelete));
  DropEntries();

  // The feed lists it (the restore took it out of the cloud's trash), also
  // after a restart; the drain has nothing left to delete.
  cloud_->failDelete.clear();
  Feed({Live(f.GDriveID, f.Name, f.MD5Hash, f.Size)});
  MakeEngine();
  Drain();
  Feed({Live(f.GDriveID, f.Name, f.MD5Hash, f.Size)});
  EXPECT_EQ(NodesHolding(f.GDriveID), 1);
  EXPECT_EQ(Get(made->Inode), *made);
  EXPECT_EQ(made->Path, f.Path) << "nothing took the old path while the file was away";
  EXPECT_EQ(cloud_->CloudContents(f.GDriveID), "quarterly");
  EXPECT_FALSE(cloud_->InTrash(f.GDriveID));
}

TEST_F(RemovedFilesTest, AFileThatComesBackFromTheCloudsTrashLaterIsNew) {
  // Removed here and trashed; the feed saw it go. Taken out of the cloud's
  // trash elsewhere afterwards, it is news to the drive, as is another
  // version of a removed file made elsewhere.
  db::Node untrashed = SyncedFile("/untrashed.txt", "back from the trash");
  db::Node edited = SyncedFile("/edited.txt", "first words");
  Remove(untrashed, false);
  Remove(edited, false);
  Drain();
  Feed({Gone(untrashed.GDriveID)});
  ASSERT_EQ(NodesHolding(untrashed.GDriveID), 0);

  Feed({Live(untrashed.GDriveID, untrashed.Name, untrashed.MD5Hash, untrashed.Size),
        Live(edited.GDriveID, edited.Name, MD5Of("other words"), 11)});
  EXPECT_EQ(NodesHolding(untrashed.GDriveID), 1);
  auto other = store_->GetNodeByGDriveID(edited.GDriveID);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->MD5Hash, MD5Of("other words"));
  EXPECT_EQ(other->State, db::StateCloudOnly);
}

TEST_F(RemovedFilesTest, AFolderListingDoesNotBringARemovedFileBack) {
  // A folder of the drive listed again (the first import, or a folder the
  // feed reports) shows a removed file whose delete has not gone through.
  db::Node dir = MakeDir("/Docs");
  db::Node in = WriteFile("/Docs/in.txt", "inside", dir.Inode);
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  dir = Get(dir.Inode);
  in = Get(in.Inode);
  ASSERT_EQ(in.State, db::StateSynced);
  Remove(in, true);
  cloud_->failDelete.insert(in.GDriveID);
  Drain();

  auto listed = Live(in.GDriveID, in.Name, in.MD5Hash, in.Size);
  listed.ParentID = dir.GDriveID;
  cloud_->folders[dir.GDriveID] = {listed};
  gdrive::RemoteFile folder = Live(dir.GDriveID, "Docs", "", 0);
  folder.IsDir = true;
  Feed({folder});
  EXPECT_EQ(NodesHolding(in.GDriveID), 0);

  ASSERT_TRUE(store_->SetKV(kTokenKey, ""));  // a full import
  cloud_->folders[kRoot] = {folder};
  ASSERT_TRUE(engine_->RunDriftSync(base::Context::Background()).ok());
  EXPECT_EQ(NodesHolding(in.GDriveID), 0);
}

}  // namespace
}  // namespace halvora::tiering::testing
