// The record of calls carried out: written in the commit of the change a
// call made, never for a change that failed or one made outside a call,
// kept across a reopening, and forgotten after its time.
#include "base/answering_call.h"
#include "db/test_fixture.h"

namespace halvora::db {
namespace {

TEST_F(StoreTest, ACallIsRecordedWithTheChangeItMadeAndOnlyThen) {
  Node dir = MakeDir(1, "/d");
  Node file = MakeFile(dir.Inode, "/d/a.txt");
  Node gone = MakeFile(dir.Inode, "/d/gone.txt");
  struct Case {
    const char* call;
    std::function<bool()> change;  // whether it succeeded
    bool done;
  } cases[] = {
      {"create", [&] { return MakeFile(dir.Inode, "/d/new.txt").Inode != 0; }, true},
      {"create over a taken name",
       [&] {
         Node n;
         n.ParentID = dir.Inode;
         n.Name = "a.txt";
         n.Path = "/d/a.txt";
         return store_->CreateNode(n).has_value();
       },
       false},
      {"rename", [&] { return store_->RenameNode("/d/a.txt", "/d/b.txt", dir.Inode, "b.txt").has_value(); }, true},
      {"rename of nothing",
       [&] { return store_->RenameNode("/d/none.txt", "/d/c.txt", dir.Inode, "c.txt").has_value(); }, false},
      {"delete", [&] { return store_->DeleteNode(gone.Inode).has_value(); }, true},
      {"delete of a row already gone", [&] { return store_->DeleteNode(gone.Inode).has_value(); }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.call);
    const std::string key = std::string("call ") + k.call;
    {
      base::AnsweringCall answering(key);
      (void)k.change();
    }
    EXPECT_EQ(*store_->CallDone(key), k.done);
  }
  const int64_t recorded = Count("SELECT COUNT(*) FROM calls_done");
  EXPECT_EQ(recorded, 3);
  // Changes made outside a call leave no record.
  ASSERT_TRUE(store_->RenameNode("/d/b.txt", "/d/a.txt", dir.Inode, "a.txt"));
  (void)MakeFile(dir.Inode, "/d/plain.txt");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calls_done"), recorded);
  EXPECT_FALSE(*store_->CallDone(""));

  Reopen();  // a daemon started again knows them
  EXPECT_TRUE(*store_->CallDone("call rename"));
  EXPECT_FALSE(*store_->CallDone("call rename of nothing"));
}

TEST_F(StoreTest, ACallDoneIsForgottenAfterFifteenMinutes) {
  Node dir = MakeDir(1, "/d");
  {
    base::AnsweringCall answering("old");
    (void)MakeFile(dir.Inode, "/d/old.txt");
  }
  now_ += 15 * 60 - 1;
  EXPECT_TRUE(*store_->CallDone("old"));
  now_ += 2;
  EXPECT_FALSE(*store_->CallDone("old"));
  // The next record takes the expired ones out of the table.
  {
    base::AnsweringCall answering("new");
    (void)MakeFile(dir.Inode, "/d/new.txt");
  }
  EXPECT_TRUE(*store_->CallDone("new"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM calls_done"), 1);
}

}  // namespace
}  // namespace halvora::db
