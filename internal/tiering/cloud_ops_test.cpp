// The queued cloud operations: deletes and moves reach the cloud, a long
// queue of deletes drains in one pass in the provider's batches, a move
// waits for its folder's cloud copy, and an operation that keeps failing
// neither blocks the queue nor is ever given up on, and is told to the user
// in one row with every other one failing the same way.
#include <algorithm>
#include <span>

#include "gdrive/router.h"
#include "tiering/test_fixture.h"

namespace halvora::tiering::testing {
namespace {

using CloudOps = EngineTest;

db::CloudOp Op(std::string_view type, int64_t inode, std::string id, std::string dst = "", std::string parent = "",
               std::string name = "") {
  db::CloudOp op;
  op.OpType = std::string(type);
  op.Inode = inode;
  op.GDriveID = std::move(id);
  op.SrcPath = dst;
  op.DstPath = std::move(dst);
  op.ParentGDriveID = std::move(parent);
  op.NewName = std::move(name);
  return op;
}

int64_t Pending(db::Store& s) {
  auto ops = s.ListPendingCloudOps(1000);
  return ops ? static_cast<int64_t>(ops->size()) : -1;
}

TEST_F(CloudOps, DeletesAndMovesDrainToTheCloud) {
  auto gone = SyncedFile("/gone.txt", "bye");
  auto moved = SyncedFile("/moved.txt", "here");
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, gone.Inode, gone.GDriveID, "/gone.txt")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpMove, moved.Inode, moved.GDriveID, "/x/moved.txt", "folder-9", "m2")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpMove, 0, "orphan-id", "", "", "kept-name")));
  // Nothing in the cloud to act on, or nothing to do at all.
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 77, "")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpMove, 78, "")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpMkdir, 79, "")));

  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Pending(*store_), 0);
  EXPECT_TRUE(cloud_->InTrash(gone.GDriveID));
  EXPECT_EQ(cloud_->deletes.load(), 1);
  ASSERT_EQ(cloud_->moves.size(), 2u);
  EXPECT_EQ(cloud_->moves[0], std::make_tuple(moved.GDriveID, std::string("folder-9"), std::string("m2")));
  EXPECT_EQ(cloud_->moves[1],
            std::make_tuple(std::string("orphan-id"), std::string(gdrive::kSimulatedRootID), std::string("kept-name")));
}

// Work a forced disconnect kept for a Google account is not run while
// that account's return is unconfirmed; the sandbox's work goes on.
TEST_F(CloudOps, WorkKeptForAGoogleAccountWaitsUntilReleased) {
  ASSERT_TRUE(store_->SetKV(gdrive::kGooglePendingAccountKey, "someone@example.test"));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 0, "google-id-1", "/kept.txt")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 0, "sim-file-1", "/sandbox.txt")));

  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  EXPECT_EQ(cloud_->deletes.load(), 1);
  auto left = store_->ListPendingCloudOps(10);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().GDriveID, "google-id-1");
  EXPECT_EQ(left->front().Attempts, 0) << "held, not tried";

  ASSERT_TRUE(store_->SetKV(gdrive::kGooglePendingAccountKey, ""));
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  EXPECT_EQ(cloud_->deletes.load(), 2);
  EXPECT_EQ(Pending(*store_), 0);
}

TEST_F(CloudOps, MoveIntoNewFolderWaitsForItsCloudCopy) {
  auto f = SyncedFile("/loose.txt", "content");
  auto dir = MakeDir("/Projects");
  ASSERT_TRUE(store_->RenameNode("/loose.txt", "/Projects/loose.txt", dir.Inode, "loose.txt"));
  // Queued while the folder had no cloud id.
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpMove, f.Inode, f.GDriveID, "/Projects/loose.txt", "", "loose.txt")));

  auto r = engine_->RunUploadPass(base::Context::Background(), true);
  ASSERT_TRUE(r.ok()) << r.error->message();
  auto folderID = Get(dir.Inode).GDriveID;
  ASSERT_FALSE(folderID.empty());
  ASSERT_EQ(cloud_->moves.size(), 1u);
  EXPECT_EQ(std::get<1>(cloud_->moves[0]), folderID) << "not the cloud root";
  EXPECT_EQ(Pending(*store_), 0);
}

