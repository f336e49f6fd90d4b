// The file the store made, as the sqlite3 command-line tool sees it: the
// tables with their columns, the indexes, the write-ahead log mode
// (kept in the file) and an integrity check.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <vector>

#include "cmdrun/runner.h"
#include "db/test_fixture.h"

namespace halvora::db {
namespace {

class SqliteCliTest : public StoreTest {
 protected:
  std::string Cli(const std::string& sql) {
    auto out = cmdrun::SystemRunner().Run(
        cmdrun::Command{.argv = {"sqlite3", "-batch", "-bail", DBPath(), sql}, .timeout = std::chrono::seconds(30)});
    EXPECT_TRUE(out) << out.error().message();
    if (!out) return {};
    EXPECT_TRUE(out->ok()) << out->err;
    return out->out;
  }
};

TEST_F(SqliteCliTest, SchemaAndPragmasOnTheFile) {
  if (!cmdrun::LookPath("sqlite3")) GTEST_SKIP() << "sqlite3 command-line tool not installed";
  MakeFile(1, "/a");
  EXPECT_EQ(Cli("PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(Cli("PRAGMA page_size;"), "1024\n");
  EXPECT_EQ(Cli("PRAGMA integrity_check;"), "ok\n");
  EXPECT_EQ(Cli("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY rowid;"),
            "nodes\ncloud_ops\nactivity_log\nkv_store\ndisk_snapshots\ndev_cleanups\ndeleted_files\ncalls_done\ncloud_copies\nnode_counts\n");
  EXPECT_EQ(Cli("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE 'sqlite_%' ORDER BY name;"),
            "idx_cloud_ops_gdrive\nidx_deleted_gdrive\nidx_dev_cleanups_project\nidx_nodes_eviction\nidx_nodes_gdrive\nidx_nodes_listing\n"
            "idx_nodes_parent\n");
  EXPECT_EQ(Cli("SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || coalesce(dflt_value, '-') "
                "|| ':' || pk, ' ') FROM pragma_table_info('nodes');"),
            "inode:INTEGER:0:-:1 parent_id:INTEGER:1:-:0 name:TEXT:1:-:0 path:TEXT:1:-:0 is_dir:BOOLEAN:1:0:0 "
            "size:INTEGER:1:0:0 mode:INTEGER:1:-:0 mtime:INTEGER:1:-:0 atime:INTEGER:1:-:0 state:TEXT:1:-:0 "
            "gdrive_id:TEXT:0:'':0 md5_hash:TEXT:0:'':0 local_blob:TEXT:0:'':0 pinned:BOOLEAN:1:0:0 "
            "origin_path:TEXT:0:'':0 ctime:INTEGER:1:0:0 removed_from:TEXT:1:'':0\n");
  EXPECT_EQ(Cli("SELECT group_concat(name || '=' || coalesce(dflt_value, '-'), ' ') FROM pragma_table_info('deleted_files');"),
            "id=- path=- name=- size=0 mode=420 mtime=0 gdrive_id='' md5_hash='' blob='' deleted_at=-\n");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('cloud_ops');"),
            "id op_type inode gdrive_id src_path dst_path parent_gdrive_id new_name attempts last_error created_at\n");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('dev_cleanups');"),
            "id path kind name project project_path rel_path bytes cleaned_at restored_at last_error\n");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('disk_snapshots');"),
            "day free_bytes total_bytes freed_total updated_at\n");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('activity_log');"),
            "id event_type path message bytes created_at\n");
  EXPECT_EQ(Cli("SELECT group_concat(name, ' ') FROM pragma_table_info('kv_store');"), "key value\n");
  // The (parent_id, name) pair is unique, and inodes come from AUTOINCREMENT.
  EXPECT_EQ(Cli("SELECT group_concat(ii.name, ',') FROM pragma_index_list('nodes') AS il,"
                " pragma_index_info(il.name) AS ii WHERE il.\"unique\" = 1 AND il.origin = 'u'"
                " GROUP BY il.name ORDER BY il.name;"),
            "path\nparent_id,name\n");
  EXPECT_EQ(Cli("SELECT count(*) FROM sqlite_sequence WHERE name = 'nodes';"), "1\n");
  EXPECT_EQ(Cli("SELECT inode, parent_id, path, is_dir, mode, state, pinned FROM nodes WHERE inode = 1;"),
            "1|0|/|1|493|SYNCED|1\n");
  // The kept counts live in the file: a change made by another program
  // moves them too.
  EXPECT_EQ(Cli("SELECT files, dirs, dirty_files FROM node_counts;"), "1|0|1\n");
  EXPECT_EQ(Cli("DELETE FROM nodes WHERE path = '/a'; SELECT files, dirs, dirty_files FROM node_counts;"), "0|0|0\n");
}

