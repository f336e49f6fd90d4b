// Recently Deleted: what is kept and where, the round trip back into the
// drive with its collision names, the cloud's side of a restore (including
// a queued delete that races it), purge and expiry.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "vfs/leftover_watch.h"
#include "vfs/unified_fs_fixture.h"

namespace halvora::vfs::testing {
namespace {

class RecentlyDeletedTest : public UnifiedFSTest {
 protected:
  db::DeletedFile OnlyEntry() {
    auto rows = store_->ListDeleted(0);
    EXPECT_TRUE(rows);
    EXPECT_EQ(rows->size(), 1u);
    return rows && !rows->empty() ? rows->front() : db::DeletedFile{};
  }
  size_t Entries() { return store_->ListDeleted(0)->size(); }
  bool InCloudTrash(const std::string& id) { return PathExists(provider_->sim().baseDir() + "/.trash/" + id); }
  bool LiveInCloud(const std::string& id) { return PathExists(provider_->sim().baseDir() + "/" + id); }
  // What the tiering engine's drain does with one queued delete.
  Status DrainDelete(const std::string& id) {
    return fs_->RunCloudDelete(id, [&] { return provider_->DeleteFile(Context::Background(), id); });
  }
};

TEST(WorthKeeping, SkipsFoldersEmptyJunkAndTemporaryFiles) {
  struct Case {
    std::string path;
    int64_t size;
    bool dir;
    bool keep;
  };
  const std::vector<Case> cases = {
      {"/Docs/report.pdf", 10, false, true},     {"/Docs/.env", 10, false, true},
      {"/Docs", 0, true, false},                 {"/Docs/empty.txt", 0, false, false},
      {"/Docs/~$budget.xlsx", 10, false, false}, {"/Docs/notes.txt.swp", 10, false, false},
      {"/Docs/.#lock", 10, false, false},        {"/Docs/#autosave#", 10, false, false},
      {"/Docs/.sb-1234", 10, false, false},      {"/Docs/movie.CRDOWNLOAD", 10, false, false},
      {"/Docs/backup~", 10, false, false},       {"/Docs/x.TMP", 10, false, false},
      {"/Docs/.DS_Store", 10, false, false},     {"/Docs/._report.pdf", 10, false, false},
  };
  for (const auto& c : cases) {
    db::Node n;
    n.Path = c.path;
    n.Name = c.path.substr(c.path.find_last_of('/') + 1);
    n.Size = c.size;
    n.IsDir = c.dir;
    EXPECT_EQ(WorthKeeping(n), c.keep) << c.path;
  }
}

TEST(RestoredName, FirstFreeNameKeepsTheExtension) {
  struct Case {
    std::string path;
    std::set<std::string> taken;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/Docs/report.pdf", {}, "/Docs/report.pdf"},
      {"/Docs/report.pdf", {"/Docs/report.pdf"}, "/Docs/report (restored).pdf"},
      {"/Docs/report.pdf",
       {"/Docs/report.pdf", "/Docs/report (restored).pdf", "/Docs/report (restored 2).pdf"},
       "/Docs/report (restored 3).pdf"},
      {"/Docs/archive.tar.gz", {"/Docs/archive.tar.gz"}, "/Docs/archive.tar (restored).gz"},
      {"/Docs/README", {"/Docs/README"}, "/Docs/README (restored)"},
      {"/v1.2/README", {"/v1.2/README"}, "/v1.2/README (restored)"},
      {"/d/.env", {"/d/.env"}, "/d/.env (restored)"},
      {"/d/.env", {"/d/.env", "/d/.env (restored)"}, "/d/.env (restored 2)"},
      {"/d/.env.local", {"/d/.env.local"}, "/d/.env (restored).local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RestoredName(c.path, [&](const std::string& p) { return c.taken.count(p) > 0; }), c.want) << c.path;
  }
}

TEST_F(RecentlyDeletedTest, LocalOnlyFileRoundTripWithNameCollisions) {
  db::Node docs = Folder("/Docs");
  db::Node f = LocalFile("/Docs/report.pdf", "draft one", docs.Inode);
  ASSERT_TRUE(fs_->Discard(f));

  EXPECT_TRUE(store_->GetNodeByInode(f.Inode).error().Is(db::ErrNotFound));
  EXPECT_FALSE(PathExists(f.LocalBlob));
  db::DeletedFile row = OnlyEntry();
  EXPECT_EQ(row.Path, "/Docs/report.pdf");
  EXPECT_EQ(row.Size, 9);
  EXPECT_FALSE(row.InCloud);
  EXPECT_EQ(row.Blob, store_->DeletedBlobDir() + "/" + std::to_string(row.ID));
  EXPECT_EQ(Read(row.Blob), "draft one");
  EXPECT_EQ(ModeOf(row.Blob), 0600u);
  EXPECT_EQ(ModeOf(store_->DeletedBlobDir()), 0700u);
  EXPECT_TRUE(Ops().empty());

  // The path is taken again before the restore.
  LocalFile("/Docs/report.pdf", "draft two", docs.Inode);
  auto r1 = fs_->RestoreDeleted(Context::Background(), row.ID);
  ASSERT_TRUE(r1) << r1.error().message();
  EXPECT_EQ(r1->Path, "/Docs/report (restored).pdf");
  EXPECT_EQ(r1->Name, "report (restored).pdf");
  EXPECT_EQ(r1->ParentID, docs.Inode);
  EXPECT_EQ(r1->State, db::StateDirty);
  EXPECT_NE(r1->Inode, f.Inode);
  EXPECT_EQ(Read(r1->LocalBlob), "draft one");
  EXPECT_EQ(Entries(), 0u);
  EXPECT_FALSE(PathExists(row.Blob));

  db::Node again = *store_->GetNodeByPath("/Docs/report.pdf");
  ASSERT_TRUE(fs_->Discard(again));
  auto r2 = fs_->RestoreDeleted(Context::Background(), OnlyEntry().ID);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->Path, "/Docs/report.pdf");  // free again

  auto act = store_->ListRecentActivity(10);
  ASSERT_TRUE(act);
  EXPECT_EQ((*act)[0].EventType, "restore");
  EXPECT_EQ((*act)[0].Message, "Restored report.pdf");
  bool announced = false;
  for (const auto& e : Drain()) announced |= e.Type == "restore" && e.Path == "/Docs/report.pdf";
  EXPECT_TRUE(announced);

  // A second restore of an entry already restored.
  auto gone = fs_->RestoreDeleted(Context::Background(), row.ID);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), kErrDeletedGone);
}