// The cloud trashes a folder with what it still holds, so a folder's
// delete waits while a move out of it has not gone through, and goes in
// the pass after the move did. A delete with nothing to wait for goes at
// once.
TEST_F(CloudOps, FolderDeleteWaitsForAFailingMoveOutOfIt) {
  struct Case {
    const char* name;
    bool nested;         // the file left a folder inside the removed one
    bool renamedBefore;  // the folder was renamed after the move, then removed
  };
  const Case cases[] = {
      {"moved out, then the folder removed", false, false},
      {"moved out of a folder inside it, then both removed", true, false},
      {"moved out, the folder renamed, then removed", false, true},
  };
  auto fb = MakeDir("/fb");
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string top = "/fy" + std::to_string(i++);
    auto fy = MakeDir(top);
    auto holder = c.nested ? MakeDir(top + "/sub", fy.Inode) : fy;
    auto n = WriteFile(holder.Path + "/n.txt", "important", holder.Inode);
    auto other = WriteFile(top + "-other.txt", "unrelated");
    ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
    n = Get(n.Inode);
    other = Get(other.Inode);
    fy = Get(fy.Inode);
    holder = Get(holder.Inode);
    const std::string fbID = Get(fb.Inode).GDriveID;
    ASSERT_FALSE(n.GDriveID.empty());
    ASSERT_FALSE(fy.GDriveID.empty());

    // As the drive queues them: the move with its rename, each delete with
    // its node's removal.
    const std::string to = "/fb/n" + std::to_string(i) + ".txt";
    db::CloudOp move = Op(db::OpMove, n.Inode, n.GDriveID, to, fbID, to.substr(4));
    move.SrcPath = n.Path;
    ASSERT_TRUE(store_->RenameNode(n.Path, to, fb.Inode, to.substr(4), std::span(&move, 1)));
    cloud_->moveAnswers[n.GDriveID] = base::Error("drive api: HTTP 503", base::ErrorKind::kUnavailable);
    if (c.nested) {
      auto sub = db::CloudDeleteOf(holder);
      ASSERT_TRUE(store_->DeleteNode(holder.Inode, std::span(&sub, 1)));
    }
    if (c.renamedBefore) {
      db::CloudOp rename = Op(db::OpMove, fy.Inode, fy.GDriveID, top + "-renamed", kRoot, top.substr(1) + "-renamed");
      rename.SrcPath = top;
      ASSERT_TRUE(
          store_->RenameNode(top, top + "-renamed", db::RootInode, top.substr(1) + "-renamed", std::span(&rename, 1)));
      fy = Get(fy.Inode);
    }
    auto del = db::CloudDeleteOf(fy);
    ASSERT_TRUE(store_->DeleteNode(fy.Inode, std::span(&del, 1)));
    auto delOther = db::CloudDeleteOf(other);
    ASSERT_TRUE(store_->DeleteNode(other.Inode, std::span(&delOther, 1)));

    auto sent = [&](const std::string& id) {
      std::lock_guard l(cloud_->mu);
      return std::ranges::count(cloud_->batchDeleted, id);
    };
    (void)engine_->RunUploadPass(base::Context::Background(), true);
    EXPECT_EQ(sent(fy.GDriveID), 0) << "the folder still holds the file in the cloud";
    EXPECT_EQ(sent(holder.GDriveID), 0);
    EXPECT_EQ(sent(other.GDriveID), 1) << "a delete with nothing to wait for goes";
    auto left = *store_->ListPendingCloudOps(10);
    ASSERT_EQ(left.size(), c.nested ? 3u : 2u);
    EXPECT_EQ(left[0].OpType, db::OpMove);
    EXPECT_EQ(left.back().GDriveID, fy.GDriveID);
    EXPECT_EQ(left.back().Attempts, 0) << "waiting, not failing";

    // Once the move goes through, the folder follows in the same pass.
    cloud_->moveAnswers.clear();
    now_ += 60;
    ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
    EXPECT_EQ(Pending(*store_), 0);
    EXPECT_EQ(sent(fy.GDriveID), 1);
    EXPECT_EQ(sent(holder.GDriveID), 1);
  }
}