TEST_F(SqliteCliTest, AStoreMadeAtAnotherPageSizeKeepsItAndWorks) {
  // Stores made before new ones took 1 KiB pages are 4 KiB ones; a page
  // size never changes once a database has its header.
  if (!cmdrun::LookPath("sqlite3")) GTEST_SKIP() << "sqlite3 command-line tool not installed";
  for (int size : {4096, 8192}) {
    SCOPED_TRACE(size);
    store_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(base::RemoveAll(DBPath() + suffix));
    {
      auto c = Raw();
      ASSERT_TRUE(c->ExecScript("PRAGMA page_size = " + std::to_string(size) + "; PRAGMA journal_mode = WAL;"));
    }
    Reopen();
    // Enough rows, with paths long enough (over 1,000 bytes) for the path
    // index to spill into overflow pages at either size, for every tree to
    // split; then a folder's rename carries its subtree along and half the
    // files go.
    std::string deep;
    for (char c : {'a', 'b', 'c', 'e'}) deep += "/" + std::string(250, c);
    std::vector<int64_t> files;
    for (int d = 0; d < 4; ++d) {
      std::string folder = "/folder " + std::to_string(d);
      int64_t parent = MakeDir(1, folder).Inode;
      for (char c : {'a', 'b', 'c', 'e'}) {
        folder += "/" + std::string(250, c);
        parent = MakeDir(parent, folder).Inode;
      }
      for (int i = 0; i < 400; ++i) files.push_back(MakeFile(parent, folder + "/file " + std::to_string(i), i).Inode);
    }
    ASSERT_TRUE(store_->RenameNode("/folder 0", "/moved", 1, "moved"));
    for (size_t i = 0; i < files.size(); i += 2) ASSERT_TRUE(store_->DeleteNode(files[i]));
    Reopen();
    EXPECT_EQ(Cli("PRAGMA page_size;"), std::to_string(size) + "\n");
    EXPECT_EQ(Cli("PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(Cli("SELECT count(*) FROM nodes WHERE path LIKE '/moved/%';"), "204\n");
    EXPECT_EQ(Cli("SELECT files, dirs FROM node_counts;"), "800|20\n");
    auto moved = store_->GetNodeByPath("/moved" + deep + "/file 399");
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(moved->Size, 399);
    MakeFile(1, "/after");
    EXPECT_EQ(Cli("SELECT count(*) FROM nodes;"), "822\n");
  }
}

// Links in /proc/self/fd that name a deleted file.
std::vector<std::string> DeletedOpenFiles() {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.ends_with(" (deleted)")) out.push_back(target);
  }
  return out;
}

TEST_F(SqliteCliTest, AnotherClientLeavesTheLiveLogInPlace) {
  // The pool opening more connections, and the copier its own, while the
  // first ones hold their locks; then another program opens and closes the
  // database. Had any opening dropped this process's locks, that program
  // would take itself for the last client and delete the live log.
  if (!cmdrun::LookPath("sqlite3")) GTEST_SKIP() << "sqlite3 command-line tool not installed";
  MakeFile(1, "/before");
  {
    auto& pool = StoreTestAccess::pool(*store_);
    std::vector<sqlite::Pool::Lease> held;
    for (int i = 0; i < 4; ++i) {
      auto c = pool.Acquire();
      ASSERT_TRUE(c) << c.error().message();
      held.push_back(std::move(*c));
    }
  }
  // Past the copier's wake size, so that it opens its connection too.
  {
    auto c = StoreTestAccess::pool(*store_).Acquire();
    ASSERT_TRUE(c) << c.error().message();
    auto tx = sqlite::WriteTx::Begin(**c);
    ASSERT_TRUE(tx) << tx.error().message();
    for (int i = 0; i < 8000; ++i) {
      std::string name = "pad-" + std::to_string(i) + "-" + std::string(200, 'x');
      ASSERT_TRUE((*c)->Exec("INSERT INTO nodes (parent_id, name, path, is_dir, size, mode, mtime, atime, state)"
                             " VALUES (1, ?1, ?2, 0, 0, 420, 1, 1, 'DIRTY')",
                             name, "/" + name));
    }
    ASSERT_TRUE(tx->Commit());
  }
  EXPECT_EQ(Cli("SELECT count(*) FROM nodes WHERE path = '/before';"), "1\n");
  struct stat st {};
  EXPECT_EQ(::stat((DBPath() + "-wal").c_str(), &st), 0) << "the live log was deleted";
  EXPECT_EQ(DeletedOpenFiles(), std::vector<std::string>{});
  MakeFile(1, "/after");
  EXPECT_EQ(Cli("SELECT count(*) FROM nodes WHERE path IN ('/before', '/after');"), "2\n");
}

}  // namespace
}  // namespace halvora::db
