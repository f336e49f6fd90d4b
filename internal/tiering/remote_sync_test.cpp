// Remote change sync: the first import, the change feed after it, folders
// that arrive with their contents, trashed cloud copies, new contents of
// files the drive holds, and the token that only moves on once its changes
// are in.
#include <thread>

#include "tiering/test_fixture.h"

namespace halvora::tiering::testing {
namespace {

using RemoteSync = EngineTest;

gdrive::RemoteFile File(std::string id, std::string name, std::string parent, int64_t size = 10) {
  gdrive::RemoteFile f;
  f.ID = std::move(id);
  f.Name = std::move(name);
  f.ParentID = std::move(parent);
  f.Size = size;
  f.MD5Checksum = "0123456789abcdef0123456789abcdef";
  f.ModifiedAt = 1'600'000'000;
  return f;
}
gdrive::RemoteFile Folder(std::string id, std::string name, std::string parent) {
  auto f = File(std::move(id), std::move(name), std::move(parent), 0);
  f.IsDir = true;
  f.MD5Checksum.clear();
  return f;
}
gdrive::RemoteFile Trashed(std::string id) {
  gdrive::RemoteFile f;
  f.ID = std::move(id);
  f.Trashed = true;
  return f;
}

TEST_F(RemoteSync, FirstPassImportsTheTreeThenFollowsTheFeed) {
  cloud_->folders[kRoot] = {Folder("d1", "Photos", kRoot), File("f1", "notes.txt", kRoot)};
  cloud_->folders["d1"] = {File("f2", "beach.jpg", "d1", 2048)};
  auto sub = bus_->Subscribe();

  // With no stored token this pass is a full import: the three expected items are the folder d1
  // and the files f1 and f2, each counted once whether folder or file.
  auto r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error->message();
  EXPECT_EQ(r.count, 3);
  EXPECT_TRUE(Drain(sub).empty()) << "an import is silent";
  // Taking the start token before walking the folders means a cloud change made while the listing
  // runs is still replayed by the feed on the next pass.
  EXPECT_EQ(cloud_->calls.front(), "start_token") << "the token is taken before the listing";
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-1");

  auto photo = store_->GetNodeByPath("/Photos/beach.jpg");
  ASSERT_TRUE(photo);
  // Imported files arrive as cloud-only stubs carrying the cloud's size and time with mode 0644,
  // while folders are synced at once with mode 0755.
  EXPECT_EQ(photo->State, db::StateCloudOnly);
  EXPECT_EQ(photo->Size, 2048);
  EXPECT_EQ(photo->Mode, 0644u);
  EXPECT_EQ(photo->Mtime, 1'600'000'000);
  auto dir = store_->GetNodeByPath("/Photos");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->State, db::StateSynced);
  EXPECT_EQ(dir->Mode, 0755u);

  // A change made in the cloud afterwards.
  cloud_->changes = {File("f3", "from-phone.txt", "d1", 77), File("f1", "notes renamed.txt", kRoot)};
  r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok());
  // f1 comes back with its imported checksum and size under a new name; the rename is not applied
  // and it adds nothing to the count, so only f3 is counted.
  EXPECT_EQ(r.count, 1) << "a known id is left alone";
  // The feed is read from the token saved by the import, and only then is the next token, token-2,
  // stored.
  EXPECT_EQ(cloud_->calls.back(), "changes:token-1");
  auto added = store_->GetNodeByPath("/Photos/from-phone.txt");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->State, db::StateCloudOnly);
  EXPECT_TRUE(store_->GetNodeByPath("/notes.txt"));
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-2");
  auto ev = WaitFor(sub, "sync");
  ASSERT_TRUE(ev);
  // The stub holds no bytes locally, so the message reports 0 B while Bytes carries the cloud size
  // of 77.
  EXPECT_EQ(ev->Message, "Discovered remote file from-phone.txt (0 B local stub)");
  EXPECT_EQ(ev->Bytes, 77);
  // The import logged no sync activity, so the single entry is the feed's one discovery.
  EXPECT_EQ(Activity("sync").size(), 1u);
}