TEST_F(CloudOps, ALongQueueOfDeletesDrainsInOnePassInBatches) {
  constexpr int kFiles = 400;
  std::vector<db::Node> files;
  std::vector<std::string> ids;
  for (int i = 0; i < kFiles; ++i) files.push_back(WriteFile("/f" + std::to_string(i), "x" + std::to_string(i)));
  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  for (const auto& f : files) {
    ids.push_back(Get(f.Inode).GDriveID);
    ASSERT_FALSE(ids.back().empty()) << f.Path;
    ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, f.Inode, ids.back(), f.Path)));
  }
  // A move queued among them still runs, in its turn.
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpMove, files[0].Inode, ids[0], "/moved.txt", "folder-9", "m")));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 0, ids[i], "/again")));

  ASSERT_TRUE(engine_->RunUploadPass(base::Context::Background(), true).ok());
  EXPECT_EQ(Pending(*store_), 0);
  for (const auto& id : ids) EXPECT_TRUE(cloud_->InTrash(id)) << id;
  EXPECT_EQ(cloud_->moves.size(), 1u);
  std::lock_guard l(cloud_->mu);
  size_t sent = 0;
  for (size_t n : cloud_->deleteBatches) {
    EXPECT_LE(n, static_cast<size_t>(cloud_->DeleteBatchLimit()));
    sent += n;
  }
  EXPECT_EQ(sent, static_cast<size_t>(kFiles) + 3) << "each queued delete sent once";
  EXPECT_LT(cloud_->deleteBatches.size(), static_cast<size_t>(kFiles) / 4) << "not batched";
}

TEST_F(CloudOps, FailingOperationBacksOffUpToTheCapAndNeverGivesUp) {
  auto good = SyncedFile("/good.txt", "ok");
  // Failing operations, then one that works behind them.
  for (int i = 0; i < 30; ++i) {
    std::string id = "bad-" + std::to_string(i);
    cloud_->failDelete.insert(id);
    ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 100 + i, id, "/bad" + std::to_string(i))));
  }
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, good.Inode, good.GDriveID, "/good.txt")));

  int before = cloud_->deletes.load();
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_EQ(cloud_->deletes.load() - before, 31) << "every operation is tried, the failures do not stop the rest";
  EXPECT_TRUE(cloud_->InTrash(good.GDriveID));
  EXPECT_EQ(Pending(*store_), 30);
  auto ops = *store_->ListPendingCloudOps(1);
  EXPECT_EQ(ops[0].Attempts, 1);
  EXPECT_EQ(ops[0].LastError, "delete refused");

  // Waiting out the back-off: no retry before it ends.
  before = cloud_->deletes.load();
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_EQ(cloud_->deletes.load(), before);

  // A long outage: far past the number of tries at which the user hears of
  // it (4 here), each operation is still tried once per capped wait (40 s
  // here), never more often.
  for (int round = 0; round < 40; ++round) {
    now_ += 20;
    (void)engine_->RunUploadPass(base::Context::Background(), true);
    (void)engine_->RunUploadPass(base::Context::Background(), true);
  }
  ops = *store_->ListPendingCloudOps(1000);
  ASSERT_EQ(ops.size(), 30u);
  for (const auto& op : ops) {
    EXPECT_GE(op.Attempts, 15) << "given up on";
    EXPECT_LE(op.Attempts, 25) << "retried without waiting out the cap";
  }
  auto errs = Activity("error");
  ASSERT_EQ(errs.size(), 1u) << "one row for the 30 operations that fail alike, not one per operation";
  EXPECT_NE(errs[0].Message.find("keeps failing for 30 files, still trying: delete refused"), std::string::npos)
      << errs[0].Message;

  // A new operation behind them all still runs.
  auto late = SyncedFile("/late.txt", "late");
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, late.Inode, late.GDriveID, "/late.txt")));
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_TRUE(cloud_->InTrash(late.GDriveID));

  // The cloud takes some of them back: the same row counts the rest.
  for (int i = 0; i < 10; ++i) cloud_->failDelete.erase("bad-" + std::to_string(i));
  now_ += 40;
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_EQ(Pending(*store_), 20);
  errs = Activity("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].Message.find("keeps failing for 20 files"), std::string::npos) << errs[0].Message;

  // The cloud comes back: within one capped wait the whole queue drains,
  // and the row says so.
  cloud_->failDelete.clear();
  now_ += 40;
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_EQ(Pending(*store_), 0);
  errs = Activity("error");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].Message.find("went through for all 30 files"), std::string::npos) << errs[0].Message;
}

