// The NFS adapter called directly, the way the server calls it, over a real
// store and the simulated cloud: what each operation leaves in the store,
// the blob cache, the side store and the cloud queue.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <map>
#include <set>
#include <thread>

#include "fusemount/hidden_names.h"
#include "vfs/junk.h"
#include "vfs/leftover_watch.h"
#include "vfs/nfs_fs_fixture.h"
#include "vfs/nfs_handles.h"

namespace halvora::vfs {
namespace {

using base::ErrorKind;
using testing::DriveTest;
using testing::LeftoversSeenWhileMade;
using testing::Md5;
using testing::RandomBytes;

ErrorKind KindOf(const base::Status& s) { return s ? ErrorKind::kOther : s.error().kind(); }
template <class T>
ErrorKind KindOf(const base::Result<T>& r) {
  return r ? ErrorKind::kOther : r.error().kind();
}

std::vector<db::CloudOp> Ops(db::Store& s) {
  auto ops = s.ListPendingCloudOps(100);
  EXPECT_TRUE(ops);
  return ops ? *ops : std::vector<db::CloudOp>{};
}

TEST_F(DriveTest, RootAndNodeAttributes) {
  for (const char* root : {"/", "", "//", "/./"}) {
    auto fi = nfs_->Stat(root);
    ASSERT_TRUE(fi) << root;
    EXPECT_EQ(fi->name, "/");
    EXPECT_TRUE(fi->IsDir());
    EXPECT_EQ(fi->nlink, 2u);
    EXPECT_EQ(fi->fileid, 1u);
    EXPECT_EQ(fi->uid, ::getuid());
    EXPECT_EQ(fi->gid, ::getgid());
  }
  // Modes of 0 in the store are shown as the usual defaults.
  db::Node f;
  f.ParentID = db::RootInode;
  f.Path = "/zero.txt";
  f.Name = "zero.txt";
  ASSERT_TRUE(store_->CreateNode(f));
  db::Node d = f;
  d.Path = "/zerodir";
  d.Name = "zerodir";
  d.IsDir = true;
  ASSERT_TRUE(store_->CreateNode(d));
  auto fi = nfs_->Stat("/zero.txt");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->mode, S_IFREG | 0644u);
  EXPECT_EQ(fi->nlink, 1u);
  EXPECT_EQ(fi->fileid, static_cast<uint64_t>(Node("/zero.txt").Inode));
  auto di = nfs_->Lstat("zerodir/");
  ASSERT_TRUE(di);
  EXPECT_EQ(di->mode, S_IFDIR | 0755u);
  EXPECT_EQ(di->name, "zerodir");
}

TEST_F(DriveTest, CreateWriteAndCloseRecordTheFile) {
  Mkdir("/Docs");
  std::atomic<int> settled{0};
  ufs_->SetOnWriteClose([&] { ++settled; });

  auto f = nfs_->Create("/Docs/a.txt");
  ASSERT_TRUE(f) << f.error().message();
  db::Node made = Node("/Docs/a.txt");
  EXPECT_EQ(made.State, db::StateDirty);
  EXPECT_EQ(made.Mode, 0644u);
  EXPECT_EQ(made.Size, 0);
  EXPECT_TRUE(Exists(made.LocalBlob)) << "a new file has an empty blob";

  ASSERT_TRUE((*f)->Write(std::span<const char>("0123456789", 10)));
  ASSERT_TRUE((*f)->Close());
  db::Node written = Node("/Docs/a.txt");
  EXPECT_EQ(written.Size, 10);
  EXPECT_EQ(written.State, db::StateDirty);
  EXPECT_EQ(ufs_->ActiveHandleCount(written.Inode), 1);
  for (int i = 0; i < 6000 && settled == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(settled, 1) << "the close restarts the writes-settled timer";

  // A read-only open and close leaves the store alone.
  ASSERT_TRUE(store_->MarkSynced(written.Inode, "id-1", Md5("0123456789"), store_->Now()));
  db::Node before = Node("/Docs/a.txt");
  auto back = Get("/Docs/a.txt");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "0123456789");
  EXPECT_EQ(Node("/Docs/a.txt"), before);

  // The position moves with reads, writes and seeks.
  auto g = nfs_->OpenFile("/Docs/a.txt", O_RDWR, 0);
  ASSERT_TRUE(g);
  EXPECT_EQ(*(*g)->Seek(-3, SEEK_END), 7);
  ASSERT_TRUE((*g)->Write(std::span<const char>("XYZW", 4)));
  EXPECT_EQ(*(*g)->Seek(0, SEEK_CUR), 11);
  EXPECT_EQ(*(*g)->Seek(2, SEEK_SET), 2);
  char buf[4];
  EXPECT_EQ(*(*g)->Read(std::span<char>(buf, 4)), 4u);
  EXPECT_EQ(std::string(buf, 4), "2345");
  EXPECT_EQ(*(*g)->ReadAt(std::span<char>(buf, 4), 9), 2u) << "a short read at the end";
  ASSERT_TRUE((*g)->Close());
  EXPECT_EQ(Node("/Docs/a.txt").Size, 11);
  EXPECT_EQ(Node("/Docs/a.txt").State, db::StateDirty);
  EXPECT_EQ(ReadBlob("/Docs/a.txt"), "0123456XYZW");
  EXPECT_EQ(KindOf((*g)->Close()), ErrorKind::kInvalid) << "a second close";
}

// Between the row's commit and the blob's creation a new file looks like a
// crash's leftover, which the upload pass removes: the create that had
// answered then names a file that is gone. It counts as in use from before
// its row can be seen.
TEST_F(DriveTest, ANewFileIsNeverTakenForALeftover) {
  constexpr int kFiles = 300;
  std::vector<std::string> paths;
  for (int i = 0; i < kFiles; ++i) paths.push_back("/n" + std::to_string(i));
  auto seen = LeftoversSeenWhileMade(*store_, *ufs_, paths, [&] {
    for (const auto& p : paths) {
      auto f = nfs_->OpenFile(p, O_RDWR | O_CREAT | O_EXCL, 0644);
      ASSERT_TRUE(f) << p << ": " << f.error().message();
      ASSERT_TRUE((*f)->Close());
    }
  });
  EXPECT_TRUE(seen.empty()) << seen.size() << " of " << kFiles << " new files looked like leftovers, first "
                            << seen.front();
}

// A new file's local copy is a file of its own, empty and private, made
// however the create found the blobs folder: even a stray file lying at the
// name its copy gets (from another store, say) is not served as its bytes.
TEST_F(DriveTest, NewFilesGetEmptyPrivateBlobsOfTheirOwn) {
  ASSERT_TRUE(Put("/first", "1"));
  const int64_t next = Node("/first").Inode + 1;
  ASSERT_TRUE(base::WriteFileAtomic(store_->BlobPathForInode(next), "stray", 0600));
  ASSERT_TRUE(Put("/second", ""));
  ASSERT_EQ(Node("/second").Inode, next);
  EXPECT_EQ(ReadBlob("/second"), "");

  std::set<ino_t> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string path = "/many" + std::to_string(i);
    ASSERT_TRUE(Put(path, path)) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(BlobOf(path).c_str(), &st), 0) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_mode & 077) == 0) << path;
    EXPECT_EQ(ReadBlob(path), path);
    seen.insert(st.st_ino);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST_F(DriveTest, OpenAndCreateErrors) {
  Mkdir("/Docs");
  ASSERT_TRUE(Put("/Docs/file.txt", "x"));
  struct Case {
    const char* path;
    int flags;
    ErrorKind want;
  } cases[] = {
      {"/Missing/new.txt", O_RDWR | O_CREAT, ErrorKind::kNotFound},
      {"/Docs/file.txt/new.txt", O_RDWR | O_CREAT, ErrorKind::kNotDir},
      {"/Docs/nothing.txt", O_RDONLY, ErrorKind::kNotFound},
      {"/Docs", O_RDONLY, ErrorKind::kIsDir},
      {"/", O_RDONLY, ErrorKind::kIsDir},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(nfs_->OpenFile(c.path, c.flags, 0644)), c.want) << c.path;
  }
  auto err = nfs_->Open("/Docs/nothing.txt");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().rfind("open /Docs/nothing.txt", 0), 0u) << err.error().message();
  EXPECT_FALSE(store_->GetNodeByPath("/Docs/file.txt/new.txt"));
}

