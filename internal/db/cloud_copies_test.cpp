// Which cloud files may become nodes: none the drive has let go of, by
// whatever record says so, and the version the drive last held is known
// past its node until the cloud reports the file gone.
#include "db/test_fixture.h"

namespace halvora::db {
namespace {

Node FromCloud(const std::string& id, const std::string& md5) {
  Node n;
  n.ParentID = RootInode;
  n.Name = "from-cloud-" + id;
  n.Path = "/" + n.Name;
  n.GDriveID = id;
  n.MD5Hash = md5;
  n.State = std::string(StateCloudOnly);
  return n;
}

TEST_F(StoreTest, CloudFilesTheDriveLetGoOfMakeNoNode) {
  // Each record is what is left of a node that held the id with md5 "abc0": nothing, the node
  // itself, a Recently Deleted row, a queued delete or move, or only the remembered last version.
  enum Record { kNone, kNode, kEntry, kDelete, kMove, kUploadedThenRemoved };
  struct Case {
    const char* name;
    Record record;
    std::string md5;  // of the cloud's listing; the drive held "abc0"
    bool made;
  };
  // "ABC0" is refused while "abc0" was held, so the store must match the drive's last version
  // ignoring case, and "ffff" is accepted as a version made elsewhere.
  const Case cases[] = {
      {"unknown", kNone, "abc0", true},
      {"held by a node", kNode, "abc0", false},
      {"in Recently Deleted", kEntry, "ffff", false},
      {"delete queued", kDelete, "ffff", false},
      {"only a move queued", kMove, "abc0", true},
      {"the drive's own last version", kUploadedThenRemoved, "ABC0", false},
      {"another version made elsewhere", kUploadedThenRemoved, "ffff", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ids g1, g2 and so on keep each case's records apart from the others in the shared store.
    const std::string id = "g" + std::to_string(++i);
    Node held = MakeFile(RootInode, "/held-" + id, 4);
    // Every case starts from a synced node holding the id at "abc0"; the switch then strips it
    // down to the record under test.
    ASSERT_TRUE(store_->MarkSynced(held.Inode, id, "abc0", 0));
    switch (c.record) {
      case kNone:
        ASSERT_TRUE(store_->DeleteNode(held.Inode));
        // Forgetting the cloud copy drops the remembered last version, so no record of the id is
        // left.
        ASSERT_TRUE(store_->ForgetCloudCopy(id));
        break;
      case kNode:
        break;
      case kEntry: {
        DeletedFile row;
        row.Path = held.Path;
        row.Name = held.Name;
        row.GDriveID = id;
        row.DeletedAt = 1;
        ASSERT_TRUE(store_->InsertDeleted(row));
        ASSERT_TRUE(store_->DeleteNode(held.Inode));
        ASSERT_TRUE(store_->ForgetCloudCopy(id));
        break;
      }
      case kDelete:
      case kMove: {
        CloudOp op;
        op.OpType = std::string(c.record == kDelete ? OpDelete : OpMove);
        op.GDriveID = id;
        std::vector<CloudOp> then = {op};
        // The queued operation is written in the same transaction that removes the node.
        ASSERT_TRUE(store_->DeleteNode(held.Inode, then));
        ASSERT_TRUE(store_->ForgetCloudCopy(id));
        break;
      }
      case kUploadedThenRemoved:
        // Without ForgetCloudCopy, the deleted node's last version "abc0" stays known.
        ASSERT_TRUE(store_->DeleteNode(held.Inode));
        break;
    }

    auto made = store_->CreateNodeFromCloud(FromCloud(id, c.md5));
    EXPECT_EQ(made.has_value(), c.made);
    // A refusal must carry ErrLetGo, not some other failure.
    if (!made) EXPECT_TRUE(made.error().Is(ErrLetGo)) << made.error().message();
    EXPECT_EQ(store_->GetNodeByPath("/from-cloud-" + id).has_value(), c.made) << "nothing made when refused";
  }
}

TEST_F(StoreTest, TheLastVersionHeldFollowsTheNodeAndSurvivesAReopen) {
  Node n = MakeFile(RootInode, "/a.txt", 3);
  // "first" is recorded at upload, then "second" replaces it as the version held, so only "second"
  // should count as the drive's own after the delete and the reopen.
  ASSERT_TRUE(store_->MarkSynced(n.Inode, "g-a", "first", 0));
  ASSERT_TRUE(store_->ApplyRemoteVersion(n.Inode, 5, "second", 10));
  ASSERT_TRUE(store_->DeleteNode(n.Inode));
  Reopen();
  EXPECT_FALSE(store_->CreateNodeFromCloud(FromCloud("g-a", "second")));
  auto older = store_->CreateNodeFromCloud(FromCloud("g-a", "first"));
  EXPECT_TRUE(older) << "only the last version held is the drive's own";
}

}  // namespace
}  // namespace halvora::db