// The kept copy is the cache's own; a link found in its place (the cache
// folder lives in a home its user controls) is never followed: keeping
// does not change the mode of what it leads to, and restoring refuses it
// instead of making it the drive's copy.
TEST_F(RecentlyDeletedTest, LinksInPlaceOfKeptCopiesAreNeverFollowed) {
  db::Node docs = Folder("/Docs");
  const std::string outside = dir_ + "/outside.conf";
  ASSERT_TRUE(base::WriteFileAtomic(outside, "someone else's\n", 0644));

  db::Node linked = LocalFile("/Docs/linked.txt", "x", docs.Inode);
  ASSERT_EQ(::unlink(linked.LocalBlob.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), linked.LocalBlob.c_str()), 0);
  ASSERT_TRUE(fs_->Discard(linked));
  EXPECT_EQ(ModeOf(outside), 0644u);

  db::Node f = LocalFile("/Docs/report.pdf", "draft one", docs.Inode);
  ASSERT_TRUE(fs_->Discard(f));
  db::DeletedFile row;
  auto rows = store_->ListDeleted(0);
  ASSERT_TRUE(rows);
  for (const auto& r : *rows)
    if (r.Path == "/Docs/report.pdf") row = r;
  ASSERT_EQ(::unlink(row.Blob.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), row.Blob.c_str()), 0);
  auto r = fs_->RestoreDeleted(Context::Background(), row.ID);
  EXPECT_FALSE(r);
  EXPECT_TRUE(store_->GetNodeByPath("/Docs/report.pdf").error().Is(db::ErrNotFound));
  EXPECT_EQ(Read(outside), "someone else's\n");
}

TEST_F(RecentlyDeletedTest, DotfileRestoredBesideItsReplacement) {
  db::Node d = Folder("/d");
  db::Node env = LocalFile("/d/.env", "SECRET=1", d.Inode);
  ASSERT_TRUE(fs_->Discard(env));
  LocalFile("/d/.env", "SECRET=2", d.Inode);
  auto r = fs_->RestoreDeleted(Context::Background(), OnlyEntry().ID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, "/d/.env (restored)");
  EXPECT_EQ(Read(r->LocalBlob), "SECRET=1");
}