TEST_F(DriveTest, MkdirAll) {
  Mkdir("/a");
  ASSERT_TRUE(Put("/a/f", "x"));
  struct Case {
    const char* path;
    ErrorKind want;  // kOther: success
  } cases[] = {
      {"/a", ErrorKind::kOther},
      {"/a/b", ErrorKind::kOther},
      {"/missing/b", ErrorKind::kNotFound},
      {"/a/f", ErrorKind::kExists},
      {"/a/f/below", ErrorKind::kNotDir},
      {"/.Trashes", ErrorKind::kPermission},
      {"/a/.Spotlight-V100", ErrorKind::kPermission},
      {"/a/.DS_Store", ErrorKind::kPermission},
  };
  for (const auto& c : cases) EXPECT_EQ(KindOf(nfs_->MkdirAll(c.path, 0700)), c.want) << c.path;
  db::Node b = Node("/a/b");
  EXPECT_TRUE(b.IsDir);
  EXPECT_EQ(b.Mode, 0700u);
  EXPECT_EQ(b.State, db::StateDirty);
  EXPECT_EQ(b.ParentID, Node("/a").Inode);
}

TEST_F(DriveTest, RemoveKeepsFilesInRecentlyDeletedAndQueuesCloudDeletes) {
  Mkdir("/full");
  ASSERT_TRUE(Put("/full/notes.txt", "my notes"));
  Mkdir("/synced");
  ASSERT_TRUE(store_->SetGDriveID(Node("/synced").Inode, "cloud-dir"));
  ASSERT_TRUE(Put("/full/._notes.txt", "finder's extra attributes"));

  EXPECT_EQ(KindOf(nfs_->Remove("/full")), ErrorKind::kNotEmpty);
  EXPECT_EQ(KindOf(nfs_->Remove("/nothing")), ErrorKind::kNotFound);

  std::string blob = BlobOf("/full/notes.txt");
  ASSERT_TRUE(nfs_->Remove("/full/notes.txt"));
  EXPECT_FALSE(store_->GetNodeByPath("/full/notes.txt"));
  EXPECT_FALSE(Exists(blob));
  auto kept = store_->ListDeleted(0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Path, "/full/notes.txt");
  EXPECT_EQ(base::ReadFile((*kept)[0].Blob).value_or(""), "my notes") << "the only copy is kept";
  EXPECT_EQ(KindOf(nfs_->Stat("/full/._notes.txt")), ErrorKind::kNotFound) << "its companion goes with it";

  ASSERT_TRUE(nfs_->Remove("/synced"));
  auto ops = Ops(*store_);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].OpType, db::OpDelete);
  EXPECT_EQ(ops[0].GDriveID, "cloud-dir");
  EXPECT_EQ(ops[0].SrcPath, "/synced");
  EXPECT_EQ(kept->size(), 1u) << "folders are not kept";
}

