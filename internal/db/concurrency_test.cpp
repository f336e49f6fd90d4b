// Eight threads over the pool of four connections, mixing lookups and lists
// with single-statement writes, counter upserts, activity inserts and
// rename transactions. Every operation must succeed: a "database is locked"
// would mean a write path that does not wait (a deferred transaction
// upgrading to a writer, or a missing busy time-out). Half the threads pin
// a connection for each round, as the NFS server does for a quick call, so
// their reads share a read transaction that other threads' commits make
// old: a write that ran inside it would fail the same way, and a read after
// the thread's own write that did not see it would be a lost update.
#include <chrono>
#include <mutex>
#include <thread>

#include "db/test_fixture.h"

namespace halvora::db {
namespace {

TEST_F(StoreTest, EightThreadsMixReadsAndWritesWithoutLockErrors) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 150;
  std::mutex mu;
  std::vector<std::string> errors;
  auto check = [&](const char* what, const auto& r) {
    if (!r) {
      std::lock_guard lock(mu);
      errors.push_back(std::string(what) + ": " + r.error().message());
    }
  };

  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::string home = "/t" + std::to_string(t);
        Node dir{.ParentID = 1, .Name = home.substr(1), .Path = home, .IsDir = true, .Mode = 0755};
        auto d = store_->CreateNode(dir);
        check("create dir", d);
        if (!d) return;
        std::string cur = home;
        for (int i = 0; i < kRounds; ++i) {
          auto pin = t % 2 == 1 ? store_->PinReads() : nullptr;
          if (t % 2 == 1 && pin == nullptr) check("pin", base::Result<int>(base::Fail("no pin")));
          std::string name = "f" + std::to_string(i);
          Node f{.ParentID = d->Inode, .Name = name, .Path = cur + "/" + name, .Mode = 0644};
          auto made = store_->CreateNode(f);
          check("create", made);
          check("by path", store_->GetNodeByPath(cur + "/" + name));
          if (made) {
            check("by inode", store_->GetNodeByInode(made->Inode));
            check("write", store_->UpdateAfterWrite(made->Inode, i, i + 1));
            auto after = store_->GetNodeByInode(made->Inode);
            if (after && after->Size != i) check("own write seen", base::Result<int>(base::Fail("size not updated")));
            if (i % 3 == 0) check("synced", store_->MarkSynced(made->Inode, "g", "m", i));
          }
          check("children", store_->ListChildren(d->Inode));
          check("counter", store_->AddCounter("shared", 1));
          check("activity", store_->LogActivity("upload", cur, "x", i));
          if (i % 10 == 0) check("kv", store_->SetKV("k" + std::to_string(t), std::to_string(i)));
          if (i % 15 == 0) check("stats", store_->Stats());
          if (i % 25 == 0) {
            // Move the whole folder back and forth: a multi-statement write
            // transaction racing everyone else's writes.
            std::string next = cur == home ? home + "-moved" : home;
            auto r = store_->RenameNode(cur, next, 1, next.substr(1));
            check("rename", r);
            if (r) cur = next;
          }
          check("stale", store_->ListStaleCandidates(1));
        }
      });
    }
  }

  for (const auto& e : errors) ADD_FAILURE() << e;
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(store_->GetCounter("shared"), kThreads * kRounds) << "no lost update";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM activity_log"), 500);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE is_dir = 0"), kThreads * kRounds);
  // Every file's path agrees with its folder's path after all the renames.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes AS f JOIN nodes AS d ON f.parent_id = d.inode"
                  " WHERE f.is_dir = 0 AND f.path != d.path || '/' || f.name"),
            0);
  EXPECT_LE(StoreTestAccess::pool(*store_).open_count(), 4u);
  // No read transaction outlived its pin: a checkpoint gets the whole log.
  // The store's own copying thread may be busy with the log for a moment;
  // a leaked reader blocks it for good.
  bool whole = false;
  auto raw = Raw();
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       !whole && std::chrono::steady_clock::now() < until;) {
    auto s = raw->Query("PRAGMA wal_checkpoint(TRUNCATE)");
    if (s) {
      auto r = s->Step();
      whole = r && *r && s->Int(0) == 0;
    }
    if (!whole) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(whole) << "a checkpoint was blocked by a reader";
}

// SQLite's allocation counts sit behind one lock for the whole process,
// which every connection's every allocation takes: with the NFS server's
// readers writing at once, their threads queued on it. The store turns the
// counts off before SQLite starts, so after real work they read zero.
TEST_F(StoreTest, ConnectionsTakeNoProcessWideAllocationLock) {
  Node f{.ParentID = 1, .Name = "f", .Path = "/f", .Mode = 0644};
  ASSERT_TRUE(store_->CreateNode(f));
  ASSERT_TRUE(store_->GetNodeByPath("/f"));
  EXPECT_EQ(sqlite3_memory_used(), 0) << "SQLite still counts allocations under its global lock";
}

}  // namespace
}  // namespace halvora::db
