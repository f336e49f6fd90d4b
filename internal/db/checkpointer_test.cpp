// The log is copied into the database file by the store's own thread, and
// a process killed while that goes on loses none of its commits.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "db/checkpointer.h"
#include "db/test_fixture.h"
#include "db/testing/copy_outside.h"

namespace halvora::db {
namespace {

using namespace std::chrono_literals;

class CheckpointTest : public StoreTest {
 protected:
  // Rows the database file itself holds, ignoring the log: read from a copy
  // of the file alone.
  int64_t RowsInTheFileAlone(const std::string& where) {
    std::string copy = dir_ + "/alone.db";
    std::filesystem::remove(copy + "-wal");
    std::filesystem::remove(copy + "-shm");
    if (!testing::CopyFromOutside(DBPath(), copy)) return -1;
    auto c = sqlite::Conn::Open(copy);
    if (!c) return -1;
    auto s = (*c)->Query("SELECT COUNT(*) FROM nodes WHERE " + where);
    if (!s) return -1;  // no table yet, or a copy taken half-way through a write
    auto r = s->Step();
    return r && *r ? s->Int(0) : -1;
  }
};

TEST_F(CheckpointTest, ALargeCommitReachesTheDatabaseFileWithNoFurtherWrite) {
  // One commit well past the wake size, then nothing: only the store's
  // thread can move it out of the log.
  constexpr int kRows = 3000;
  {
    auto c = StoreTestAccess::pool(*store_).Acquire();
    ASSERT_TRUE(c) << c.error().message();
    auto tx = sqlite::WriteTx::Begin(**c);
    ASSERT_TRUE(tx) << tx.error().message();
    const std::string pad(600, 'x');
    for (int i = 0; i < kRows; ++i) {
      std::string name = "ck-" + std::to_string(i) + "-" + pad;
      auto s = (*c)->Exec(
          "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state)"
          " VALUES (1, ?1, ?2, 0, 0, 420, 1, 1, 'DIRTY')",
          name, "/" + name);
      ASSERT_TRUE(s) << s.error().message();
    }
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE name LIKE 'ck-%'"), kRows);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int64_t copied = 0;
  while ((copied = RowsInTheFileAlone("name LIKE 'ck-%'")) != kRows && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(copied, kRows) << "the log was not copied into the database file";
}

// A write that finds another of the store's writes under way goes on as
// soon as that one commits, rather than at the next step of a sleeping
// schedule; a lock held by another program is still waited for.
TEST_F(CheckpointTest, AWriterKeptOutGoesOnWhenTheOtherCommits) {
  auto insert = [&](sqlite::Conn& c, const std::string& name) {
    return c.Exec(
        "INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state)"
        " VALUES (1, ?1, ?2, 0, 0, 420, 1, 1, 'DIRTY')",
        name, "/" + name);
  };
  auto& pool = StoreTestAccess::pool(*store_);
  auto holder = pool.Acquire();
  ASSERT_TRUE(holder) << holder.error().message();
  // A write kept out by SQLite's own lock sleeps through its busy handler's
  // schedule; one kept out by the store waits for the other write to end
  // and never meets the lock. So the kept-out writer's busy handler counts
  // its calls, and none is the proof (how late it goes on is a figure, not
  // a check: a busy machine decides it).
  struct Busy {
    static int Count(void* n, int) {
      ++*static_cast<std::atomic<int>*>(n);
      std::this_thread::sleep_for(1ms);
      return 1;
    }
  };
  auto late = std::chrono::steady_clock::duration::max();
  for (int round = 0; round < 4; ++round) {
    auto tx = sqlite::WriteTx::Begin(**holder);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(insert(**holder, "held-" + std::to_string(round)));
    std::atomic<bool> done{false};
    std::atomic<int> busy_calls{0};
    std::chrono::steady_clock::time_point finished;
    std::jthread writer([&] {
      auto c = pool.Acquire();
      ASSERT_TRUE(c) << c.error().message();
      sqlite3_busy_handler((*c)->raw(), &Busy::Count, &busy_calls);
      auto s = insert(**c, "waiting-" + std::to_string(round));
      EXPECT_TRUE(s) << (s ? "" : s.error().message());
      finished = std::chrono::steady_clock::now();
      sqlite3_busy_timeout((*c)->raw(), 5000);  // the store's own setting
      done = true;
    });
    std::this_thread::sleep_for(250ms);
    EXPECT_FALSE(done.load()) << "the second write did not wait for the first";
    const auto committed = std::chrono::steady_clock::now();
    ASSERT_TRUE(tx->Commit());
    writer.join();
    EXPECT_EQ(busy_calls.load(), 0) << "round " << round << ": the kept-out write waited on SQLite's lock";
    late = std::min(late, finished - committed);
  }
  RecordProperty("fastest_go_on_us",
                 std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(late).count()));

  // Another program's transaction ends without telling us: still waited for.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(DBPath().c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; INSERT INTO kv_store (key, value) VALUES ('other', 'x');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(other);
  std::jthread release([&] {
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  });
  EXPECT_TRUE(insert(**holder, "after-another-program"));
  release.join();
  sqlite3_close(other);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE name LIKE 'waiting-%'"), 4);
}

TEST_F(CheckpointTest, AKilledWriterLosesNoCommitWhileTheLogIsCopied) {
  // Enough creates for many copies of the log (a few pages per create).
  constexpr size_t kAcked = 4000;
  store_.reset();  // no connection may cross the fork
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[0]);
    auto s = Open(DBPath(), dir_ + "/blobs");
    if (!s) ::_exit(2);
    for (int64_t i = 0;; ++i) {
      Node n;
      n.ParentID = 1;
      n.Name = "k" + std::to_string(i);
      n.Path = "/" + n.Name;
      n.Mode = 0644;
      auto made = (*s)->CreateNode(n);
      if (!made) ::_exit(3);
      // Told only once the commit returned, as a client is.
      if (::write(fds[1], &made->Inode, sizeof made->Inode) != sizeof made->Inode) ::_exit(4);
    }
  }
  ::close(fds[1]);
  std::set<int64_t> acked;
  auto readOne = [&](int timeoutMs) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    int64_t inode = 0;
    if (::read(fds[0], &inode, sizeof inode) != sizeof inode) return false;
    acked.insert(inode);
    return true;
  };
  // Each ack is waited for as long as the whole limit allows: on a busy
  // machine one commit behind a copy of the log has taken over a second.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (acked.size() < kAcked) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0 || !readOne(static_cast<int>(left))) break;
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  while (readOne(0)) {
  }
  ::close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended on its own: " << status;
  ASSERT_GE(acked.size(), kAcked);