TEST_F(RemoteSync, FoldersFromTheFeedBringTheirContentsInAnyOrder) {
  // A stored token makes the pass read the feed instead of importing the whole tree.
  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));
  // A folder moved in from elsewhere: its files are not in the feed. A
  // second folder's file arrives before the folder itself. An odd name.
  cloud_->folders["dA"] = {File("a1", "inside.txt", "dA"), Folder("dA2", "deeper", "dA")};
  cloud_->folders["dA2"] = {File("a2", "deepest.txt", "dA2")};
  // b1 names dB as parent before dB is seen; c1's name holds a slash; x1's parent is never known,
  // so it must not land anywhere.
  cloud_->changes = {Folder("dA", "Moved In", kRoot), File("b1", "early.txt", "dB"), Folder("dB", "Later", kRoot),
                     File("c1", "a/b", kRoot), File("x1", "outside.txt", "not-ours")};

  auto r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok());
  for (const char* p : {"/Moved In/inside.txt", "/Moved In/deeper/deepest.txt", "/Later/early.txt", "/a_b"}) {
    EXPECT_TRUE(store_->GetNodeByPath(p)) << p;
  }
  EXPECT_FALSE(store_->GetNodeByPath("/outside.txt"));
  // Seven items: dA, a1, dA2, a2, dB, b1 and c1; x1 is not counted.
  EXPECT_EQ(r.count, 7);
}

TEST_F(RemoteSync, TrashedCloudCopies) {
  auto synced = SyncedFile("/synced.txt", "cloud has it");
  auto edited = SyncedFile("/edited.txt", "old");
  auto dir = MakeDir("/Dir");
  auto inDirSynced = WriteFile("/Dir/s.txt", "s", dir.Inode);
  auto inDirEdited = WriteFile("/Dir/e.txt", "e", dir.Inode);
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  // Refetched so dir and inDirEdited carry the cloud ids the upload pass assigned.
  dir = Get(dir.Inode);
  inDirEdited = Get(inDirEdited.Inode);
  // Rewriting after the upload leaves these two with local changes the cloud copy lacks.
  Rewrite(edited, "new local words");
  Rewrite(inDirEdited, "e2");
  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));

  // Besides the three known ids, the feed trashes an id the drive never held and the root's id.
  cloud_->changes = {Trashed(synced.GDriveID), Trashed(edited.GDriveID), Trashed(dir.GDriveID), Trashed("unknown"),
                     Trashed(kRoot)};
  auto r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.count, 3);

  // An unedited file whose cloud copy is trashed goes away locally, blob included, and so does the
  // unedited file inside the trashed folder.
  EXPECT_FALSE(Exists(synced.Inode));
  EXPECT_EQ(Blob(synced), "<missing>");
  EXPECT_TRUE(Exists(db::RootInode)) << "the drive itself never goes";
  EXPECT_FALSE(Exists(inDirSynced.Inode));

  // Local edits stay, lose the trashed cloud id and upload as new files.
  auto kept = Get(edited.Inode);
  EXPECT_EQ(kept.State, db::StateDirty);
  EXPECT_TRUE(kept.GDriveID.empty());
  EXPECT_EQ(Blob(kept), "new local words");
  // The folder stays because it still holds an edited file, but its trashed cloud id is cleared.
  EXPECT_TRUE(Get(dir.Inode).GDriveID.empty());
  EXPECT_EQ(Get(inDirEdited.Inode).State, db::StateDirty);

  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  kept = Get(edited.Inode);
  EXPECT_EQ(kept.State, db::StateSynced);
  // The edit goes up under a fresh id, not the trashed one, and the folder is made anew in the
  // cloud to hold e2.
  EXPECT_NE(kept.GDriveID, edited.GDriveID);
  EXPECT_EQ(cloud_->CloudContents(kept.GDriveID), "new local words");
  auto again = Get(inDirEdited.Inode);
  EXPECT_EQ(again.State, db::StateSynced);
  EXPECT_EQ(cloud_->CloudContents(again.GDriveID), "e2");
  EXPECT_FALSE(Get(dir.Inode).GDriveID.empty());
}

