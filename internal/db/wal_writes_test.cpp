// Commits gathered into one write are in the log file the moment they
// return: a copy of the database and its log taken right then, opened by
// plain SQLite (which rebuilds its index from the log and checks every
// frame's checksum), holds every committed row and nothing else.
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "base/files.h"
#include "db/sqlite.h"
#include "db/testing/copy_outside.h"
#include "db/wal_writes.h"
#include "gtest/gtest.h"

namespace halvora::db::sqlite {
namespace {

namespace fs = std::filesystem;

class GatheredLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-wal-");
    ASSERT_TRUE(d) << d.error().message();
    dir_ = *d;
    auto c = Conn::Open(dir_ + "/live.db");
    ASSERT_TRUE(c) << c.error().message();
    conn_ = std::move(*c);
    ASSERT_TRUE(conn_->ExecScript(
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;"
        "CREATE TABLE t (id INTEGER PRIMARY KEY, v BLOB NOT NULL);"));
  }
  void TearDown() override {
    conn_.reset();
    (void)base::RemoveAll(dir_);
  }

  // What a crash right now would leave: the two files, opened afresh
  // without the shared index, by SQLite's own file layer.
  struct Seen {
    int64_t rows = -1, bytes = -1;
    std::string check;
  };
  Seen CopyAndOpen() {
    std::string copy = dir_ + "/copy.db";
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(copy + ext);
    Seen seen;
    if (!testing::CopyFromOutside(dir_ + "/live.db", copy) ||
        !testing::CopyFromOutside(dir_ + "/live.db-wal", copy + "-wal")) {
      return seen;
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT COUNT(*), COALESCE(SUM(LENGTH(v)), 0) FROM t", -1, &s, nullptr) ==
              SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        seen.rows = sqlite3_column_int64(s, 0);
        seen.bytes = sqlite3_column_int64(s, 1);
      }
      sqlite3_finalize(s);
      if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        seen.check = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      }
      sqlite3_finalize(s);
    }
    sqlite3_close_v2(db);
    return seen;
  }

  std::string dir_;
  std::unique_ptr<Conn> conn_;
};

TEST_F(GatheredLogTest, EveryCommitIsInTheFilesWhenItReturns) {
  ASSERT_NE(GatheringWalVfs(), nullptr);
  struct Case {
    const char* name;
    int rows;          // rows inserted in one transaction
    int size;          // bytes each
    int cache_pages;   // the connection's page cache while it runs
    bool rewrite;      // update every row again before the commit
  } cases[] = {
      {"one small row", 1, 10, 2000, false},
      {"a few pages", 20, 900, 2000, false},
      {"far more than one write holds", 400, 3000, 2000, false},
      // A cache too small for the transaction: pages go to the log before
      // the commit and are then written again in place, and the commit
      // rewrites the checksums of the frames after them.
      {"spilled and written again", 300, 3000, 10, true},
  };
  int64_t rows = 0, bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn_->ExecScript("PRAGMA cache_size = " + std::to_string(c.cache_pages)));
    auto tx = WriteTx::Begin(*conn_);
    ASSERT_TRUE(tx);
    int64_t first = rows;
    for (int i = 0; i < c.rows; ++i) {
      ASSERT_TRUE(conn_->Exec("INSERT INTO t (id, v) VALUES (?1, zeroblob(?2))", first + i, c.size));
    }
    if (c.rewrite) {
      ASSERT_TRUE(conn_->Exec("UPDATE t SET v = zeroblob(?1) WHERE id >= ?2", c.size + 7, first));
      bytes += int64_t{c.rows} * 7;
    }
    ASSERT_TRUE(tx->Commit());
    rows += c.rows;
    bytes += int64_t{c.rows} * c.size;

    Seen seen = CopyAndOpen();
    EXPECT_EQ(seen.rows, rows);
    EXPECT_EQ(seen.bytes, bytes);
    EXPECT_EQ(seen.check, "ok");
  }
  // A transaction that never commits leaves nothing behind.
  {
    auto tx = WriteTx::Begin(*conn_);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn_->ExecScript("PRAGMA cache_size = 10"));
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(conn_->Exec("INSERT INTO t (v) VALUES (zeroblob(3000))"));
  }
  Seen seen = CopyAndOpen();
  EXPECT_EQ(seen.rows, rows);
  EXPECT_EQ(seen.check, "ok");
}

}  // namespace
}  // namespace halvora::db::sqlite