// The mount program keeps a file removed while open alive under a hidden
// name in the root and removes that at the last close. Recently Deleted
// lists such a file under the name the user removed, never the hidden one;
// one replaced while open keeps no entry, like any replaced file; and one
// whose hiding the daemon never saw keeps none.
TEST_F(DriveTest, FilesRemovedWhileOpenAreKeptUnderTheirOwnName) {
  Mkdir("/Docs");
  ASSERT_TRUE(Put("/Docs/report.txt", "the report"));
  ASSERT_TRUE(Put("/Docs/plan.txt", "old plan"));
  ASSERT_TRUE(Put("/new-plan.txt", "new plan"));
  ASSERT_TRUE(Put("/" + fusemount::HiddenName(999999), "left by an earlier daemon"));
  // As the mount program hides a file: by its file id, in the root.
  auto hide = [&](const std::string& path) {
    std::string hidden = "/" + fusemount::HiddenName(static_cast<uint64_t>(Node(path).Inode));
    EXPECT_TRUE(nfs_->Rename(path, hidden)) << path;
    return hidden;
  };
  const std::string report = hide("/Docs/report.txt");  // rm while open
  const std::string plan = hide("/Docs/plan.txt");      // mv over it while open
  ASSERT_TRUE(nfs_->Rename("/new-plan.txt", "/Docs/plan.txt"));

  // The last closes.
  ASSERT_TRUE(nfs_->Remove(report));
  ASSERT_TRUE(nfs_->Remove(plan));
  ASSERT_TRUE(nfs_->Remove("/" + fusemount::HiddenName(999999)));

  auto kept = store_->ListDeleted(0);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 1u);
  EXPECT_EQ((*kept)[0].Path, "/Docs/report.txt");
  EXPECT_EQ((*kept)[0].Name, "report.txt");
  auto back = ufs_->RestoreDeleted(base::Context::Background(), (*kept)[0].ID);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Path, "/Docs/report.txt");
  EXPECT_EQ(Get("/Docs/report.txt").value_or(""), "the report");
  EXPECT_EQ(Get("/Docs/plan.txt").value_or(""), "new plan");
}

// The hidden name says why the file was hidden. One the user removed keeps
// its entry whatever takes its name before the last close, and through a
// restart of the daemon. One hidden in the form that mount programs gave
// every hidden file before (removed or renamed over) keeps none once its
// name is taken again.
TEST_F(DriveTest, WhyAFileWasHiddenNotTheNameAtItsCloseDecidesItsEntry) {
  using fusemount::HiddenFor;
  struct Case {
    std::string path;
    HiddenFor why;
    bool retaken;  // a new file has its name by the last close
    bool restart;  // the daemon restarts before the last close
    bool kept;
  };
  const std::vector<Case> cases = {
      {"/Docs/removed.txt", HiddenFor::kRemoved, false, false, true},
      {"/Docs/removed-retaken.txt", HiddenFor::kRemoved, true, false, true},
      {"/Docs/removed-restart.txt", HiddenFor::kRemoved, true, true, true},
      {"/Docs/older.txt", HiddenFor::kReplaced, false, true, true},
      {"/Docs/older-retaken.txt", HiddenFor::kReplaced, true, false, false},
  };
  Mkdir("/Docs");
  std::map<std::string, std::string> hidden;
  for (const auto& c : cases) {
    ASSERT_TRUE(Put(c.path, "first " + c.path));
    hidden[c.path] = "/" + fusemount::HiddenName(static_cast<uint64_t>(Node(c.path).Inode), c.why);
    ASSERT_TRUE(nfs_->Rename(c.path, hidden[c.path])) << c.path;
    if (c.retaken) ASSERT_TRUE(Put(c.path, "second " + c.path));
  }
  for (const auto& c : cases)
    if (!c.restart) ASSERT_TRUE(nfs_->Remove(hidden[c.path])) << c.path;
  nfs_.reset();
  ufs_ = std::make_shared<UnifiedFS>(store_, live_, bus_, [this] { return cloud_; }, UnifiedFS::Options{});
  nfs_ = NewAdapter();
  for (const auto& c : cases)
    if (c.restart) ASSERT_TRUE(nfs_->Remove(hidden[c.path])) << c.path;

  auto rows = store_->ListDeleted(0);
  ASSERT_TRUE(rows);
  std::map<std::string, int64_t> entries;
  for (const auto& r : *rows) entries[r.Path] = r.ID;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    ASSERT_EQ(entries.count(c.path), c.kept ? 1u : 0u);
    if (!c.kept) continue;
    auto back = ufs_->RestoreDeleted(base::Context::Background(), entries[c.path]);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(Get(back->Path).value_or(""), "first " + c.path);
    if (c.retaken) EXPECT_EQ(Get(c.path).value_or(""), "second " + c.path);
  }
}