// A folder trashed elsewhere while a new file in it is on its way up: the
// upload holds the file while the trash is read, then lands in the trashed
// folder. The file was never there when the folder was trashed; it stays,
// and goes up again into the folder made anew.
TEST_F(RemoteSync, AFileWhoseUploadEndsAfterItsFolderWasTrashedStays) {
  auto dir = MakeDir("/Dir");
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  dir = Get(dir.Inode);
  ASSERT_FALSE(dir.GDriveID.empty());
  auto f = WriteFile("/Dir/big.bin", "new bytes", dir.Inode);
  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));
  cloud_->changes = {Trashed(dir.GDriveID)};

  // Holding the file's inode lock, as an upload would, makes the drift sync block on this file
  // partway through the trash.
  files_->locks.Lock(f.Inode);  // the upload under way
  // The drift pass runs on its own thread because it blocks on the lock; the loop after it waits
  // until it is actually waiting.
  std::thread drift([&] { EXPECT_TRUE(engine_->RunDriftSync(base::Context::Background()).ok()); });
  while (files_->locks.Waiting(f.Inode) == 0) std::this_thread::yield();
  // The upload ends: its copy is recorded in the folder now in the trash.
  ASSERT_TRUE(store_->MarkSynced(f.Inode, "sim-into-trash", "0123456789abcdef0123456789abcdef", store_->Now()));
  files_->locks.Unlock(f.Inode);
  drift.join();

  // The message prints only on failure: the file must not be removed along with the folder it
  // reached after the trash.
  ASSERT_TRUE(Exists(f.Inode)) << "removed with the folder it reached after its trash";
  auto kept = Get(f.Inode);
  EXPECT_EQ(kept.State, db::StateDirty);
  EXPECT_TRUE(kept.GDriveID.empty());
  EXPECT_EQ(Blob(kept), "new bytes");
  ASSERT_TRUE(Exists(dir.Inode));
  EXPECT_TRUE(Get(dir.Inode).GDriveID.empty());

  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  kept = Get(f.Inode);
  EXPECT_EQ(kept.State, db::StateSynced);
  EXPECT_EQ(cloud_->CloudContents(kept.GDriveID), "new bytes");
  EXPECT_FALSE(Get(dir.Inode).GDriveID.empty());
}

TEST_F(RemoteSync, TokenMovesOnlyAfterItsChangesAreIn) {
  // The first import cannot list a folder: no token is kept, so the next
  // pass imports again and fills the gap.
  cloud_->folders[kRoot] = {Folder("d1", "Docs", kRoot)};
  cloud_->folders["d1"] = {File("f1", "a.txt", "d1")};
  // Listing d1 fails, so the import is incomplete and must not store a token.
  cloud_->failListFolder.insert("d1");
  auto r = engine_->RunDriftSync(base::Context::Background());
  EXPECT_TRUE(r.ok());
  // An empty token leaves the next pass doing a full import again.
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "");
  cloud_->failListFolder.clear();
  r = engine_->RunDriftSync(base::Context::Background());
  // Docs already came in on the failed pass, so only a.txt is new this time.
  EXPECT_EQ(r.count, 1);
  EXPECT_TRUE(store_->GetNodeByPath("/Docs/a.txt"));
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-1");

  // A feed that fails keeps the token and reports the error.
  cloud_->failListChanges = true;
  r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_FALSE(r.ok());
  // The feed's error is passed up as it stands and the stored token is left unchanged.
  EXPECT_EQ(r.error->message(), "feed down");
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-1");

  // A new folder whose contents cannot be listed: replayed next time.
  cloud_->failListChanges = false;
  cloud_->changes = {Folder("d2", "New", kRoot)};
  cloud_->folders["d2"] = {File("f2", "b.txt", "d2")};
  // The feed itself succeeds but d2's contents cannot be listed, so the token stays at token-1 and
  // the folder is replayed.
  cloud_->failListFolder.insert("d2");
  r = engine_->RunDriftSync(base::Context::Background());
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-1");
  cloud_->failListFolder.clear();
  r = engine_->RunDriftSync(base::Context::Background());
  EXPECT_TRUE(store_->GetNodeByPath("/New/b.txt"));
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-2");
}