TEST_F(RecentlyDeletedTest, SyncedFileComesBackFromTheCloudTrash) {
  db::Node f = SyncedFile("/photo.jpg", "jpeg bytes");
  ASSERT_TRUE(fs_->Discard(f));
  EXPECT_FALSE(PathExists(f.LocalBlob));
  db::DeletedFile row = OnlyEntry();
  EXPECT_TRUE(row.InCloud);
  EXPECT_EQ(row.Blob, "");
  auto ops = Ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].OpType, db::OpDelete);
  EXPECT_EQ(ops[0].GDriveID, f.GDriveID);
  EXPECT_EQ(ops[0].SrcPath, "/photo.jpg");

  // The drain runs before the restore: the file sits in the cloud's trash.
  ASSERT_TRUE(DrainDelete(f.GDriveID));
  ASSERT_TRUE(store_->DeleteCloudOp(ops[0].ID));
  ASSERT_TRUE(InCloudTrash(f.GDriveID));

  auto r = fs_->RestoreDeleted(Context::Background(), row.ID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->State, db::StateCloudOnly);
  EXPECT_EQ(r->GDriveID, f.GDriveID);
  EXPECT_TRUE(LiveInCloud(f.GDriveID));
  ops = Ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].OpType, db::OpMove);
  EXPECT_EQ(ops[0].DstPath, "/photo.jpg");
  EXPECT_EQ(ops[0].NewName, "photo.jpg");

  // Opening it brings the contents back.
  ASSERT_TRUE(fs_->EnsureHydrated(Context::Background(), *r));
  EXPECT_EQ(Read(r->LocalBlob), "jpeg bytes");
}

TEST_F(RecentlyDeletedTest, QueuedDeleteNeverTrashesARestoredFile) {
  db::Node f = SyncedFile("/keep.txt", "precious");
  ASSERT_TRUE(fs_->Discard(f));
  db::DeletedFile row = OnlyEntry();

  // The drain listed the delete before the restore cancelled it, and only
  // gets to it afterwards.
  auto r = fs_->RestoreDeleted(Context::Background(), row.ID);
  ASSERT_TRUE(r) << r.error().message();
  for (const auto& op : Ops()) EXPECT_NE(op.OpType, db::OpDelete);
  ASSERT_TRUE(DrainDelete(f.GDriveID));
  EXPECT_TRUE(LiveInCloud(f.GDriveID));
  EXPECT_FALSE(InCloudTrash(f.GDriveID));

  // The drain is inside its delete when the restore starts: the restore
  // waits for it and then takes the file out of the trash.
  db::Node g = SyncedFile("/keep2.txt", "also precious");
  ASSERT_TRUE(fs_->Discard(g));
  int64_t id = store_->ListDeleted(0)->front().ID;
  Gate release;
  std::atomic<bool> deleting{false};
  std::jthread drain([&] {
    (void)fs_->RunCloudDelete(g.GDriveID, [&] {
      deleting = true;
      (void)release.Wait(Context::Background());
      return provider_->DeleteFile(Context::Background(), g.GDriveID);
    });
  });
  ASSERT_TRUE(Eventually([&] { return deleting.load(); }));
  base::Result<db::Node> restored = base::Fail("not run");
  std::jthread restore([&] { restored = fs_->RestoreDeleted(Context::Background(), id); });
  release.Open();
  drain.join();
  restore.join();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(LiveInCloud(g.GDriveID));
  EXPECT_FALSE(InCloudTrash(g.GDriveID));
}