TEST_F(DriveTest, RenameOverAFileReplacesItWithoutKeepingIt) {
  Mkdir("/d");
  ASSERT_TRUE(store_->SetGDriveID(Node("/d").Inode, "cloud-d"));
  ASSERT_TRUE(Put("/x.txt", "new"));
  ASSERT_TRUE(Put("/d/y.txt", "old"));
  ASSERT_TRUE(Put("/._x.txt", "attrs"));
  ASSERT_TRUE(store_->MarkSynced(Node("/x.txt").Inode, "cloud-x", Md5("new"), 1));
  ASSERT_TRUE(store_->MarkSynced(Node("/d/y.txt").Inode, "cloud-y", Md5("old"), 1));
  int64_t x = Node("/x.txt").Inode;
  std::string y_blob = BlobOf("/d/y.txt");

  ASSERT_TRUE(nfs_->Rename("/x.txt", "/d/y.txt"));
  db::Node moved = Node("/d/y.txt");
  EXPECT_EQ(moved.Inode, x);
  EXPECT_EQ(moved.ParentID, Node("/d").Inode);
  EXPECT_EQ(ReadBlob("/d/y.txt"), "new");
  EXPECT_FALSE(Exists(y_blob));
  EXPECT_TRUE(store_->ListDeleted(0)->empty());
  auto ops = Ops(*store_);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].OpType, db::OpDelete);
  EXPECT_EQ(ops[0].GDriveID, "cloud-y");
  EXPECT_EQ(ops[1].OpType, db::OpMove);
  EXPECT_EQ(ops[1].GDriveID, "cloud-x");
  EXPECT_EQ(ops[1].SrcPath, "/x.txt");
  EXPECT_EQ(ops[1].DstPath, "/d/y.txt");
  EXPECT_EQ(ops[1].ParentGDriveID, "cloud-d");
  EXPECT_EQ(ops[1].NewName, "y.txt");
  EXPECT_TRUE(nfs_->Stat("/d/._y.txt")) << "the companion follows the file";
  EXPECT_FALSE(nfs_->Stat("/._x.txt"));
}

// A rename or removal whose cloud side cannot be queued changes nothing:
// the row and its queued cloud operation go together or not at all, so the
// cloud copy is never left under an old name or with nothing to remove it.
TEST_F(DriveTest, AChangeWhoseCloudSideCannotBeQueuedChangesNothing) {
  ASSERT_TRUE(Put("/a.txt", "a"));
  ASSERT_TRUE(Put("/b.txt", "b"));
  ASSERT_TRUE(store_->MarkSynced(Node("/a.txt").Inode, "cloud-a", Md5("a"), 1));
  ASSERT_TRUE(store_->MarkSynced(Node("/b.txt").Inode, "cloud-b", Md5("b"), 1));
  const int64_t a = Node("/a.txt").Inode;
  const int64_t b = Node("/b.txt").Inode;

  // Another program's trigger refuses every queued cloud operation.
  auto sql = [&](const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir_ + "/metadata.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  sql("CREATE TRIGGER refuse BEFORE INSERT ON cloud_ops BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  EXPECT_FALSE(nfs_->Rename("/a.txt", "/b.txt"));
  EXPECT_EQ(Node("/a.txt").Inode, a) << "the move did not happen";
  EXPECT_EQ(Node("/b.txt").Inode, b) << "the target was not replaced";
  EXPECT_FALSE(nfs_->Rename("/a.txt", "/c.txt"));
  EXPECT_EQ(Node("/a.txt").Inode, a);
  EXPECT_FALSE(nfs_->Remove("/a.txt")) << "a removal whose cloud delete was lost must not report success";
  EXPECT_EQ(Node("/a.txt").Inode, a);
  EXPECT_TRUE(Ops(*store_).empty());

  sql("DROP TRIGGER refuse;");
  ASSERT_TRUE(nfs_->Rename("/a.txt", "/c.txt"));
  ASSERT_TRUE(nfs_->Remove("/c.txt"));
  auto ops = Ops(*store_);
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].OpType, db::OpMove);
  EXPECT_EQ(ops[1].OpType, db::OpDelete);
  EXPECT_EQ(ops[1].GDriveID, "cloud-a");
}

TEST_F(DriveTest, RenameRefusals) {
  Mkdir("/a");
  Mkdir("/a/inner");
  Mkdir("/full");
  Mkdir("/empty");
  ASSERT_TRUE(Put("/full/f", "x"));
  ASSERT_TRUE(Put("/file", "x"));
  ASSERT_TRUE(Put("/.DS_Store", "x"));
  struct Case {
    const char* from;
    const char* to;
    ErrorKind want;
  } cases[] = {
      {"/.DS_Store", "/notes.txt", ErrorKind::kPermission},
      {"/file", "/._file", ErrorKind::kPermission},
      {"/a", "/a/inner/a", ErrorKind::kInvalid},  // into its own subtree
      {"/a", "/a/new", ErrorKind::kInvalid},
      {"/file", "/file/below", ErrorKind::kNotDir},  // the new parent is a file
      {"/empty", "/file", ErrorKind::kNotDir},
      {"/file", "/empty", ErrorKind::kIsDir},
      {"/empty", "/full", ErrorKind::kNotEmpty},
      {"/missing", "/x", ErrorKind::kNotFound},
      {"/file", "/missing/x", ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KindOf(nfs_->Rename(c.from, c.to)), c.want) << c.from << " -> " << c.to;
  }
  // Nothing moved or vanished.
  for (const char* p : {"/a", "/a/inner", "/full/f", "/file", "/empty"}) EXPECT_TRUE(nfs_->Stat(p)) << p;

  // A folder moves with its whole subtree, also under a name that merely
  // starts like the old one.
  ASSERT_TRUE(Put("/a/inner/deep.txt", "deep"));
  ASSERT_TRUE(nfs_->Rename("/a", "/ab"));
  EXPECT_EQ(Node("/ab/inner/deep.txt").Name, "deep.txt");
  EXPECT_TRUE(nfs_->Rename("/empty", "/ab/inner/empty2"));
}

