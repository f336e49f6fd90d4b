// Opening the store: schema, upgrade, root node, connection settings, file
// names that a URI would misread, and the canonical path form.
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "db/schema.h"
#include "db/test_fixture.h"

namespace halvora::db {
namespace {

// Collects the names of every schema object of one type, skipping SQLite's own internal entries
// such as sqlite_sequence, which AUTOINCREMENT creates. A failed step ends the loop the same way
// as the last row does, so an error shows up as a smaller set and the comparison fails.
std::set<std::string> Names(sqlite::Conn& c, const char* type) {
  std::set<std::string> out;
  auto s = c.Query("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'", type);
  EXPECT_TRUE(s);
  while (true) {
    auto r = s->Step();
    if (!r || !*r) break;
    out.insert(s->Text(0));
  }
  return out;
}

// Both lists are exact sets, so any new table or index in the schema must be added here as well.
// The root's mtime and atime must equal the fixture clock at the moment the store was first
// opened.
TEST_F(StoreTest, FreshDatabaseHasItsTablesIndexesAndTheRoot) {
  auto c = Raw();
  EXPECT_EQ(Names(*c, "table"), (std::set<std::string>{"nodes", "cloud_ops", "activity_log", "kv_store",
                                                      "disk_snapshots", "dev_cleanups", "deleted_files",
                                                      "cloud_copies", "node_counts", "calls_done"}));
  EXPECT_EQ(Names(*c, "index"), (std::set<std::string>{"idx_nodes_parent", "idx_nodes_eviction", "idx_nodes_gdrive",
                                                      "idx_nodes_listing", "idx_dev_cleanups_project",
                                                      "idx_deleted_gdrive", "idx_cloud_ops_gdrive"}));
  auto root = store_->GetNodeByInode(1);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->ParentID, 0);
  EXPECT_EQ(root->Name, "");
  EXPECT_EQ(root->Path, "/");
  EXPECT_TRUE(root->IsDir);
  EXPECT_EQ(root->Mode, 0755u);
  EXPECT_EQ(root->Mtime, now_.load());
  EXPECT_EQ(root->Atime, now_.load());
  EXPECT_EQ(root->State, "SYNCED");
  EXPECT_TRUE(root->Pinned);
  EXPECT_EQ(root->LocalBlob, "");
  EXPECT_EQ(*store_->GetNodeByPath("/"), *root);
}

// The clock moves forward by 1000 before the two reopens. If opening rewrote the root, its times
// would change and the equality check would fail. The count of 2 is the root plus /a.txt.
TEST_F(StoreTest, ReopeningChangesNothing) {
  MakeFile(1, "/a.txt");
  auto root = *store_->GetNodeByInode(1);
  now_ += 1000;
  Reopen();
  Reopen();
  EXPECT_EQ(*store_->GetNodeByInode(1), root) << "an existing root is never changed";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 2);
}

// Builds an older layout by hand. Its nodes table has no origin_path or ctime column and the other
// tables do not exist yet. Opening must add those columns and tables, and must keep rows 1 and 7
// as they were written.
TEST_F(StoreTest, OldDatabaseGetsOriginPath) {
  store_.reset();
  ASSERT_TRUE(base::RemoveAll(DBPath()));
  {
    auto c = Raw();
    ASSERT_TRUE(c->ExecScript(
        "CREATE TABLE nodes (inode INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL,"
        " name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, is_dir BOOLEAN NOT NULL DEFAULT 0,"
        " size INTEGER NOT NULL DEFAULT 0, mode INTEGER NOT NULL, mtime INTEGER NOT NULL,"
        " atime INTEGER NOT NULL, state TEXT NOT NULL, gdrive_id TEXT DEFAULT '', md5_hash TEXT DEFAULT '',"
        " local_blob TEXT DEFAULT '', pinned BOOLEAN NOT NULL DEFAULT 0, UNIQUE(parent_id, name));"
        "INSERT INTO nodes VALUES (1, 0, '', '/', 1, 0, 493, 5, 5, 'SYNCED', NULL, NULL, NULL, 1);"
        "INSERT INTO nodes VALUES (7, 1, 'old', '/old', 0, 3, 420, 5, 5, 'SYNCED', 'g7', NULL, '/b/7', 0);"));
  }
  Reopen();
  auto old = store_->GetNodeByPath("/old");
  ASSERT_TRUE(old) << old.error().message();
  EXPECT_EQ(old->OriginPath, "");
  EXPECT_EQ(old->MD5Hash, "") << "NULL reads as empty";
  // After the upgrade, the added origin_path column can be written like any other. The root keeps
  // the mtime of 5 from the hand-written row instead of taking the clock.
  ASSERT_TRUE(store_->UpdateOffloadedMeta(7, 3, 5, "/Users/u/Documents/old"));
  EXPECT_EQ(store_->GetNodeByInode(7)->OriginPath, "/Users/u/Documents/old");
  EXPECT_EQ(store_->GetNodeByInode(1)->Mtime, 5);
  // The upgrade records the old node's drive id g7 in cloud_copies with an empty md5.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloud_copies WHERE gdrive_id = 'g7' AND md5 = ''"), 1)
      << "the cloud files of an old database are known as the drive's own";
  Reopen();  // the ALTER fails now and is ignored
  // The count of 10 matches the ten tables a fresh database has, so a second upgrade pass neither
  // adds nor drops a table.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'"), 10);
  // Only node 7 counts, because the root is a directory.
  EXPECT_EQ(store_->Stats()->SyncedFiles, 1) << "the old rows are counted";
}