// The same rule for deletes sent together: of a batch the drain listed
// before a restore, the restored file is left out and counts as done, the
// others go to the trash; and a batch under way holds off a restore of one
// of its files until it is over, so the restore then takes it back out.
TEST_F(RecentlyDeletedTest, BatchedDeletesNeverTrashARestoredFile) {
  db::Node keep = SyncedFile("/keep.txt", "precious");
  db::Node a = SyncedFile("/a.txt", "gone a");
  db::Node b = SyncedFile("/b.txt", "gone b");
  for (const auto& n : {keep, a, b}) ASSERT_TRUE(fs_->Discard(n)) << n.Path;
  int64_t keepEntry = 0;
  auto entries = store_->ListDeleted(0);
  ASSERT_TRUE(entries);
  for (const auto& row : *entries)
    if (row.Path == "/keep.txt") keepEntry = row.ID;
  ASSERT_TRUE(fs_->RestoreDeleted(Context::Background(), keepEntry));

  std::vector<std::string> sent;
  auto answers = fs_->RunCloudDeletes({a.GDriveID, keep.GDriveID, b.GDriveID}, [&](const std::vector<std::string>& ids) {
    sent = ids;
    return provider_->DeleteFiles(Context::Background(), ids);
  });
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& s : answers) EXPECT_TRUE(s);
  EXPECT_EQ(sent, (std::vector<std::string>{a.GDriveID, b.GDriveID}));
  EXPECT_TRUE(LiveInCloud(keep.GDriveID));
  EXPECT_TRUE(InCloudTrash(a.GDriveID));
  EXPECT_TRUE(InCloudTrash(b.GDriveID));

  db::Node c = SyncedFile("/c.txt", "c");
  db::Node d = SyncedFile("/d.txt", "d");
  ASSERT_TRUE(fs_->Discard(c));
  ASSERT_TRUE(fs_->Discard(d));
  int64_t dEntry = 0;
  entries = store_->ListDeleted(0);
  ASSERT_TRUE(entries);
  for (const auto& row : *entries)
    if (row.Path == "/d.txt") dEntry = row.ID;
  Gate release;
  std::atomic<bool> deleting{false};
  std::jthread drain([&] {
    (void)fs_->RunCloudDeletes({c.GDriveID, d.GDriveID}, [&](const std::vector<std::string>& ids) {
      deleting = true;
      (void)release.Wait(Context::Background());
      return provider_->DeleteFiles(Context::Background(), ids);
    });
  });
  ASSERT_TRUE(Eventually([&] { return deleting.load(); }));
  base::Result<db::Node> restored = base::Fail("not run");
  std::jthread restore([&] { restored = fs_->RestoreDeleted(Context::Background(), dEntry); });
  release.Open();
  drain.join();
  restore.join();
  ASSERT_TRUE(restored) << restored.error().message();
  EXPECT_TRUE(LiveInCloud(d.GDriveID));
  EXPECT_TRUE(InCloudTrash(c.GDriveID));
}

TEST_F(RecentlyDeletedTest, NothingKeptForJunkTemporaryEmptyOrFolders) {
  db::Node junk = SyncedFile("/~$budget.xlsx", "lock");
  db::Node swp = LocalFile("/notes.txt.swp", "swap");
  db::Node empty = LocalFile("/empty.txt", "");
  db::Node dir = Folder("/Old");
  ASSERT_TRUE(store_->SetGDriveID(dir.Inode, "cloud-dir-1"));
  dir = *store_->GetNodeByInode(dir.Inode);
  for (const auto& n : {junk, swp, empty, dir}) {
    ASSERT_TRUE(fs_->Discard(n)) << n.Path;
    EXPECT_TRUE(store_->GetNodeByInode(n.Inode).error().Is(db::ErrNotFound)) << n.Path;
    if (!n.IsDir) {
      EXPECT_FALSE(PathExists(n.LocalBlob)) << n.Path;
    }
  }
  EXPECT_EQ(Entries(), 0u);
  std::set<std::string> deleted;
  for (const auto& op : Ops()) deleted.insert(op.GDriveID);
  EXPECT_EQ(deleted, (std::set<std::string>{junk.GDriveID, "cloud-dir-1"}));
}

TEST_F(RecentlyDeletedTest, FailedMoveIntoDeletedKeepsTheFileInTheDrive) {
  db::Node f = LocalFile("/only-copy.txt", "irreplaceable");
  // Something that is not a folder stands where "deleted" must go.
  ASSERT_TRUE(base::WriteFileAtomic(store_->DeletedBlobDir(), "in the way", 0600));
  auto s = fs_->Discard(f);
  ASSERT_FALSE(s);
  EXPECT_TRUE(store_->GetNodeByInode(f.Inode));
  EXPECT_EQ(Read(f.LocalBlob), "irreplaceable");
  EXPECT_EQ(Entries(), 0u);
  EXPECT_TRUE(Ops().empty());
}