  Reopen();
  {
    auto c = Raw();
    auto s = c->Query("PRAGMA integrity_check");
    ASSERT_TRUE(s);
    auto r = s->Step();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(s->Text(0), "ok");
  }
  size_t missing = 0;
  for (int64_t inode : acked) {
    if (!store_->GetNodeByInode(inode)) ++missing;
  }
  EXPECT_EQ(missing, 0u) << "of " << acked.size() << " acknowledged creates";
}

TEST_F(CheckpointTest, TheLogStaysBoundedUnderSteadyWritesAndReads) {
  // Commits back to back, as a run of creates through the drive makes
  // them, with readers always at work beside them: each holds its snapshot
  // a little while and they overlap, so at no moment is the log free of
  // readers of an older snapshot, copying alone never catches up with its
  // end, and it starts over only when made to.
  constexpr int64_t kCreates = 30000;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        auto pin = store_->PinReads();
        (void)store_->GetNodeByPath("/w-1");
        (void)store_->GetNodeByInode(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  const std::string wal = DBPath() + "-wal";
  int64_t largest = 0;
  for (int64_t i = 0; i < kCreates; ++i) {
    MakeFile(1, "/w-" + std::to_string(i));
    if (i % 500 == 0) {
      std::error_code ec;
      largest = std::max<int64_t>(largest, static_cast<int64_t>(std::filesystem::file_size(wal, ec)));
    }
  }
  done = true;
  for (auto& t : readers) t.join();
  std::error_code ec;
  largest = std::max<int64_t>(largest, static_cast<int64_t>(std::filesystem::file_size(wal, ec)));
  // The log restarts once it holds Checkpointer::kRestartPages frames (a
  // page and its 24-byte header each); a restart that meets a reader for
  // too long is tried again a little later (it was, three or four times,
  // on a loaded machine), which the store keeps under 100 MB at its
  // largest pages, 4 KiB: the same number of frames at this page size.
  // Without restarts this run's log passes 300 MB.
  const int64_t page = Count("PRAGMA page_size");
  const int64_t bound = int64_t{100'000'000} / (4096 + 24) * (page + 24);
  EXPECT_LT(largest, bound) << "the log reached " << largest << " bytes";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE name LIKE 'w-%'"), kCreates);
}

}  // namespace
}  // namespace halvora::db