// The test holds four leases at once, so it relies on the pool opening at most four connections.
// Each connection must have WAL journaling, NORMAL sync and foreign keys turned on, not just the
// first one opened.
TEST_F(StoreTest, EveryPooledConnectionHasTheSettings) {
  auto& pool = StoreTestAccess::pool(*store_);
  std::vector<sqlite::Pool::Lease> held;
  for (int i = 0; i < 4; ++i) {
    auto l = pool.Acquire();
    ASSERT_TRUE(l) << l.error().message();
    held.push_back(std::move(*l));
  }
  EXPECT_EQ(pool.open_count(), 4u);
  for (auto& l : held) {
    auto q = [&](const char* sql) {
      auto s = l->Query(sql);
      EXPECT_TRUE(s);
      EXPECT_TRUE(s->Step().value_or(false));
      return s->Text(0);
    };
    EXPECT_EQ(q("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(q("PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(q("PRAGMA foreign_keys"), "1");
  }
  // A fifth caller waits for a returned connection instead of opening one.
  std::atomic<bool> got{false};
  // The 50 ms sleep is only a timing check that the thread is still blocked. Returning one lease
  // with pop_back is what lets GetNodeByInode go ahead, and open_count staying at 4 shows no fifth
  // connection was made.
  std::jthread t([&] {
    auto n = store_->GetNodeByInode(1);
    got = n.has_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  held.pop_back();
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool.open_count(), 4u);
}

// Only the permission bits are compared: the owner can read and write, and group and others get
// nothing.
TEST_F(StoreTest, DatabaseFileIsPrivate) {
  struct stat st;
  ASSERT_EQ(::stat(DBPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OpenTest, PlainPathWithUriCharacters) {
  auto base_dir = base::MakeTempDir("hv-db-");
  ASSERT_TRUE(base_dir);
  // A cache folder whose name a URI parser would cut at "?" or "#" or decode at "%".
  std::string cache = *base_dir + "/ca?che#x%20y%zz";
  ASSERT_TRUE(base::MakeDirs(cache + "/blobs", 0700));
  std::string db = cache + "/metadata.db";
  {
    auto s = Open(db, cache + "/blobs");
    ASSERT_TRUE(s) << s.error().message();
    ASSERT_TRUE((*s)->SetKV("k", "v"));
    // Blob paths are the blob folder plus the inode number. The deleted folder is a sibling of the
    // blob folder, under the same parent, with the "?", "#" and "%" characters kept as written.
    EXPECT_EQ((*s)->BlobPathForInode(42), cache + "/blobs/42");
    EXPECT_EQ((*s)->DeletedBlobDir(), cache + "/deleted");
  }
  struct stat st;
  EXPECT_EQ(::stat(db.c_str(), &st), 0) << "the database is at the plain path";
  // Nothing was made under a name cut at "?" or "#", or "%"-decoded.
  std::set<std::string> made;
  for (const auto& e : std::filesystem::directory_iterator(*base_dir)) made.insert(e.path().filename());
  // The temporary folder must hold exactly the one cache folder, with its name unchanged.
  EXPECT_EQ(made, (std::set<std::string>{"ca?che#x%20y%zz"}));
  {
    auto s = Open(db, cache + "/blobs");
    ASSERT_TRUE(s);
    EXPECT_EQ(*(*s)->GetKV("k"), "v");
  }
  (void)base::RemoveAll(*base_dir);
}

// The test changes into the temporary folder so that the relative name "file:meta?mode=ro" is
// created there as an ordinary file. It must not be read as a URI with a read-only parameter.
TEST(OpenTest, RelativeNameStartingWithFileColon) {
  auto base_dir = base::MakeTempDir("hv-db-");
  ASSERT_TRUE(base_dir);
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(base_dir->c_str()), 0);
  {
    auto s = Open("file:meta?mode=ro", "blobs");
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE((*s)->SetKV("k", "v")) << "not opened read-only through a URI parameter";
  }
  struct stat st;
  EXPECT_EQ(::stat("file:meta?mode=ro", &st), 0);
  // With the relative blob folder "blobs", which has no parent part, the deleted folder becomes
  // the bare relative name "deleted".
  EXPECT_EQ((Open("file:meta?mode=ro", "blobs").value()->DeletedBlobDir()), "deleted");
  ASSERT_EQ(chdir(old), 0);
  (void)base::RemoveAll(*base_dir);
}

TEST(OpenTest, FailuresCarryTheirPrefix) {
  auto s = Open("/nonexistent-folder-hv/metadata.db", "/nonexistent-folder-hv/blobs");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("open sqlite: ") || s.error().message().starts_with("exec pragma "))
      << s.error().message();

  auto d = base::MakeTempDir("hv-db-");
  ASSERT_TRUE(d);
  std::string db = *d + "/metadata.db";
  {
    auto c = sqlite::Conn::Open(db);
    ASSERT_TRUE(c);
    // A nodes table with the wrong columns is enough to make the schema step fail, and that
    // failure is reported under its own prefix.
    ASSERT_TRUE((*c)->ExecScript("CREATE TABLE nodes (x INTEGER);"));
  }
  auto m = Open(db, *d + "/blobs");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("migrate schema: ")) << m.error().message();
  (void)base::RemoveAll(*d);
}

TEST_F(StoreTest, ClosedStoreFails) {
  ASSERT_TRUE(store_->Close());
  auto n = store_->GetNodeByInode(1);
  ASSERT_FALSE(n);
  // After Close, reads fail with an error that is not ErrNotFound, so a closed store can be told
  // apart from a missing node.
  EXPECT_FALSE(n.error().Is(ErrNotFound));
}

TEST(PathsTest, NormalizePath) {
  EXPECT_EQ(NormalizePath(""), "/");
  EXPECT_EQ(NormalizePath("/"), "/");
  EXPECT_EQ(NormalizePath("docs"), "/docs");
  EXPECT_EQ(NormalizePath("/docs///"), "/docs");
  EXPECT_EQ(NormalizePath("a/b/"), "/a/b");
  // Input made only of slashes shows the edge of the rule: "/" stays "/", but "//" and "///" lose
  // all their trailing slashes and come out empty.
  EXPECT_EQ(NormalizePath("//"), "");
  EXPECT_EQ(NormalizePath("///"), "");
}

TEST(PathsTest, NFC) {
  const std::string nfd = "Cafe\xCC\x81";  // e + combining acute
  const std::string nfc = "Caf\xC3\xA9";
  EXPECT_EQ(NFC(nfd), nfc);
  EXPECT_EQ(NFC(nfc), nfc);
  EXPECT_EQ(NormalizePath("/" + nfd + "/x"), "/" + nfc + "/x");
  EXPECT_EQ(NFC("plain ascii"), "plain ascii");
  // Hangul jamo compose; a singleton (the Angstrom sign) maps to its canonical letter.
  EXPECT_EQ(NFC("\xE1\x84\x92\xE1\x85\xA1"), "\xED\x95\x98");
  EXPECT_EQ(NFC("\xE2\x84\xAB"), "\xC3\x85");
}

TEST(PathsTest, InvalidUTF8KeepsItsBytes) {
  const std::string bad = "caf\xE9-\xFF\xFE";  // Latin-1 bytes
  EXPECT_EQ(NFC(bad), bad);
  EXPECT_EQ(NormalizePath(bad), "/" + bad);
  // Valid stretches around an invalid byte are still normalised.
  EXPECT_EQ(NFC("e\xCC\x81\xFF" "e\xCC\x81"), "\xC3\xA9\xFF\xC3\xA9");
  // The embedded NUL shows that NFC works on the string's full length of 3 bytes and does not stop
  // at a C-string terminator.
  EXPECT_EQ(NFC(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(ErrorsTest, NotFoundText) {
  EXPECT_EQ(ErrNotFound.message(), "node not found");
  EXPECT_EQ(ErrNotFound.kind(), base::ErrorKind::kNotFound);
  // Wrapping adds context to the message but keeps the error's identity, so Is still matches
  // ErrNotFound. ErrNoRows is a separate error.
  EXPECT_TRUE(ErrNotFound.Wrap("lookup").Is(ErrNotFound));
  EXPECT_FALSE(ErrNoRows.Is(ErrNotFound));
}

}  // namespace
}  // namespace halvora::db