TEST_F(RecentlyDeletedTest, DiscardGoesByTheFileAsItIsNowNotAsTheCallerSawIt) {
  db::Node seen = SyncedFile("/edited.txt", "as uploaded");
  // Written again after the caller looked: the newest bytes are local only.
  ASSERT_TRUE(base::WriteFileAtomic(seen.LocalBlob, "edited since", 0600));
  ASSERT_TRUE(store_->UpdateAfterWrite(seen.Inode, 12, now_.load()));

  ASSERT_TRUE(fs_->Discard(seen));
  db::DeletedFile row = OnlyEntry();
  EXPECT_EQ(row.Size, 12);
  ASSERT_NE(row.Blob, "");
  EXPECT_EQ(Read(row.Blob), "edited since");

  // Already gone: nothing to do twice.
  auto again = fs_->Discard(seen);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(db::ErrNotFound));
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(RecentlyDeletedTest, RestoreRebuildsMissingFolders) {
  db::Node a = Folder("/A");
  db::Node b = Folder("/A/B", a.Inode);
  db::Node f = LocalFile("/A/B/deep.txt", "deep", b.Inode);
  ASSERT_TRUE(fs_->Discard(f));
  ASSERT_TRUE(fs_->Discard(b));
  ASSERT_TRUE(fs_->Discard(a));
  auto r = fs_->RestoreDeleted(Context::Background(), OnlyEntry().ID);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Path, "/A/B/deep.txt");
  auto newA = store_->GetNodeByPath("/A");
  auto newB = store_->GetNodeByPath("/A/B");
  ASSERT_TRUE(newA && newB);
  EXPECT_TRUE(newA->IsDir && newB->IsDir);
  EXPECT_EQ(newA->State, db::StateDirty);
  EXPECT_EQ(newB->ParentID, newA->Inode);
  EXPECT_EQ(r->ParentID, newB->Inode);

  // A file now stands where a folder must be.
  db::Node g = LocalFile("/A/B/g.txt", "g", newB->Inode);
  ASSERT_TRUE(fs_->Discard(g));
  ASSERT_TRUE(fs_->Discard(*store_->GetNodeByPath("/A/B/deep.txt")));
  ASSERT_TRUE(fs_->Discard(*newB));
  LocalFile("/A/B", "a file", newA->Inode);
  int64_t id = store_->ListDeleted(0)->back().ID;  // g.txt, the older entry
  auto refused = fs_->RestoreDeleted(Context::Background(), id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "/A/B is a file now");
}

// A restored file's row is never seen without its bytes: the upload pass
// would take it for a crash's leftover and remove it, and the kept copy
// moved in after would belong to nothing.
TEST_F(RecentlyDeletedTest, ARestoredFileIsNeverSeenWithoutItsBytes) {
  constexpr int kFiles = 150;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back("/r" + std::to_string(i) + ".txt");
    ASSERT_TRUE(fs_->Discard(LocalFile(paths.back(), "kept " + std::to_string(i))));
  }
  auto rows = store_->ListDeleted(0);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), static_cast<size_t>(kFiles));
  std::map<std::string, int64_t> ids;
  for (const auto& r : *rows) ids[r.Path] = r.ID;

  auto seen = LeftoversSeenWhileMade(*store_, *fs_, paths, [&] {
    for (const auto& p : paths) {
      auto r = fs_->RestoreDeleted(Context::Background(), ids[p]);
      ASSERT_TRUE(r) << p << ": " << r.error().message();
    }
  });
  EXPECT_TRUE(seen.empty()) << seen.size() << " of " << kFiles << " restored files were seen without bytes, first "
                            << seen.front();
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read(store_->GetNodeByPath(paths[i])->LocalBlob), "kept " + std::to_string(i));
}