TEST_F(DriveTest, JunkLivesInTheSideStoreAndIsNeverListed) {
  Mkdir("/Docs");
  ASSERT_TRUE(Put("/Docs/report.pdf", "pdf"));
  ASSERT_TRUE(Put("/Docs/.DS_Store", "finder view settings"));
  ASSERT_TRUE(Put("/Docs/._report.pdf", "resource fork"));
  EXPECT_FALSE(store_->GetNodeByPath("/Docs/.DS_Store")) << "junk never becomes a node";

  std::string meta = nfs_->metaDir();
  EXPECT_EQ(meta, dir_ + "/finder-meta");
  struct stat st {};
  ASSERT_EQ(::stat(meta.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  FinderMeta side(meta);
  uint64_t key = JunkKey("/Docs/.DS_Store");
  for (const std::string& f : {side.KeyFile(key), side.PathFile(key)}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(base::ReadFile(side.PathFile(key)).value_or(""), "/Docs/.DS_Store");
  EXPECT_EQ(base::ReadFile(side.KeyFile(key)).value_or(""), "finder view settings");

  auto list = nfs_->ReadDir("/Docs");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].name, "report.pdf");

  auto fi = nfs_->Stat("/Docs/.DS_Store");
  ASSERT_TRUE(fi);
  EXPECT_EQ(fi->name, ".DS_Store");
  EXPECT_EQ(fi->size, 20);
  EXPECT_EQ(fi->fileid, key);
  EXPECT_EQ(fi->mode, S_IFREG | 0644u);
  EXPECT_EQ(*Get("/Docs/.DS_Store"), "finder view settings");

  EXPECT_TRUE(nfs_->Chmod("/Docs/.DS_Store", 0600));
  EXPECT_TRUE(nfs_->Rename("/Docs/.DS_Store", "/.DS_Store"));
  EXPECT_EQ(*Get("/.DS_Store"), "finder view settings");
  EXPECT_FALSE(Exists(side.PathFile(key)));
  EXPECT_TRUE(nfs_->Remove("/.DS_Store"));
  EXPECT_EQ(KindOf(nfs_->Stat("/.DS_Store")), ErrorKind::kNotFound);
  EXPECT_EQ(KindOf(nfs_->Open("/.DS_Store")), ErrorKind::kNotFound);
  EXPECT_EQ(KindOf(nfs_->ReadDir("/Docs/report.pdf")), ErrorKind::kNotDir);
  auto total = store_->Stats();
  EXPECT_EQ(total->TotalFiles, 1);
}

// The side store knows which companions exist without asking the disk;
// what an earlier run left in its folder counts as well.
TEST_F(DriveTest, CompanionsFromAnEarlierRunStillGoWithTheirFile) {
  Mkdir("/d");
  for (const char* p : {"/d/a.txt", "/d/._a.txt", "/d/b.txt", "/d/._b.txt", "/d/plain.txt"}) {
    ASSERT_TRUE(Put(p, "bytes")) << p;
  }
  nfs_.reset();  // as after a restart: the side store is read from its folder again
  nfs_ = NewAdapter();
  ASSERT_TRUE(nfs_->Rename("/d/a.txt", "/d/c.txt"));
  EXPECT_TRUE(nfs_->Stat("/d/._c.txt")) << "the companion follows the file";
  EXPECT_FALSE(nfs_->Stat("/d/._a.txt"));
  ASSERT_TRUE(nfs_->Remove("/d/b.txt"));
  EXPECT_FALSE(nfs_->Stat("/d/._b.txt")) << "the companion goes with the file";
  ASSERT_TRUE(nfs_->Rename("/d/plain.txt", "/d/other.txt")) << "no companion is no error";
  ASSERT_TRUE(nfs_->Remove("/d/other.txt"));
  // A companion made after the file was renamed away and back.
  ASSERT_TRUE(Put("/d/._c.txt", "new attrs"));
  ASSERT_TRUE(nfs_->Remove("/d/c.txt"));
  EXPECT_FALSE(nfs_->Stat("/d/._c.txt"));
}

TEST_F(DriveTest, ModeAndTimes) {
  ASSERT_TRUE(Put("/f", "x"));
  ASSERT_TRUE(nfs_->Chmod("/f", 0100600));
  EXPECT_EQ(Node("/f").Mode, 0600u);
  auto at = nfs3::Time{} + std::chrono::seconds(1'600'000'000);
  auto mt = nfs3::Time{} + std::chrono::seconds(1'500'000'000);
  ASSERT_TRUE(nfs_->Chtimes("/f", at, mt));
  EXPECT_EQ(Node("/f").Atime, 1'600'000'000);
  EXPECT_EQ(Node("/f").Mtime, 1'500'000'000);
  EXPECT_TRUE(nfs_->Chown("/f", 0, 0));
  EXPECT_EQ(KindOf(nfs_->Chmod("/none", 0600)), ErrorKind::kNotFound);
  EXPECT_EQ(KindOf(nfs_->Chtimes("/none", at, mt)), ErrorKind::kNotFound);
  EXPECT_EQ(KindOf(nfs_->Symlink("/f", "/l")), ErrorKind::kNotSupported);
  EXPECT_EQ(KindOf(nfs_->Readlink("/f")), ErrorKind::kNotSupported);
  EXPECT_EQ(KindOf(nfs_->TempFile("/", "t")), ErrorKind::kNotSupported);
  EXPECT_EQ(KindOf(nfs_->Chroot("/")), ErrorKind::kNotSupported);
}

TEST(NfsHandles, EncodingAndJunkKeys) {
  // FNV-1a 64 of the empty text is its offset basis; the top bit is forced
  // on where the hash lacks it.
  EXPECT_EQ(JunkKey(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(JunkKey("/Docs/.DS_Store"), 0xe810abca9d320663ull);
  EXPECT_EQ(JunkKey("/x/._y.txt"), 0xefcd78b6d58b0ef9ull);

  auto h = EncodeHandle(kHandleNode, 0x0102030405060708ull);
  EXPECT_EQ(h, (std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
  auto d = DecodeHandle(h);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->value, 0x0102030405060708ull);
  for (const auto& bad : std::vector<std::vector<uint8_t>>{
           {}, {1, 2, 3, 4, 5}, {3, 0, 0, 0, 0, 0, 0, 0, 1}, {1, 0, 0, 0, 0, 0, 0, 0, 1, 0}}) {
    auto r = DecodeHandle(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::kBadHandle);
  }
  EXPECT_EQ(SplitDrivePath("/"), std::vector<std::string>{});
  EXPECT_EQ(SplitDrivePath(""), std::vector<std::string>{});
  EXPECT_EQ(SplitDrivePath("/a/b/"), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DriveTest, ExclusiveCreateOfATakenNameFailsAndLeavesItAlone) {
  Mkdir("/Docs");
  ASSERT_TRUE(Put("/Docs/file.txt", "keep me"));
  auto junk = nfs_->OpenFile("/Docs/.DS_Store", O_RDWR | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(junk) << junk.error().message();
  ASSERT_TRUE((*junk)->Write(std::span<const char>("junk", 4)));
  ASSERT_TRUE((*junk)->Close());
  for (const char* taken : {"/Docs/file.txt", "/Docs", "/Docs/.DS_Store"}) {
    EXPECT_EQ(KindOf(nfs_->OpenFile(taken, O_RDWR | O_CREAT | O_EXCL, 0644)), ErrorKind::kExists) << taken;
  }
  EXPECT_EQ(ReadBlob("/Docs/file.txt"), "keep me");
  EXPECT_EQ(nfs_->Stat("/Docs/.DS_Store")->size, 4);
  // The name is free again once the file is gone.
  ASSERT_TRUE(nfs_->Remove("/Docs/file.txt"));
  auto again = nfs_->OpenFile("/Docs/file.txt", O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE((*again)->Close());
  EXPECT_EQ(nfs_->Stat("/Docs/file.txt")->mode, S_IFREG | 0600u);
}

TEST_F(DriveTest, HandlesCarryTheAttributesAndFollowRenames) {
  Mkdir("/Docs");
  ASSERT_TRUE(Put("/Docs/a.txt", "abc"));
  auto fi = nfs_->Stat("/Docs/a.txt");
  ASSERT_TRUE(fi);
  nfs3::Handle file = nfs_->HandleOf(*nfs_, {"Docs", "a.txt"}, *fi);
  EXPECT_EQ(file, nfs_->ToHandle(*nfs_, {"Docs", "a.txt"}));
  // A junk file's attributes hold no inode: its handle comes from its path.
  auto junk = nfs_->OpenFile("/Docs/._a.txt", O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(junk);
  ASSERT_TRUE((*junk)->Close());
  auto junk_fi = nfs_->Stat("/Docs/._a.txt");
  ASSERT_TRUE(junk_fi);
  EXPECT_EQ(nfs_->HandleOf(*nfs_, {"Docs", "._a.txt"}, *junk_fi), EncodeHandle(kHandleJunk, JunkKey("/Docs/._a.txt")));

  // Renamed and changed behind the handle's back: resolving gives the
  // file's path and attributes as they are now.
  Mkdir("/Other");
  ASSERT_TRUE(nfs_->Rename("/Docs/a.txt", "/Other/b.txt"));
  ASSERT_TRUE(Put("/Other/b.txt", "longer now"));
  // Every call a program makes names its file by handle: resolving one
  // marks the drive in use, which the upload loop gives way to.
  const auto before = ufs_->LastDriveUse();
  auto t = nfs_->FromHandle(file);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_GT(ufs_->LastDriveUse(), before);
  EXPECT_EQ(t->path, (std::vector<std::string>{"Other", "b.txt"}));
  ASSERT_TRUE(t->info);
  EXPECT_EQ(t->info->name, "b.txt");
  EXPECT_EQ(t->info->size, 10);
  EXPECT_EQ(t->info->fileid, fi->fileid);
  auto listed = nfs_->ReadDir("/Other");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(nfs_->HandleOf(*nfs_, {"Other", "b.txt"}, listed->front()), file);
}

TEST_F(DriveTest, HandlesResolveAcrossRestartsAndGoStale) {
  Mkdir("/Docs");
  ASSERT_TRUE(Put("/Docs/a.txt", "a"));
  nfs3::Handle none = nfs_->ToHandle(*nfs_, {"Docs", "missing.txt"});
  EXPECT_TRUE(none.empty());
  nfs3::Handle root = nfs_->ToHandle(*nfs_, {});
  EXPECT_EQ(root, EncodeHandle(kHandleNode, 1));
  nfs3::Handle file = nfs_->ToHandle(*nfs_, {"Docs", "a.txt"});
  // Finder asks for handles of its files before it writes them.
  nfs3::Handle junk = nfs_->ToHandle(*nfs_, {"Docs", ".DS_Store"});
  EXPECT_EQ(junk, EncodeHandle(kHandleJunk, JunkKey("/Docs/.DS_Store")));

  auto restarted = NewAdapter();
  for (auto [h, want] : {std::pair{root, std::vector<std::string>{}},
                         std::pair{file, std::vector<std::string>{"Docs", "a.txt"}},
                         std::pair{junk, std::vector<std::string>{"Docs", ".DS_Store"}}}) {
    auto t = restarted->FromHandle(h);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->path, want);
    EXPECT_EQ(t->fs.get(), restarted.get());
  }

  ASSERT_TRUE(nfs_->Remove("/Docs/a.txt"));
  auto stale = nfs_->FromHandle(file);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::kStale);
  auto unknown_junk = nfs_->FromHandle(EncodeHandle(kHandleJunk, JunkKey("/never/seen")));
  ASSERT_FALSE(unknown_junk);
  EXPECT_EQ(unknown_junk.error().kind(), ErrorKind::kStale);
  auto bad = nfs_->FromHandle(std::vector<uint8_t>{1, 0, 0, 0, 1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kBadHandle);
  EXPECT_EQ(nfs_->HandleLimit(), 1048576);
}

TEST_F(DriveTest, FSStatAddsTheCloudToTheDisk) {
  auto plain = nfs_->FSStat(*nfs_);
  ASSERT_TRUE(plain);
  // The simulated cloud's 2 TiB arrive once the first refresh is done.
  gdrive::QuotaInfo q;
  q.LimitBytes = 15'000'000'000;
  q.FreeBytes = 10'000'000'000;
  cloud_->SetQuota(q);
  UnifiedFS::Options uo;
  ufs_ = std::make_shared<UnifiedFS>(store_, live_, bus_, [this] { return cloud_; }, uo);
  nfs_ = NewAdapter();
  (void)nfs_->FSStat(*nfs_);
  for (int i = 0; i < 12000 && !ufs_->CachedQuota(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  auto st = nfs_->FSStat(*nfs_);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->total_bytes, 515'000'000'000u);
  EXPECT_EQ(st->free_bytes, 110'000'000'000u);
  EXPECT_EQ(st->avail_bytes, 110'000'000'000u);
  EXPECT_EQ(st->total_files, 2147483647u);

  q.LimitBytes = 0;  // an unlimited account adds nothing
  cloud_->SetQuota(q);
  ufs_ = std::make_shared<UnifiedFS>(store_, live_, bus_, [this] { return cloud_; }, uo);
  nfs_ = NewAdapter();
  disk_ok_ = false;
  auto nothing = nfs_->FSStat(*nfs_);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->total_bytes, 2199023255552u);
  EXPECT_EQ(nothing->free_bytes, 2199023255552u);
}

// ---- cloud-only files

TEST_F(DriveTest, OpeningACloudOnlyFileFetchesItOnce) {
  std::string data = RandomBytes(300000, 1);
  db::Node n = CloudOnlyFile("/photo.raw", data);
  std::vector<std::thread> readers;
  std::atomic<int> good{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      auto got = Get("/photo.raw");
      if (got && *got == data) ++good;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(good, 4);
  EXPECT_EQ(cloud_->downloads, 1);
  EXPECT_EQ(Node("/photo.raw").State, db::StateSynced);
  EXPECT_EQ(ufs_->ActiveHandleCount(n.Inode), 1);
}

TEST_F(DriveTest, TruncatingACloudOnlyFileDoesNotFetchIt) {
  db::Node a = CloudOnlyFile("/a.bin", RandomBytes(5000, 2));
  CloudOnlyFile("/b.bin", RandomBytes(5000, 3));
  auto f = nfs_->OpenFile("/a.bin", O_WRONLY | O_TRUNC, 0);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Close());
  ASSERT_TRUE(Put("/b.bin", "fresh"));  // create over an existing file
  EXPECT_EQ(cloud_->downloads, 0);
  db::Node after = Node("/a.bin");
  EXPECT_EQ(after.State, db::StateDirty);
  EXPECT_EQ(after.Size, 0);
  EXPECT_EQ(after.GDriveID, a.GDriveID) << "the upload replaces the cloud copy";
  EXPECT_EQ(ReadBlob("/a.bin"), "");
  EXPECT_EQ(ReadBlob("/b.bin"), "fresh");
  EXPECT_EQ(Node("/b.bin").Size, 5);
}

TEST_F(DriveTest, BackgroundReadersAreRefusedOnlyWhileBlocked) {
  std::string data = RandomBytes(1000, 4);
  db::Node n = CloudOnlyFile("/Docs.pdf", data);
  auto events = bus_->Subscribe();
  holders_ = {kHelperPid};

  auto refused = nfs_->Open("/Docs.pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::kPermission);
  EXPECT_EQ(cloud_->downloads, 0);
  EXPECT_FALSE(Exists(n.LocalBlob));
  auto e = events->TryReceive();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Type, "sync");
  EXPECT_EQ(e->Message, "Kept Docs.pdf in the cloud: mdworker_shared only wanted a preview");

  // A writer is never refused, and nor is anyone once the switch is off.
  auto rw = nfs_->OpenFile("/Docs.pdf", O_RDWR, 0);
  ASSERT_TRUE(rw) << rw.error().message();
  ASSERT_TRUE((*rw)->Close());
  EXPECT_EQ(cloud_->downloads, 1);
  ASSERT_TRUE(store_->MarkCloudOnly(n.Inode));
  ::unlink(n.LocalBlob.c_str());
  live_->Update([](config::Config& c) { c.BlockSpotlight = c.BlockQuickLook = false; });
  int asked = lookups_;
  EXPECT_EQ(*Get("/Docs.pdf"), data);
  EXPECT_EQ(lookups_, asked) << "with the switches off nobody is asked";
}

TEST_F(DriveTest, FailedFetchLeavesNoEmptyCopy) {
  db::Node n = CloudOnlyFile("/lost.txt", "precious");
  cloud_->fail = true;
  for (int flags : {O_RDONLY, O_RDWR}) {
    auto f = nfs_->OpenFile("/lost.txt", flags, 0);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().err_no(), EIO) << f.error().message();
    EXPECT_NE(f.error().message().find("unreachable"), std::string::npos) << f.error().message();
  }
  EXPECT_FALSE(Exists(n.LocalBlob));
  EXPECT_EQ(Node("/lost.txt").State, db::StateCloudOnly);
}

TEST_F(DriveTest, ASyncedFileWhoseBlobVanishedIsFetchedNotEmptied) {
  std::string data = RandomBytes(4096, 5);
  db::Node n = CloudOnlyFile("/doc.txt", data);
  ASSERT_TRUE(Get("/doc.txt"));
  ASSERT_EQ(Node("/doc.txt").State, db::StateSynced);
  ::unlink(n.LocalBlob.c_str());  // gone behind the store's back

  auto f = nfs_->OpenFile("/doc.txt", O_RDWR, 0);
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE((*f)->Seek(0, SEEK_END));
  ASSERT_TRUE((*f)->Write(std::span<const char>("!", 1)));
  ASSERT_TRUE((*f)->Close());
  EXPECT_EQ(ReadBlob("/doc.txt"), data + "!");
  EXPECT_EQ(Node("/doc.txt").Size, 4097);
  EXPECT_EQ(cloud_->downloads, 2);
}

// Eviction takes the inode lock, removes the blob and marks the file
// cloud-only. Opens racing it must always see the file's contents: an open
// that made an empty blob instead would serve (and upload) nothing.
TEST_F(DriveTest, OpensRacingEvictionNeverSeeAnEmptyFile) {
  std::string data = RandomBytes(8192, 6);
  db::Node n = CloudOnlyFile("/hot.txt", data);
  std::atomic<bool> stop{false};
  std::atomic<int> evicted{0};
  std::thread evictor([&] {
    // Far more often than any eviction pass would, and blind to the file
    // being in use.
    while (evicted < 20) {
      ufs_->LockInode(n.Inode);
      auto cur = store_->GetNodeByInode(n.Inode);
      if (cur && cur->State == db::StateSynced) {
        ::unlink(n.LocalBlob.c_str());
        (void)store_->MarkCloudOnly(n.Inode);
        ++evicted;
      }
      ufs_->UnlockInode(n.Inode);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
  });
  std::vector<std::thread> readers;
  std::atomic<int> wrong{0};
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // An open that loses to this evictor round after round may give
        // up with an I/O error; what it must never do is serve less.
        auto got = Get("/hot.txt");
        if (got && *got == data) ++good;
        if (got && *got != data) ++wrong;
      }
    });
  }
  for (auto& t : readers) t.join();
  evictor.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(good, 0);
  EXPECT_GE(cloud_->downloads, 20);
}

// Every WRITE opens and closes the file; the closes of writes that ran at
// once must leave the store with the file's real size.
TEST_F(DriveTest, ConcurrentClosesRecordTheRealSize) {
  ASSERT_TRUE(Put("/grow.bin", ""));
  constexpr int kWriters = 16;
  constexpr int kChunk = 4096;
  for (int round = 0; round < 8; ++round) {
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto f = nfs_->OpenFile("/grow.bin", O_RDWR, 0);
        ASSERT_TRUE(f);
        std::string chunk(kChunk, static_cast<char>('a' + i));
        ASSERT_TRUE((*f)->Seek(int64_t(round * kWriters + i) * kChunk, SEEK_SET));
        ASSERT_TRUE((*f)->Write(std::span<const char>(chunk.data(), chunk.size())));
        ASSERT_TRUE((*f)->Close());
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(Node("/grow.bin").Size, int64_t(round + 1) * kWriters * kChunk) << "round " << round;
  }
}

}  // namespace
}  // namespace halvora::vfs