// Each operation waits after its own failure, for as long as its kind of
// failure calls for: a busy cloud is asked again soon, a refusal later.
TEST_F(CloudOps, EachOperationBacksOffForItsOwnFailure) {
  cloud_->deleteAnswers.insert_or_assign(
      "busy-id", base::Error("drive api: HTTP 429: Rate Limit Exceeded (rateLimitExceeded)", base::ErrorKind::kUnavailable));
  cloud_->deleteAnswers.insert_or_assign("refused-id", base::Error("drive api: HTTP 400: bad", base::ErrorKind::kOther));
  auto fine = SyncedFile("/fine.txt", "ok");
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 1, "busy-id", "/busy")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 2, "refused-id", "/refused")));
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, fine.Inode, fine.GDriveID, "/fine.txt")));
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_TRUE(cloud_->InTrash(fine.GDriveID));

  auto attempts = [&](const std::string& id) {
    auto ops = store_->ListPendingCloudOps(10);
    for (const auto& op : *ops)
      if (op.GDriveID == id) return op.Attempts;
    return -1;
  };
  struct Step {
    int64_t advance;
    int busy, refused;
  } steps[] = {
      {0, 1, 1},   // both wait
      {2, 2, 1},   // the busy cloud's operation is due after 2 s
      {4, 3, 1},   // and after 4 s more
      {4, 3, 2},   // the refused one after its 10 s
  };
  for (const auto& st : steps) {
    now_ += st.advance;
    (void)engine_->RunUploadPass(base::Context::Background(), true);
    EXPECT_EQ(attempts("busy-id"), st.busy) << "at +" << st.advance;
    EXPECT_EQ(attempts("refused-id"), st.refused) << "at +" << st.advance;
  }
}

TEST_F(CloudOps, AnOperationPastTheFirstThousandWaitingOnesStillRuns) {
  for (int i = 0; i < 1100; ++i) {
    std::string id = "stuck-" + std::to_string(i);
    cloud_->failDelete.insert(id);
    ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, 1000 + i, id, "/stuck" + std::to_string(i))));
  }
  // Every one of them fails once and then waits.
  for (int pass = 0; pass < 1100 / 25 + 1; ++pass) (void)engine_->RunUploadPass(base::Context::Background(), true);
  auto f = SyncedFile("/behind.txt", "x");
  ASSERT_TRUE(store_->EnqueueCloudOp(Op(db::OpDelete, f.Inode, f.GDriveID, "/behind.txt")));
  (void)engine_->RunUploadPass(base::Context::Background(), true);
  EXPECT_TRUE(cloud_->InTrash(f.GDriveID));
}

TEST_F(CloudOps, AnAnswerThatTheFileIsGoneEndsTheOperation) {
  struct Case {
    std::string name;
    std::string_view type;
    base::Error answer;
    bool done;
  } cases[] = {
      {"delete of a file already gone", db::OpDelete,
       base::Error("drive api: HTTP 404: File not found: id-a. (notFound)", base::ErrorKind::kNotFound), true},
      {"move of a file already gone", db::OpMove,
       base::Error("drive api: HTTP 404: File not found: id-b. (notFound)", base::ErrorKind::kNotFound), true},
      {"move into a folder that is gone", db::OpMove,
       base::Error("drive api: HTTP 404: File not found: folder-x. (notFound)", base::ErrorKind::kNotFound), false},
      {"delete refused for now", db::OpDelete,
       base::Error("drive api: HTTP 503: backend error", base::ErrorKind::kUnavailable), false},
  };
  const char* ids[] = {"id-a", "id-b", "id-c", "id-d"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    auto left = store_->ListPendingCloudOps(1000);
    ASSERT_TRUE(left);
    for (const auto& op : *left) ASSERT_TRUE(store_->DeleteCloudOp(op.ID));
    if (c.type == db::OpDelete) {
      cloud_->deleteAnswers.insert_or_assign(ids[i], c.answer);
    } else {
      cloud_->moveAnswers.insert_or_assign(ids[i], c.answer);
    }
    ASSERT_TRUE(store_->EnqueueCloudOp(Op(c.type, 0, ids[i], "/x", "folder-x", "x")));
    (void)engine_->RunUploadPass(base::Context::Background(), true);
    EXPECT_EQ(Pending(*store_), c.done ? 0 : 1);
  }
}

}  // namespace
}  // namespace halvora::tiering::testing