TEST_F(RecentlyDeletedTest, RestoreRefusals) {
  // Cloud copy only, cloud not connected.
  db::Node f = SyncedFile("/c.txt", "cloud");
  ASSERT_TRUE(fs_->Discard(f));
  int64_t cloudID = OnlyEntry().ID;
  provider_->signedIn = false;
  auto r = fs_->RestoreDeleted(Context::Background(), cloudID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrConnectToRestore);
  provider_->signedIn = true;

  // The cloud has lost the file: the new node goes again, the entry stays.
  ASSERT_TRUE(provider_->sim().DeleteFile(Context::Background(), f.GDriveID));
  ASSERT_TRUE(provider_->sim().PurgeFile(Context::Background(), f.GDriveID));
  r = fs_->RestoreDeleted(Context::Background(), cloudID);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("the cloud couldn\u2019t restore it: ")) << r.error().message();
  EXPECT_TRUE(store_->GetNodeByPath("/c.txt").error().Is(db::ErrNotFound));
  EXPECT_EQ(Entries(), 1u);

  // Neither a kept copy nor a cloud id.
  db::DeletedFile orphan;
  orphan.Path = "/lost.txt";
  orphan.Name = "lost.txt";
  orphan.Size = 4;
  orphan.Blob = dir_ + "/no-such-file";
  orphan.DeletedAt = now_.load();
  auto oid = store_->InsertDeleted(orphan);
  ASSERT_TRUE(oid);
  r = fs_->RestoreDeleted(Context::Background(), *oid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kErrNoCopyLeft);
}

TEST_F(RecentlyDeletedTest, Purge) {
  db::Node local = LocalFile("/local.txt", "local");
  db::Node cloud = SyncedFile("/cloud.txt", "cloud");
  ASSERT_TRUE(fs_->Discard(local));
  ASSERT_TRUE(fs_->Discard(cloud));
  ASSERT_TRUE(DrainDelete(cloud.GDriveID));
  auto rows = *store_->ListDeleted(0);
  ASSERT_EQ(rows.size(), 2u);
  const db::DeletedFile& cloudRow = rows[0].InCloud ? rows[0] : rows[1];
  const db::DeletedFile& localRow = rows[0].InCloud ? rows[1] : rows[0];

  ASSERT_TRUE(fs_->PurgeDeleted(Context::Background(), localRow.ID));
  EXPECT_FALSE(PathExists(localRow.Blob));
  // Twice: nothing is left to purge, and the answer says so.
  auto again = fs_->PurgeDeleted(Context::Background(), localRow.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kErrDeletedGone);

  // A cloud that refuses keeps the entry.
  provider_->purge = [](const std::string&) { return Status(base::Fail("quota server down")); };
  auto s = fs_->PurgeDeleted(Context::Background(), cloudRow.ID);
  ASSERT_FALSE(s);
  EXPECT_EQ(Entries(), 1u);
  EXPECT_TRUE(InCloudTrash(cloud.GDriveID));

  provider_->purge = nullptr;
  ASSERT_TRUE(fs_->PurgeDeleted(Context::Background(), cloudRow.ID));
  EXPECT_FALSE(InCloudTrash(cloud.GDriveID));
  EXPECT_FALSE(LiveInCloud(cloud.GDriveID));
  EXPECT_EQ(Entries(), 0u);
  for (const auto& op : Ops()) EXPECT_NE(op.GDriveID, cloud.GDriveID);
}

TEST_F(RecentlyDeletedTest, ExpiryAfterTheKeepPeriod) {
  db::Node old = LocalFile("/old.txt", "old");
  ASSERT_TRUE(fs_->Discard(old));
  std::string oldBlob = OnlyEntry().Blob;
  Advance(std::chrono::hours(24 * 2));
  db::Node recent = LocalFile("/recent.txt", "recent");
  ASSERT_TRUE(fs_->Discard(recent));

  Advance(std::chrono::hours(24 * 29));  // old: 31 days, recent: 29 days
  EXPECT_EQ(fs_->ExpireDeleted(), 1);
  EXPECT_FALSE(PathExists(oldBlob));
  db::DeletedFile left = OnlyEntry();
  EXPECT_EQ(left.Path, "/recent.txt");
  EXPECT_TRUE(PathExists(left.Blob));
  EXPECT_EQ(fs_->ExpireDeleted(), 0);

  // The keep period is a setting of the object.
  UnifiedFS::Options o = Options();
  o.keepDeletedDays = 7;
  Build(o);
  EXPECT_EQ(fs_->ExpireDeleted(), 1);
  EXPECT_EQ(Entries(), 0u);
}

}  // namespace
}  // namespace halvora::vfs::testing