TEST_F(RemoteSync, NewCloudContentsOfKnownFiles) {
  const std::string kOld = MD5Of("old bytes");
  const std::string kNew = "fedcba9876543210fedcba9876543210";
  enum Local { kSynced, kEdited, kStub };
  struct Case {
    const char* name;
    Local local;
    std::string md5;  // the cloud's; "" = none reported
    // Every local copy starts as "old bytes", nine bytes long; only the size and checksum the
    // cloud reports differ between cases.
    int64_t size;     // the cloud's; the local copy holds 9 bytes
    const char* cloudName;
    bool applied;
  };
  // New contents are taken for a synced file whose cloud checksum differs, for a cloud-only stub,
  // and, when no checksum is given, for a synced file whose cloud size differs from nine; local
  // edits are never overwritten.
  const Case cases[] = {
      {"new contents", kSynced, kNew, 20, "new contents.txt", true},
      {"same contents", kSynced, kOld, 9, "renamed.txt", false},
      {"local edits win", kEdited, kNew, 20, "local edits win.txt", false},
      {"cloud-only stub", kStub, kNew, 20, "cloud-only stub.txt", true},
      {"no cloud md5, other size", kSynced, "", 30, "no cloud md5, other size.txt", true},
      {"no cloud md5, same size", kSynced, "", 9, "no cloud md5, same size.txt", false},
  };
  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));
  std::vector<db::Node> before;
  for (const auto& c : cases) {
    const std::string name = std::string(c.name) + ".txt";
    db::Node n;
    // The stub is written straight into the store as cloud-only, with the old checksum and no
    // local blob.
    if (c.local == kStub) {
      n.ParentID = db::RootInode;
      n.Path = "/" + name;
      n.Name = name;
      n.Size = 9;
      n.MD5Hash = kOld;
      n.GDriveID = "stub-id";
      n.State = std::string(db::StateCloudOnly);
      n = *store_->CreateNode(n);
    } else {
      n = SyncedFile("/" + name, "old bytes");
    }
    before.push_back(n);
  }
  // Edited only now: each upload pass above would send the edit.
  for (size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].local == kEdited) Rewrite(before[i], "local edit, not uploaded");
    before[i] = Get(before[i].Inode);
    // Each feed entry reuses the node's cloud id under another name with a later time of
    // 1'650'000'000, so an applied change shows in Mtime.
    auto f = File(before[i].GDriveID, cases[i].cloudName, kRoot, cases[i].size);
    f.MD5Checksum = cases[i].md5;
    f.ModifiedAt = 1'650'000'000;
    cloud_->changes.push_back(f);
  }

  auto r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok()) << r.error->message();
  // Three cases have applied set, and each counts once; the token moves on because nothing was
  // held back.
  EXPECT_EQ(r.count, 3);
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-2");

  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const db::Node& was = before[i];
    db::Node now = Get(was.Inode);
    if (c.applied) {
      EXPECT_EQ(now.State, db::StateCloudOnly);
      EXPECT_EQ(now.Size, c.size);
      EXPECT_EQ(now.MD5Hash, c.md5);
      EXPECT_EQ(now.Mtime, 1'650'000'000);
      EXPECT_EQ(now.Name, was.Name);
      EXPECT_EQ(now.GDriveID, was.GDriveID);
      // Taking new contents drops the local blob and leaves a stub to be fetched again.
      EXPECT_EQ(Blob(now), "<missing>");
    } else {
      // The whole node is compared, so even the cloud's new name must not appear.
      EXPECT_EQ(now, was) << "renames are not applied either";
      EXPECT_EQ(Blob(now), c.local == kEdited ? "local edit, not uploaded" : "old bytes");
    }
  }

  // The kept edit is what the cloud ends up with.
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  // Index 2 is the "local edits win" case, whose edit survived the drift sync.
  db::Node edited = Get(before[2].Inode);
  EXPECT_EQ(edited.State, db::StateSynced);
  EXPECT_EQ(cloud_->CloudContents(edited.GDriveID), "local edit, not uploaded");
}

TEST_F(RemoteSync, FileInUseTakesItsNewContentsOnALaterPass) {
  auto n = SyncedFile("/open.txt", "old bytes");
  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));
  auto changed = File(n.GDriveID, "open.txt", kRoot, 20);
  changed.MD5Checksum = "fedcba9876543210fedcba9876543210";
  cloud_->changes = {changed, File("f9", "new.txt", kRoot)};
  // A file marked in use cannot have its contents replaced in this pass.
  files_->SetInUse(n.Inode, true);

  auto r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok());
  // The unrelated new file is still applied, but the token stays put so the whole feed, f9
  // included, is read again.
  EXPECT_EQ(r.count, 1) << "the new file still comes in";
  EXPECT_EQ(Get(n.Inode), n);
  EXPECT_EQ(Blob(n), "old bytes");
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-1") << "the change must be seen again";

  files_->SetInUse(n.Inode, false);
  r = engine_->RunDriftSync(base::Context::Background());
  ASSERT_TRUE(r.ok());
  // f9 is replayed with an id the drive already holds, so the one counted item is open.txt's new
  // contents.
  EXPECT_EQ(r.count, 1) << "the replayed new file is not made twice";
  auto got = Get(n.Inode);
  EXPECT_EQ(got.State, db::StateCloudOnly);
  EXPECT_EQ(got.MD5Hash, changed.MD5Checksum);
  EXPECT_EQ(Blob(got), "<missing>");
  EXPECT_EQ(*store_->GetKV("changes_start_token_simulated"), "token-2");
}

TEST(SafeRemoteName, SingleDriveName) {
  // A slash becomes an underscore, an empty name becomes "_", and "." and ".." get a leading
  // underscore, while "..." is left as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"plain.txt", "plain.txt"}, {"a/b/c", "a_b_c"}, {"", "_"}, {".", "_."}, {"..", "_.."}, {"...", "..."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(SafeRemoteName(in), want) << in;
}

}  // namespace
}  // namespace halvora::tiering::testing
