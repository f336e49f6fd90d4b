// The node table: creation, lookups, lists, changes, renames with their
// subtree, statistics and the cloud-operation queue.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "db/test_fixture.h"

namespace halvora::db {
namespace {

// Keeps the store's order, so a test comparing these paths checks the listing order as well as
// which nodes came back.
std::vector<std::string> Paths(const std::vector<Node>& ns) {
  std::vector<std::string> out;
  for (const Node& n : ns) out.push_back(n.Path);
  return out;
}

// Walks the whole tree depth-first from inode 1, using an explicit stack of folder inodes. The
// root's own path is never collected, only its descendants. Sorting afterwards makes the result
// independent of the walk order, so tests can compare it with a literal list.
std::vector<std::string> AllPaths(Store& s) {
  std::vector<std::string> out;
  std::vector<int64_t> todo = {1};
  while (!todo.empty()) {
    int64_t p = todo.back();
    todo.pop_back();
    auto kids = s.ListChildren(p);
    // A failed listing is reported as a test failure here; the walk does not stop for it.
    EXPECT_TRUE(kids);
    for (const Node& n : *kids) {
      out.push_back(n.Path);
      if (n.IsDir) todo.push_back(n.Inode);
    }
  }
  // std::string compares characters as unsigned bytes, so bytes 0x80 and above sort after all
  // ASCII, and "/x\xFF" sorts after plain names.
  std::sort(out.begin(), out.end());
  return out;
}

// A path with no leading slash and a trailing slash, "docs/a.txt/", is stored as "/docs/a.txt". A
// new file starts DIRTY, takes both times from the fixture clock now_, and gets a blob path made
// from the blobs folder and its own inode number.
TEST_F(StoreTest, CreateFillsDefaultsAndBlobPath) {
  Node f = MakeFile(1, "docs/a.txt/", 12);
  // Inode 1 is the root, so any created node gets a higher number.
  EXPECT_GT(f.Inode, 1);
  EXPECT_EQ(f.Path, "/docs/a.txt");
  EXPECT_EQ(f.State, "DIRTY");
  EXPECT_EQ(f.Mtime, now_.load());
  EXPECT_EQ(f.Atime, now_.load());
  EXPECT_EQ(f.LocalBlob, dir_ + "/blobs/" + std::to_string(f.Inode));
  EXPECT_EQ(*store_->GetNodeByInode(f.Inode), f);
  EXPECT_EQ(*store_->GetNodeByPath("docs/a.txt"), f) << "lookups normalise the path";

  // "/docs" is created after a file beneath it already exists, so creation checks only its own
  // parent and name, not whether the path's folders exist.
  Node d = MakeDir(1, "/docs");
  EXPECT_EQ(d.LocalBlob, "") << "a folder keeps an empty blob path";
  EXPECT_EQ(store_->GetNodeByInode(d.Inode)->LocalBlob, "");

  // The caller's blob path, state and mtime are kept as given. The inode is always assigned by the
  // store. An atime left at zero is filled from the clock. A mode left at zero is not given a
  // default.
  Node given;
  given.ParentID = 1;
  given.Name = "g";
  given.Path = "/g";
  given.LocalBlob = "/elsewhere/blob";
  given.State = "SYNCED";
  given.Mtime = 7;
  given.Inode = 999;  // ignored
  auto g = store_->CreateNode(given);
  ASSERT_TRUE(g);
  EXPECT_NE(g->Inode, 999);
  EXPECT_EQ(g->LocalBlob, "/elsewhere/blob");
  EXPECT_EQ(g->Mode, 0u) << "mode 0 stays 0";
  EXPECT_EQ(g->Mtime, 7);
  EXPECT_EQ(g->Atime, now_.load());
}

// Two ways to collide are tested: the same path under another parent and name, and the same parent
// and name under another path. Either one is refused, and the row count shows the refused insert
// left nothing behind.
TEST_F(StoreTest, DuplicatesFailAndAddNothing) {
  MakeFile(1, "/a");
  int64_t before = Count("SELECT COUNT(*) FROM nodes");
  // Designated initializers must follow Node's field order, so these lists stay valid only while
  // the struct keeps that order.
  Node same_path{.ParentID = 5, .Name = "other", .Path = "/a"};
  auto r1 = store_->CreateNode(same_path);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind(), base::ErrorKind::kExists);
  Node same_name{.ParentID = 1, .Name = "a", .Path = "/elsewhere/a"};
  EXPECT_FALSE(store_->CreateNode(same_name));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), before);
  // A name in NFD form is the same name as its NFC form.
  MakeFile(1, "/Caf\xC3\xA9");
  // The store brings names to NFC before comparing them, so this create meets the earlier row's
  // (parent, name) pair and is refused.
  Node nfd{.ParentID = 1, .Name = "Cafe\xCC\x81", .Path = "/Cafe\xCC\x81"};
  EXPECT_FALSE(store_->CreateNode(nfd));
}

// Numbering keeps rising even after the highest inode is deleted, and it stays that way across a
// reopen. This matches the AUTOINCREMENT key in the schema used further down.
TEST_F(StoreTest, InodesAreNeverReused) {
  Node a = MakeFile(1, "/a");
  Node b = MakeFile(1, "/b");
  ASSERT_TRUE(store_->DeleteNode(b.Inode));
  Node c = MakeFile(1, "/c");
  EXPECT_GT(c.Inode, b.Inode) << "the highest inode was deleted, yet not given out again";
  ASSERT_TRUE(store_->DeleteNode(c.Inode));
  // Reopen makes the store read the database back from disk, so the next inode must come from a
  // persisted counter rather than from memory.
  Reopen();
  Node d = MakeFile(1, "/d");
  EXPECT_GT(d.Inode, c.Inode);
  EXPECT_GT(a.Inode, 1);
}

TEST_F(StoreTest, LookupsGiveNotFound) {
  auto a = store_->GetNodeByPath("/missing");
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(ErrNotFound));
  EXPECT_EQ(a.error().message(), "node not found");
  EXPECT_TRUE(store_->GetNodeByInode(12345).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->GetNodeByGDriveID("nope").error().Is(ErrNotFound));
  // "//" trims to the empty path, which does not resolve to the root "/".
  EXPECT_TRUE(store_->GetNodeByPath("//").error().Is(ErrNotFound)) << "the empty path names no node";
}

// CountCloudNodes counts only nodes that have a cloud id. Giving an id also moves the node to
// SYNCED, and id lookups are case-sensitive.
TEST_F(StoreTest, CloudIdLookupAndCount) {
  Node a = MakeFile(1, "/a");
  MakeFile(1, "/b");
  EXPECT_EQ(*store_->CountCloudNodes(), 0);
  ASSERT_TRUE(store_->SetGDriveID(a.Inode, "G-1"));
  EXPECT_EQ(store_->GetNodeByGDriveID("G-1")->Inode, a.Inode);
  EXPECT_TRUE(store_->GetNodeByGDriveID("g-1").error().Is(ErrNotFound)) << "exact match";
  EXPECT_EQ(*store_->CountCloudNodes(), 1);
  EXPECT_EQ(store_->GetNodeByInode(a.Inode)->State, "SYNCED");
}

// The expected order is all folders first, then files, each group in byte order. "B.txt" (0x42)
// sorts before "_x" (0x5F), which sorts before "b.txt" (0x62). A name starting with a multi-byte
// UTF-8 lead byte sorts after all of them.
TEST_F(StoreTest, ChildrenFoldersFirstThenByteOrder) {
  Node d = MakeDir(1, "/d");
  MakeFile(d.Inode, "/d/b.txt");
  MakeFile(d.Inode, "/d/B.txt");
  MakeDir(d.Inode, "/d/zdir");
  MakeDir(d.Inode, "/d/Adir");
  MakeFile(d.Inode, "/d/\xC3\xA9t\xC3\xA9");
  MakeFile(d.Inode, "/d/_x");
  auto kids = store_->ListChildren(d.Inode);
  ASSERT_TRUE(kids);
  EXPECT_EQ(Paths(*kids), (std::vector<std::string>{"/d/Adir", "/d/zdir", "/d/B.txt", "/d/_x", "/d/b.txt",
                                                    "/d/\xC3\xA9t\xC3\xA9"}));
  // A parent that does not exist lists as empty rather than as an error.
  EXPECT_TRUE(store_->ListChildren(424242)->empty());

  Node only = MakeDir(1, "/only-folders");
  MakeDir(only.Inode, "/only-folders/b");
  MakeDir(only.Inode, "/only-folders/a");
  EXPECT_EQ(Paths(*store_->ListChildren(only.Inode)),
            (std::vector<std::string>{"/only-folders/a", "/only-folders/b"}));
  EXPECT_EQ(Paths(*store_->ListChildren(1)), (std::vector<std::string>{"/d", "/only-folders"}));
}

// Only paths under "/A/" may change. "/A." and "/A0" sit on either side of that range: '.' is 0x2E
// and '0' is 0x30, around the '/' at 0x2F. So a bound off by one byte in either direction would
// move one of them. "/AB" shares the "/A" prefix but not the slash.
TEST_F(StoreTest, RenameFolderRewritesEveryDescendant) {
  Node a = MakeDir(1, "/A");
  MakeFile(a.Inode, "/A/x");
  Node y = MakeDir(a.Inode, "/A/y");
  Node z = MakeFile(y.Inode, "/A/y/z");
  Node ab = MakeDir(1, "/AB");
  MakeFile(ab.Inode, "/AB/c");
  Node a0 = MakeFile(1, "/A0");  // the byte after "/" must not be caught by the range
  Node adot = MakeFile(1, "/A.");
  // The clock is advanced so that the renamed node's new ctime can be told apart from its creation
  // time.
  now_ += 60;

  ASSERT_TRUE(store_->RenameNode("/A", "/B", 1, "B"));
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/A.", "/A0", "/AB", "/AB/c", "/B", "/B/x", "/B/y",
                                                         "/B/y/z"}));
  Node b = *store_->GetNodeByPath("/B");
  EXPECT_EQ(b.Inode, a.Inode);
  EXPECT_EQ(b.Name, "B");
  // Only the renamed node gets a new name, a new ctime and its destination parent. Its descendants
  // change nothing but their stored path.
  EXPECT_EQ(b.Mtime, a.Mtime) << "a move keeps the content's time";
  EXPECT_EQ(b.Ctime, now_.load());
  Node z2 = *store_->GetNodeByPath("/B/y/z");
  EXPECT_EQ(z2.Inode, z.Inode);
  EXPECT_EQ(z2.ParentID, y.Inode) << "descendants keep parent, name and times";
  EXPECT_EQ(z2.Name, "z");
  EXPECT_EQ(z2.Mtime, z.Mtime);
  EXPECT_EQ(store_->GetNodeByInode(a0.Inode)->Path, "/A0");
  EXPECT_EQ(store_->GetNodeByInode(adot.Inode)->Path, "/A.");
}

TEST_F(StoreTest, RenameTreatsPercentAndUnderscoreAsPlainCharacters) {
  // With LIKE '/a_%/%', "_" and "%" would match "/ab%/..." and "/aXYZ/...".
  Node p = MakeDir(1, "/a_%");
  MakeFile(p.Inode, "/a_%/in");
  Node q = MakeDir(1, "/ab%");
  MakeFile(q.Inode, "/ab%/keep");
  Node r = MakeDir(1, "/aXYZ");
  MakeFile(r.Inode, "/aXYZ/keep");
  // "/a_%x" starts with the renamed folder's text but has no slash after it, so its child must not
  // move.
  Node s = MakeDir(1, "/a_%x");
  MakeFile(s.Inode, "/a_%x/keep");

  ASSERT_TRUE(store_->RenameNode("/a_%", "/moved", 1, "moved"));
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/aXYZ", "/aXYZ/keep", "/a_%x", "/a_%x/keep", "/ab%",
                                                         "/ab%/keep", "/moved", "/moved/in"}));
}

// An NFD path given to create or rename is stored in NFC, in both the path and the name. A lookup
// given the NFD form still finds the NFC row.
TEST_F(StoreTest, RenameNormalisesNonNFCForms) {
  const std::string nfd = "Re\xCC\x81sume\xCC\x81";  // Résumé in NFD
  const std::string nfc = "R\xC3\xA9sum\xC3\xA9";
  Node d = MakeDir(1, "/" + nfd);
  EXPECT_EQ(d.Path, "/" + nfc);
  EXPECT_EQ(d.Name, nfc);
  MakeFile(d.Inode, "/" + nfd + "/cv.pdf");
  ASSERT_TRUE(store_->RenameNode("/" + nfd, "/Old " + nfd, 1, "Old " + nfd));
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/Old " + nfc, "/Old " + nfc + "/cv.pdf"}));
  EXPECT_EQ(store_->GetNodeByPath("/Old " + nfd)->Name, "Old " + nfc);
}

// Bytes that are not valid UTF-8 pass through unchanged in the renamed folder and in its
// children's rewritten paths.
TEST_F(StoreTest, RenameKeepsInvalidUTF8Bytes) {
  const std::string latin1 = "caf\xE9";
  Node d = MakeDir(1, "/" + latin1);
  MakeFile(d.Inode, "/" + latin1 + "/f");
  ASSERT_TRUE(store_->RenameNode("/" + latin1, "/x\xFF", 1, "x\xFF"));
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/x\xFF", "/x\xFF/f"}));
}

// A rename onto an existing file, or onto an empty folder, deletes the target row. The source
// keeps its inode under the target's path, and the source folder's children move with it.
TEST_F(StoreTest, RenameReplacesAFileOrEmptyFolderTarget) {
  Node a = MakeFile(1, "/a");
  Node b = MakeFile(1, "/b");
  ASSERT_TRUE(store_->RenameNode("/a", "/b", 1, "b"));
  EXPECT_EQ(store_->GetNodeByPath("/b")->Inode, a.Inode);
  EXPECT_TRUE(store_->GetNodeByInode(b.Inode).error().Is(ErrNotFound));

  Node src = MakeDir(1, "/src");
  MakeFile(src.Inode, "/src/k");
  Node empty = MakeDir(1, "/empty");
  ASSERT_TRUE(store_->RenameNode("/src", "/empty", 1, "empty"));
  EXPECT_EQ(store_->GetNodeByPath("/empty")->Inode, src.Inode);
  EXPECT_TRUE(store_->GetNodeByInode(empty.Inode).error().Is(ErrNotFound));
  EXPECT_TRUE(store_->GetNodeByPath("/empty/k"));
}

// A file the mount program hides keeps in its row the path the user
// removed it from, and a later move forgets it. A store made before rows
// had that place takes it on opening.
TEST_F(StoreTest, RenameKeepsThePathAHiddenFileWasRemovedFrom) {
  // The store is closed and its database, WAL and shared-memory files are removed. Without this, a
  // leftover WAL could be replayed onto the hand-made database below.
  store_.reset();
  for (const char* suffix : {"", "-wal", "-shm"}) ASSERT_TRUE(base::RemoveAll(DBPath() + suffix));
  {
    // Raw works on the database directly, so the table can be written in the older shape the
    // comment above describes.
    auto c = Raw();
    ASSERT_TRUE(c->ExecScript(
        "CREATE TABLE nodes (inode INTEGER PRIMARY KEY AUTOINCREMENT, parent_id INTEGER NOT NULL,"
        " name TEXT NOT NULL, path TEXT NOT NULL UNIQUE, is_dir BOOLEAN NOT NULL DEFAULT 0,"
        " size INTEGER NOT NULL DEFAULT 0, mode INTEGER NOT NULL, mtime INTEGER NOT NULL, atime INTEGER NOT NULL,"
        " state TEXT NOT NULL CHECK (state IN ('DIRTY', 'SYNCED', 'CLOUD_ONLY')), gdrive_id TEXT DEFAULT '',"
        " md5_hash TEXT DEFAULT '', local_blob TEXT DEFAULT '', pinned BOOLEAN NOT NULL DEFAULT 0,"
        " origin_path TEXT DEFAULT '', ctime INTEGER NOT NULL DEFAULT 0, UNIQUE (parent_id, name));"
        "INSERT INTO nodes (inode, parent_id, name, path, is_dir, mode, mtime, atime, state) VALUES"
        " (1, 0, '', '/', 1, 493, 0, 0, 'SYNCED'), (2, 1, 'old.txt', '/old.txt', 0, 420, 0, 0, 'DIRTY');"));
  }
  // Reopening this older database must add the removed-from place. The pre-existing row then reads
  // as "" rather than as an error.
  Reopen();
  // value_or turns a failed call into a string that can never be a real result, so a failure shows
  // up as a mismatch.
  EXPECT_EQ(store_->RemovedFrom(2).value_or("<error>"), "");

  Node kept = MakeFile(1, "/docs.txt");
  // The fifth argument is an empty list of cloud operations and the sixth is the path the file was
  // removed from. Both nodes keep that path across the reopen that follows.
  ASSERT_TRUE(store_->RenameNode("/docs.txt", "/.hidden-1", 1, ".hidden-1", {}, "/docs.txt"));
  ASSERT_TRUE(store_->RenameNode("/old.txt", "/.hidden-2", 1, ".hidden-2", {}, "/old.txt"));
  Reopen();
  EXPECT_EQ(store_->RemovedFrom(kept.Inode).value_or("<error>"), "/docs.txt");
  EXPECT_EQ(store_->RemovedFrom(2).value_or("<error>"), "/old.txt");

  // A rename that passes no removed-from path clears the recorded one.
  ASSERT_TRUE(store_->RenameNode("/.hidden-1", "/back.txt", 1, "back.txt"));
  EXPECT_EQ(store_->RemovedFrom(kept.Inode).value_or("<error>"), "");
  ASSERT_TRUE(store_->DeleteNode(2));
  // Once the row is deleted, the lookup fails with NotFound instead of returning "".
  EXPECT_TRUE(store_->RemovedFrom(2).error().Is(ErrNotFound));
}

// A folder, or a file, renamed onto a folder that still has children is refused with kNotEmpty.
// The whole tree is left as it was.
TEST_F(StoreTest, RenameOntoNonEmptyFolderIsRefused) {
  Node src = MakeDir(1, "/src");
  MakeFile(src.Inode, "/src/one");
  Node dst = MakeDir(1, "/dst");
  Node kid = MakeFile(dst.Inode, "/dst/two");
  auto r = store_->RenameNode("/src", "/dst", 1, "dst");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kNotEmpty);
  // Nothing changed: the transaction was rolled back whole.
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/dst", "/dst/two", "/src", "/src/one"}));
  EXPECT_EQ(store_->GetNodeByPath("/dst")->Inode, dst.Inode);
  EXPECT_EQ(store_->GetNodeByInode(kid.Inode)->ParentID, dst.Inode);

  Node f = MakeFile(1, "/file");
  EXPECT_EQ(store_->RenameNode("/file", "/dst", 1, "dst").error().kind(), base::ErrorKind::kNotEmpty);
  EXPECT_EQ(store_->GetNodeByInode(f.Inode)->Path, "/file");
}

// Four refusals are checked. A missing source gives NotFound. Moving a folder into its own
// subtree, renaming the root, and renaming onto the root each give kInvalid.
TEST_F(StoreTest, RenameRefusals) {
  Node a = MakeDir(1, "/a");
  MakeDir(a.Inode, "/a/b");
  auto missing = store_->RenameNode("/nope", "/x", 1, "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(store_->RenameNode("/a", "/a/b/c", 0, "c").error().kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(store_->RenameNode("/", "/x", 1, "x").error().kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(store_->RenameNode("/a/b", "/", 0, "").error().kind(), base::ErrorKind::kInvalid);
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/a", "/a/b"}));
  // Renaming a node onto its own path only touches its ctime.
  now_ += 5;
  // "/a/" normalises to "/a", the node's own path.
  ASSERT_TRUE(store_->RenameNode("/a", "/a/", 1, "a"));
  EXPECT_EQ(store_->GetNodeByPath("/a")->Ctime, now_.load());
  EXPECT_EQ(AllPaths(*store_), (std::vector<std::string>{"/a", "/a/b"}));
}

// Only the moved folder's parent changes. Its child still points at the same inode, because a move
// never renumbers nodes.
TEST_F(StoreTest, RenameMovesIntoAnotherFolder) {
  Node a = MakeDir(1, "/a");
  Node f = MakeDir(a.Inode, "/a/f");
  MakeFile(f.Inode, "/a/f/1");
  Node b = MakeDir(1, "/b");
  ASSERT_TRUE(store_->RenameNode("/a/f", "/b/g", b.Inode, "g"));
  Node g = *store_->GetNodeByPath("/b/g");
  EXPECT_EQ(g.Inode, f.Inode);
  EXPECT_EQ(g.ParentID, b.Inode);
  EXPECT_EQ(store_->GetNodeByPath("/b/g/1")->ParentID, f.Inode);
  EXPECT_TRUE(store_->ListChildren(a.Inode)->empty());
}

// The drive looks at the node before the rename's transaction, and its
// first upload may be recorded in between: the move the drive hands over
// carries the cloud id the node has as the rename commits, and is left out
// when it has none.
TEST_F(StoreTest, RenameQueuesItsMoveWithTheCloudIdTheNodeHasThen) {
  Node a = MakeDir(1, "/a");
  Node b = MakeDir(1, "/b");
  Node f = MakeFile(a.Inode, "/a/f");
  Node local = MakeFile(a.Inode, "/a/local");
  // Builds the move as the drive would hand it over, taking its source path from the node before
  // the rename. For "/b/g", rfind finds the last '/' at index 2, so NewName is "g".
  auto moveOf = [](const Node& n, const std::string& to, const std::string& id) {
    return CloudOp{.OpType = "MOVE",
                   .Inode = n.Inode,
                   .GDriveID = id,
                   .SrcPath = n.Path,
                   .DstPath = to,
                   .ParentGDriveID = "cloud-b",
                   .NewName = to.substr(to.rfind('/') + 1)};
  };

  // The op carries no id and the node was never uploaded, so the store queues nothing for it.
  const CloudOp none = moveOf(local, "/b/local", "");
  ASSERT_TRUE(store_->RenameNode("/a/local", "/b/local", b.Inode, "local", std::span(&none, 1)));
  EXPECT_TRUE(store_->ListPendingCloudOps(10)->empty()) << "nothing in the cloud to move";

  // The op below is still built with an empty id. The queued op's "cloud-f" can therefore only
  // come from the row as the rename commits.
  ASSERT_TRUE(store_->SetGDriveID(f.Inode, "cloud-f"));  // uploaded after the drive looked
  const CloudOp looked = moveOf(f, "/b/g", "");
  ASSERT_TRUE(store_->RenameNode("/a/f", "/b/g", b.Inode, "g", std::span(&looked, 1)));
  auto ops = *store_->ListPendingCloudOps(10);
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].OpType, "MOVE");
  EXPECT_EQ(ops[0].Inode, f.Inode);
  EXPECT_EQ(ops[0].GDriveID, "cloud-f");
  EXPECT_EQ(ops[0].DstPath, "/b/g");
  // The parent's cloud id and the new name come from the op as handed over.
  EXPECT_EQ(ops[0].ParentGDriveID, "cloud-b");
  EXPECT_EQ(ops[0].NewName, "g");
}

// A move leaves the file's mtime and atime alone and sets its ctime. Both the folder it left and
// the folder it joined take the current time as mtime and ctime.
TEST_F(StoreTest, RenameKeepsTheMtimeAndMovesCtimeAndBothFoldersTimes) {
  Node a = MakeDir(1, "/a");
  Node b = MakeDir(1, "/b");
  Node f = MakeFile(a.Inode, "/a/f");
  // The argument order is atime, then mtime, as the checks below show: atime 1000 and mtime 2000.
  ASSERT_TRUE(store_->UpdateTimes(f.Inode, 1000, 2000));  // as rsync sets a copy's times
  now_ = 1'700'000'100;
  ASSERT_TRUE(store_->RenameNode("/a/f", "/b/g", b.Inode, "g"));
  Node g = *store_->GetNodeByPath("/b/g");
  EXPECT_EQ(g.Mtime, 2000) << "a move is no change of content";
  EXPECT_EQ(g.Atime, 1000);
  EXPECT_EQ(g.Ctime, now_);
  for (const char* folder : {"/a", "/b"}) {
    Node d = *store_->GetNodeByPath(folder);
    EXPECT_EQ(d.Mtime, now_) << folder;
    EXPECT_EQ(d.Ctime, now_) << folder;
  }
  // The root was neither source nor destination here, so its times stay where they were.
  EXPECT_EQ(store_->GetNodeByInode(1)->Mtime, 1'700'000'000) << "an untouched folder keeps its times";
}

// Each step advances the clock by 10 seconds and then checks that folder d's mtime and ctime both
// equal the new time.
TEST_F(StoreTest, FolderTimesFollowEntriesAddedAndRemoved) {
  Node d = MakeDir(1, "/d");
  struct Step {
    const char* what;
    std::function<void()> run;
  };
  Node f;
  // The steps share f by reference, so the delete step depends on the first step having run. An
  // ASSERT inside a lambda returns only from that lambda, and the loop goes on.
  const Step steps[] = {
      {"create a file", [&] { f = MakeFile(d.Inode, "/d/f"); }},
      {"create a folder", [&] { MakeDir(d.Inode, "/d/sub"); }},
      {"rename inside", [&] { ASSERT_TRUE(store_->RenameNode("/d/f", "/d/g", d.Inode, "g")); }},
      {"delete", [&] { ASSERT_TRUE(store_->DeleteNode(f.Inode)); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    now_ += 10;
    s.run();
    Node after = *store_->GetNodeByInode(d.Inode);
    EXPECT_EQ(after.Mtime, now_);
    EXPECT_EQ(after.Ctime, now_);
  }
}

// A mode change sets only the ctime. The mtime of 20 set by UpdateTimes survives it.
TEST_F(StoreTest, ModeAndTimeChangesMoveOnlyTheCtime) {
  Node f = MakeFile(1, "/f");
  ASSERT_TRUE(store_->UpdateTimes(f.Inode, 10, 20));
  now_ += 5;
  ASSERT_TRUE(store_->UpdateMode(f.Inode, 0600));
  Node n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.Mtime, 20);
  EXPECT_EQ(n.Ctime, now_);
}

// There are ten nested folders, each holding 100 files: 10 + 1000 = 1010 rows whose path starts
// with "/renamed/". The renamed folder itself lacks the trailing slash and is not counted.
TEST_F(StoreTest, DeeplyNestedRenameOfAThousandDescendants) {
  Node top = MakeDir(1, "/top");
  int64_t parent = top.Inode;
  std::string path = "/top";
  for (int i = 0; i < 10; ++i) {
    path += "/d" + std::to_string(i);
    parent = MakeDir(parent, path).Inode;
    for (int j = 0; j < 100; ++j) MakeFile(parent, path + "/f" + std::to_string(j));
  }
  ASSERT_TRUE(store_->RenameNode("/top", "/renamed", 1, "renamed"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE path LIKE '/top%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE substr(path, 1, 9) = '/renamed/'"), 1010);
}

// A write sets size, mtime and atime to the write's values and makes the node DIRTY again, even
// after SetGDriveID had made it SYNCED.
TEST_F(StoreTest, NodeUpdates) {
  Node f = MakeFile(1, "/f", 1);
  ASSERT_TRUE(store_->SetGDriveID(f.Inode, "g"));
  ASSERT_TRUE(store_->UpdateAfterWrite(f.Inode, 99, 1234));
  Node n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.Size, 99);
  EXPECT_EQ(n.Mtime, 1234);
  EXPECT_EQ(n.Atime, 1234);
  EXPECT_EQ(n.State, "DIRTY");
  // The same write recorded again leaves the store's log as it was; any
  // change (here the state, then the size) is written.
  auto logSize = [&] { return std::filesystem::file_size(DBPath() + "-wal"); };
  const auto log_before = logSize();
  ASSERT_TRUE(store_->UpdateAfterWrite(f.Inode, 99, 1234));
  EXPECT_EQ(logSize(), log_before);
  // MarkSynced takes the inode, cloud id, hash and atime. Here it makes the node SYNCED, so
  // repeating the same write has a state to change back.
  ASSERT_TRUE(store_->MarkSynced(f.Inode, "", "", 1234));
  ASSERT_TRUE(store_->UpdateAfterWrite(f.Inode, 99, 1234));
  EXPECT_EQ(store_->GetNodeByInode(f.Inode)->State, "DIRTY");
  const auto after_state = logSize();
  EXPECT_GT(after_state, log_before);
  ASSERT_TRUE(store_->UpdateAfterWrite(f.Inode, 100, 1234));
  EXPECT_EQ(store_->GetNodeByInode(f.Inode)->Size, 100);
  EXPECT_GT(logSize(), after_state);
  // UpdateTimes runs last, so its atime of 60 overrides the earlier UpdateAtime.
  ASSERT_TRUE(store_->UpdateAtime(f.Inode, 50));
  ASSERT_TRUE(store_->UpdateMode(f.Inode, 0600));
  ASSERT_TRUE(store_->UpdateTimes(f.Inode, 60, 70));
  n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.Atime, 60);
  EXPECT_EQ(n.Mtime, 70);
  EXPECT_EQ(n.Mode, 0600u);
  ASSERT_TRUE(store_->MarkSynced(f.Inode, "gid", "abc", 80));
  n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.State, "SYNCED");
  EXPECT_EQ(n.GDriveID, "gid");
  EXPECT_EQ(n.MD5Hash, "abc");
  EXPECT_EQ(n.Atime, 80);
  // Going cloud-only changes the state but keeps the blob path.
  ASSERT_TRUE(store_->MarkCloudOnly(f.Inode));
  n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.State, "CLOUD_ONLY");
  EXPECT_EQ(n.LocalBlob, f.LocalBlob) << "the blob path stays recorded";
  ASSERT_TRUE(store_->SetPinned(f.Inode, true));
  EXPECT_TRUE(store_->GetNodeByInode(f.Inode)->Pinned);
  // The arguments are size, mtime and the origin path recorded for an offloaded file.
  ASSERT_TRUE(store_->UpdateOffloadedMeta(f.Inode, 5, 6, "/Users/u/Downloads/f"));
  n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.Size, 5);
  EXPECT_EQ(n.Mtime, 6);
  EXPECT_EQ(n.OriginPath, "/Users/u/Downloads/f");

  // A missing inode is no error and changes nothing.
  int64_t before = Count("SELECT total_changes()");
  EXPECT_TRUE(store_->UpdateAtime(99999, 1));
  EXPECT_TRUE(store_->MarkCloudOnly(99999));
  EXPECT_TRUE(store_->DeleteNode(99999));
  EXPECT_EQ(before, Count("SELECT total_changes()"));
}

// An empty id keeps the stored id and hash, even though a new hash is passed. An id that is
// already set is not replaced by a different one. The state and atime are updated in either case.
TEST_F(StoreTest, MarkSyncedWithEmptyIdKeepsCloudFields) {
  Node f = MakeFile(1, "/f");
  ASSERT_TRUE(store_->MarkSynced(f.Inode, "gid", "md5", 10));
  ASSERT_TRUE(store_->UpdateAfterWrite(f.Inode, 3, 20));
  ASSERT_TRUE(store_->MarkSynced(f.Inode, "", "newmd5", 30));
  Node n = *store_->GetNodeByInode(f.Inode);
  EXPECT_EQ(n.GDriveID, "gid");
  EXPECT_EQ(n.MD5Hash, "md5");
  EXPECT_EQ(n.State, "SYNCED");
  EXPECT_EQ(n.Atime, 30);
  ASSERT_TRUE(store_->MarkSynced(f.Inode, "other", "", 31));
  EXPECT_EQ(store_->GetNodeByInode(f.Inode)->GDriveID, "gid");
}

// The upload's mark with its activity row: the mark commits whatever the
// check says, the row only when it held, and the check sees the node as
// marked.
TEST_F(StoreTest, MarkSyncedLoggedLogsOnlyWhatTheCheckHeld) {
  ActivityEntry row;
  row.EventType = "upload";
  row.Message = "Synced f";
  row.Bytes = 7;
  for (bool holds : {false, true}) {
    SCOPED_TRACE(holds ? "held" : "did not hold");
    Node f = MakeFile(1, holds ? "/held" : "/changed", 7);
    row.Path = f.Path;
    Node seen;
    auto still = [&](const Node& n) {
      seen = n;
      return holds;
    };
    auto r = store_->MarkSyncedLogged(f.Inode, "gid-" + f.Name, "md5", 40, still, row);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, holds);
    EXPECT_EQ(seen.State, "SYNCED");
    EXPECT_EQ(seen.GDriveID, "gid-" + f.Name);
    Node n = *store_->GetNodeByInode(f.Inode);
    EXPECT_EQ(n.State, "SYNCED");
    EXPECT_EQ(n.GDriveID, "gid-" + f.Name);
    EXPECT_EQ(n.MD5Hash, "md5");
    EXPECT_EQ(n.Atime, 40);
    auto log = *store_->ListRecentActivity(10);
    const bool logged = std::any_of(log.begin(), log.end(), [&](const ActivityEntry& a) {
      return a.Path == f.Path && a.EventType == "upload" && a.Message == "Synced f" && a.Bytes == 7;
    });
    EXPECT_EQ(logged, holds);
  }

  const int64_t rows = Count("SELECT count(*) FROM activity_log");
  bool asked = false;
  auto gone = store_->MarkSyncedLogged(
      99999, "g", "m", 1, [&](const Node&) { return asked = true; }, row);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
  // For a missing inode the store fails with NotFound before the check is ever called, and it adds
  // no activity row.
  EXPECT_FALSE(asked);
  EXPECT_EQ(Count("SELECT count(*) FROM activity_log"), rows);
}

// Deleting a folder does not delete its children. The child row stays, still pointing at a parent
// that no longer exists.
TEST_F(StoreTest, DeleteNodeLeavesChildren) {
  Node d = MakeDir(1, "/d");
  Node k = MakeFile(d.Inode, "/d/k");
  ASSERT_TRUE(store_->DeleteNode(d.Inode));
  EXPECT_TRUE(store_->GetNodeByInode(k.Inode));
}

// A stale candidate is a SYNCED file with a cloud id, not pinned, whose atime is older than the
// given number of days, listed oldest atime first. With 30 days, /stale-old (40) and /stale-less
// (31) qualify. /fresh (29) is too recent. /pinned, /no-cloud and /cloud fail the other rules, and
// /dir is a folder.
TEST_F(StoreTest, TieringCandidates) {
  const int64_t now = now_.load();
  const int64_t day = 86400;
  auto file = [&](const std::string& p, const char* state, const char* gid, bool pinned, int64_t atime,
                  int64_t mtime) {
    Node n{.ParentID = 1, .Name = p.substr(1), .Path = p, .Mode = 0644, .Mtime = mtime, .Atime = atime,
           .State = state, .GDriveID = gid, .Pinned = pinned};
    auto r = store_->CreateNode(n);
    EXPECT_TRUE(r) << r.error().message();
    return *r;
  };
  file("/stale-old", "SYNCED", "g1", false, now - 40 * day, now - 40 * day);
  file("/stale-less", "SYNCED", "g2", false, now - 31 * day, now - 40 * day);
  file("/fresh", "SYNCED", "g3", false, now - 29 * day, now - 40 * day);
  file("/pinned", "SYNCED", "g4", true, now - 50 * day, now - 40 * day);
  file("/no-cloud", "SYNCED", "", false, now - 50 * day, now - 40 * day);
  file("/dirty-old", "DIRTY", "g5", false, now - 50 * day, now - 100);
  file("/dirty-new", "DIRTY", "", false, now - 50 * day, now - 10);
  file("/dirty-older", "DIRTY", "", false, now - 50 * day, now - 200);
  file("/cloud", "CLOUD_ONLY", "g6", false, now - 50 * day, now - 40 * day);
  // The folder is SYNCED, has an id and is 60 days old, yet it never appears in any candidate
  // list.
  Node d{.ParentID = 1, .Name = "dir", .Path = "/dir", .IsDir = true, .Mode = 0755, .Atime = now - 60 * day,
         .State = "SYNCED", .GDriveID = "g7"};
  ASSERT_TRUE(store_->CreateNode(d));

  EXPECT_EQ(Paths(*store_->ListStaleCandidates(30)), (std::vector<std::string>{"/stale-old", "/stale-less"}));
  // These are the same filters without the age limit, still oldest atime first, cut to the given
  // count.
  EXPECT_EQ(Paths(*store_->ListOldestSyncedCandidates(10)),
            (std::vector<std::string>{"/stale-old", "/stale-less", "/fresh"}));
  EXPECT_EQ(Paths(*store_->ListOldestSyncedCandidates(1)), (std::vector<std::string>{"/stale-old"}));
  // A dirty candidate is a DIRTY file whose mtime is at or before now minus the debounce in
  // seconds, listed oldest mtime first. With 30, /dirty-new (mtime now-10) is too recent. With
  // 100, /dirty-old (exactly now-100) still counts. Having a cloud id does not matter.
  EXPECT_EQ(Paths(*store_->ListDirtyCandidates(30)),
            (std::vector<std::string>{"/dirty-older", "/dirty-old"}));
  EXPECT_EQ(Paths(*store_->ListDirtyCandidates(100)),
            (std::vector<std::string>{"/dirty-older", "/dirty-old"})) << "at or before now minus the debounce";
  EXPECT_EQ(Paths(*store_->ListDirtyCandidates(0)).size(), 3u);
  for (int64_t debounce : {0, 30, 100, 1000}) {
    std::vector<int64_t> want;
    const auto nodes = store_->ListDirtyCandidates(debounce);
    for (const Node& n : *nodes) want.push_back(n.Inode);
    EXPECT_EQ(*store_->ListDirtyCandidateInodes(debounce), want) << "the inodes alone, in the same order";
  }
  // Ages past any time the clock can hold mean "never", not a wrapped
  // negative age that matches every file.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(store_->ListStaleCandidates(huge)->empty());
  EXPECT_TRUE(store_->ListStaleCandidates(huge / 86400 + 1)->empty());
  EXPECT_TRUE(store_->ListDirtyCandidates(huge)->empty());
  EXPECT_TRUE(store_->ListDirtyCandidateInodes(huge)->empty());
}

// Dirty folders are folders with no cloud id, ordered by path length: "/a" (2), "/a/bb" (5),
// "/a/bb/c" (7). SetGDriveID on /zz made it SYNCED and keeps it out, files are never listed, and
// the root does not appear.
TEST_F(StoreTest, DirtyDirsShortestPathFirst) {
  Node a = MakeDir(1, "/a");
  Node ab = MakeDir(a.Inode, "/a/bb");
  MakeDir(ab.Inode, "/a/bb/c");
  Node synced = MakeDir(1, "/zz");
  ASSERT_TRUE(store_->SetGDriveID(synced.Inode, "g"));
  MakeFile(1, "/f");
  EXPECT_EQ(Paths(*store_->ListDirtyDirs()), (std::vector<std::string>{"/a", "/a/bb", "/a/bb/c"}));
}

TEST_F(StoreTest, StatsOnRootOnlyAndOnAFewFiles) {
  auto empty = store_->Stats();
  ASSERT_TRUE(empty);
  // With only the root present every count is zero, because the root is not counted as a folder.
  EXPECT_EQ(*empty, StorageStats{});

  Node d = MakeDir(1, "/d");
  Node a = MakeFile(d.Inode, "/d/a", 10);
  Node b = MakeFile(1, "/b", 20);
  Node c = MakeFile(1, "/c", 40);
  MakeFile(1, "/e", 80);
  ASSERT_TRUE(store_->MarkSynced(b.Inode, "g", "m", 1));
  ASSERT_TRUE(store_->MarkSynced(c.Inode, "g2", "m", 1));
  ASSERT_TRUE(store_->MarkCloudOnly(c.Inode));
  ASSERT_TRUE(store_->EnqueueCloudOp(CloudOp{.OpType = "DELETE", .GDriveID = "x"}));
  // The files are a (10, DIRTY), b (20, SYNCED), c (40, CLOUD_ONLY) and e (80, DIRTY). Local cache
  // bytes are 10 + 20 + 80 = 110, everything not cloud-only. The virtual total is 150, which is
  // 110 plus c's 40. Saved bytes equal the cloud-only 40. The one queued op is counted as pending.
  auto s = store_->Stats();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->TotalFiles, 4);
  EXPECT_EQ(s->TotalDirs, 1);
  EXPECT_EQ(s->DirtyFiles, 2);
  EXPECT_EQ(s->SyncedFiles, 1);
  EXPECT_EQ(s->CloudOnlyFiles, 1);
  EXPECT_EQ(s->LocalCacheBytes, 110);
  EXPECT_EQ(s->CloudOnlyBytes, 40);
  EXPECT_EQ(s->TotalVirtual, 150);
  EXPECT_EQ(s->SavedDiskBytes, 40);
  EXPECT_EQ(s->PendingOps, 1);
  (void)a;
}

// Matching ignores ASCII case, so "REPORT" finds both "report-N.txt" and "Reports". Folders come
// first, then newer mtimes: each report file is made 10 seconds after the last, so report-4 leads
// the files.
TEST_F(StoreTest, SearchNodes) {
  for (int i = 0; i < 5; ++i) {
    now_ += 10;
    MakeFile(1, "/report-" + std::to_string(i) + ".txt");
  }
  MakeDir(1, "/Reports");
  MakeFile(1, "/other");
  MakeFile(1, "/\xC3\x89t\xC3\xA9.txt");  // Été.txt

  auto r = store_->SearchNodes("REPORT", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"/Reports", "/report-4.txt", "/report-3.txt", "/report-2.txt",
                                                 "/report-1.txt", "/report-0.txt"}));
  EXPECT_EQ(store_->SearchNodes("report", 3)->size(), 3u);
  EXPECT_EQ(store_->SearchNodes("report", 3)->front().Path, "/Reports") << "folders first";
  auto everything = store_->SearchNodes("", 100);
  ASSERT_TRUE(everything);
  for (const Node& n : *everything) EXPECT_NE(n.Inode, 1) << "never the root";
  // An empty query matches every node except the root: five reports, /Reports, /other and the
  // accented file make 8.
  EXPECT_EQ(store_->SearchNodes("", 100)->size(), 8u);
  // Non-ASCII letters are matched as they are written, in either normal form.
  EXPECT_EQ(Paths(*store_->SearchNodes("\xC3\x89t\xC3\xA9", 10)), (std::vector<std::string>{"/\xC3\x89t\xC3\xA9.txt"}));
  EXPECT_EQ(Paths(*store_->SearchNodes("E\xCC\x81t", 10)), (std::vector<std::string>{"/\xC3\x89t\xC3\xA9.txt"}));
  // The query is text: "%", "_" and "\\" match only themselves.
  MakeFile(1, "/50%_off\\sale.txt");
  // An "_" that worked as a wildcard would match "report-1"; taken literally it finds nothing.
  EXPECT_EQ(store_->SearchNodes("report_1", 10)->size(), 0u);
  EXPECT_EQ(Paths(*store_->SearchNodes("%", 10)), (std::vector<std::string>{"/50%_off\\sale.txt"}));
  EXPECT_EQ(Paths(*store_->SearchNodes("_", 10)), (std::vector<std::string>{"/50%_off\\sale.txt"}));
  EXPECT_EQ(Paths(*store_->SearchNodes("f\\s", 10)), (std::vector<std::string>{"/50%_off\\sale.txt"}));
  EXPECT_EQ(store_->SearchNodes("f\\_", 10)->size(), 0u);
}

// Hashed files are files with an MD5 whose size meets the minimum. /a (100) passes at 50 and /b
// (10) does not. /c has no hash, and /d is a folder, so neither is listed even at minimum 0.
TEST_F(StoreTest, HashedFiles) {
  Node a = MakeFile(1, "/a", 100);
  Node b = MakeFile(1, "/b", 10);
  MakeFile(1, "/c", 1000);
  Node d = MakeDir(1, "/d");
  ASSERT_TRUE(store_->MarkSynced(a.Inode, "g", "m1", 1));
  ASSERT_TRUE(store_->MarkSynced(b.Inode, "g", "m2", 1));
  ASSERT_TRUE(store_->MarkSynced(d.Inode, "g", "m3", 1));
  EXPECT_EQ(Paths(*store_->ListHashedFiles(50)), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(store_->ListHashedFiles(0)->size(), 2u);
}

// Only files of "/Mac/" with a place to go back to have a link of ours
// somewhere: an archive also remembers its folder, and a file merely put
// under "/Mac" through the drive remembers nothing.
TEST_F(StoreTest, OffloadedFilesAreTheMacFilesWithAnOrigin) {
  Node mac = MakeDir(1, "/Mac");
  Node docs = MakeDir(mac.Inode, "/Mac/Documents");
  Node a = MakeFile(docs.Inode, "/Mac/Documents/a_b.bin", 10);
  Node plain = MakeFile(docs.Inode, "/Mac/Documents/plain.bin", 10);
  Node archive = MakeFile(1, "/Macro.tar.gz", 10);
  Node near = MakeFile(1, "/Mac_b", 10);
  ASSERT_TRUE(store_->UpdateOffloadedMeta(a.Inode, 10, 1, "/home/u/Documents/a_b.bin"));
  ASSERT_TRUE(store_->UpdateOffloadedMeta(archive.Inode, 10, 1, "/home/u/Macro"));
  ASSERT_TRUE(store_->UpdateOffloadedMeta(near.Inode, 10, 1, "/home/u/Mac_b"));
  ASSERT_TRUE(store_->UpdateOffloadedMeta(docs.Inode, 0, 1, "/home/u/Documents"));
  (void)plain;
  auto got = store_->ListOffloadedFiles();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got), (std::vector<std::string>{"/Mac/Documents/a_b.bin"}));
}

// ListPendingCloudOps returns ops in the order they were queued, cut to the limit. A CreatedAt of
// zero is filled from the clock, while 77 is kept. Attempts and LastError are stored as given.
TEST_F(StoreTest, CloudOpQueue) {
  ASSERT_TRUE(store_->EnqueueCloudOp(CloudOp{.OpType = "DELETE", .Inode = 5, .GDriveID = "g1"}));
  ASSERT_TRUE(store_->EnqueueCloudOp(CloudOp{.OpType = "MOVE", .GDriveID = "g1", .SrcPath = "/a", .DstPath = "/b",
                                             .ParentGDriveID = "p", .NewName = "b", .Attempts = 2,
                                             .LastError = "e", .CreatedAt = 77}));
  ASSERT_TRUE(store_->EnqueueCloudOp(CloudOp{.OpType = "MKDIR", .Inode = 9}));
  EXPECT_FALSE(store_->EnqueueCloudOp(CloudOp{.OpType = "BOGUS"})) << "kinds are checked";
  auto ops = store_->ListPendingCloudOps(2);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 2u);
  EXPECT_EQ((*ops)[0].OpType, "DELETE");
  EXPECT_EQ((*ops)[0].CreatedAt, now_.load());
  EXPECT_EQ((*ops)[1].CreatedAt, 77);
  EXPECT_EQ((*ops)[1].Attempts, 2);
  EXPECT_EQ((*ops)[1].LastError, "e");
  EXPECT_EQ((*ops)[1].NewName, "b");
  // Recording an error raises the op's attempts by one and stores the message.
  ASSERT_TRUE(store_->MarkCloudOpError((*ops)[0].ID, "boom"));
  auto again = *store_->ListPendingCloudOps(10);
  EXPECT_EQ(again[0].Attempts, 1);
  EXPECT_EQ(again[0].LastError, "boom");
  // Only ops matching both the id and the kind are removed. The DELETE for g1 stays, leaving
  // DELETE then MKDIR.
  ASSERT_TRUE(store_->CancelCloudOps("g1", "MOVE"));
  again = *store_->ListPendingCloudOps(10);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].OpType, "MKDIR");
  ASSERT_TRUE(store_->DeleteCloudOp(again[0].ID));
  EXPECT_EQ(store_->ListPendingCloudOps(10)->size(), 1u);
}

// The queue's operations owed to clouds other than the one whose ids start
// with a prefix (the status page's count and list), and a batch taken off
// the queue together.
TEST_F(StoreTest, CloudOpsOutsideAPrefixAndBatchedRemoval) {
  // For "sim-", the ids "sim.next", "sim" and "Sim-upper" are outside. '.' (0x2E) sorts just after
  // '-' (0x2D), so "sim.next" falls right past the prefix's range. "sim" is too short, and the
  // match is case-sensitive. The op with an empty id is never counted as outside. An empty prefix
  // leaves nothing outside.
  const std::vector<std::string> ids = {"sim-1",   "google-a", "sim-file-2", "",     "sil-z",
                                        "sim.next", "zz-last", "sim-",       "sim",  "Sim-upper"};
  for (const auto& id : ids) ASSERT_TRUE(store_->EnqueueCloudOp(CloudOp{.OpType = "DELETE", .GDriveID = id}));
  struct Case {
    std::string prefix;
    std::vector<std::string> outside;  // in queue order
  } cases[] = {
      {"sim-", {"google-a", "sil-z", "sim.next", "zz-last", "sim", "Sim-upper"}},
      {"google-", {"sim-1", "sim-file-2", "sil-z", "sim.next", "zz-last", "sim-", "sim", "Sim-upper"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("prefix " + c.prefix);
    EXPECT_EQ(store_->CountCloudOpsOutside(c.prefix).value_or(-1), static_cast<int64_t>(c.outside.size()));
    auto listed = store_->ListCloudOpsOutside(c.prefix, 100);
    ASSERT_TRUE(listed);
    std::vector<std::string> got;
    for (const auto& op : *listed) got.push_back(op.GDriveID);
    EXPECT_EQ(got, c.outside);
    auto first = store_->ListCloudOpsOutside(c.prefix, 2);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), std::min<size_t>(2, c.outside.size()));
  }

  auto all = *store_->ListPendingCloudOps(100);
  // This removes the ops at queue positions 0, 2 and 5, whose ids are "sim-1", "sim-file-2" and
  // "sim.next", in one call.
  std::vector<int64_t> gone = {all[0].ID, all[2].ID, all[5].ID};
  ASSERT_TRUE(store_->DeleteCloudOps(gone));
  auto left = *store_->ListPendingCloudOps(100);
  EXPECT_EQ(left.size(), ids.size() - gone.size());
  for (const auto& op : left) EXPECT_TRUE(op.ID != gone[0] && op.ID != gone[1] && op.ID != gone[2]);
  EXPECT_EQ(store_->Stats()->PendingOps, static_cast<int64_t>(left.size())) << "the kept count follows";
}

// Keys come out in a fixed order. gdrive_id, md5_hash and origin_path are left out while empty,
// which gives 12 keys, and setting all three gives 15. The statistics always list all ten fields.
TEST_F(StoreTest, NodeJSON) {
  Node f = MakeFile(1, "/f", 3);
  auto j = ToJSON(f);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"inode", "parent_id", "name", "path", "is_dir", "size", "mode", "mtime",
                                            "atime", "state", "local_blob", "pinned"}));
  f.GDriveID = "g";
  f.MD5Hash = "m";
  f.OriginPath = "/o";
  EXPECT_EQ(ToJSON(f).size(), 15u);
  EXPECT_EQ(ToJSON(StorageStats{}).dump(),
            R"({"total_files":0,"total_dirs":0,"dirty_files":0,"synced_files":0,"cloud_only_files":0,)"
            R"("local_cache_bytes":0,"cloud_only_bytes":0,"total_virtual_bytes":0,"saved_disk_bytes":0,"pending_ops":0})");
}


// The counts the store keeps as rows change, taken afresh from the rows.
StorageStats Recount(sqlite::Conn& c) {
  // SUM over a comparison counts the rows where it is true. A CASE with no ELSE yields NULL for
  // other rows, and SUM skips those. COALESCE turns the NULL from a table with no matching rows
  // into 0. The root, inode 1, is not counted as a folder.
  auto s = c.Query(
      "SELECT"
      " COALESCE(SUM(is_dir = 0), 0), COALESCE(SUM(is_dir = 1 AND inode != 1), 0),"
      " COALESCE(SUM(is_dir = 0 AND state = 'DIRTY'), 0), COALESCE(SUM(is_dir = 0 AND state = 'SYNCED'), 0),"
      " COALESCE(SUM(is_dir = 0 AND state = 'CLOUD_ONLY'), 0),"
      " COALESCE(SUM(CASE WHEN is_dir = 0 AND state != 'CLOUD_ONLY' THEN size END), 0),"
      " COALESCE(SUM(CASE WHEN is_dir = 0 AND state = 'CLOUD_ONLY' THEN size END), 0),"
      " COALESCE(SUM(CASE WHEN is_dir = 0 THEN size END), 0),"
      " (SELECT COUNT(*) FROM cloud_ops) FROM nodes");
  EXPECT_TRUE(s);
  StorageStats st;
  // If the query fails, it is recorded as a failure and all-zero statistics are returned, so the
  // comparison fails visibly.
  if (!s) return st;
  auto r = s->Step();
  EXPECT_TRUE(r && *r);
  st.TotalFiles = s->Int(0);
  st.TotalDirs = s->Int(1);
  st.DirtyFiles = s->Int(2);
  st.SyncedFiles = s->Int(3);
  st.CloudOnlyFiles = s->Int(4);
  st.LocalCacheBytes = s->Int(5);
  st.CloudOnlyBytes = s->Int(6);
  st.TotalVirtual = s->Int(7);
  // This copies the cloud-only bytes, matching the store's saved-bytes figure seen in the
  // statistics test.
  st.SavedDiskBytes = st.CloudOnlyBytes;
  st.PendingOps = s->Int(8);
  return st;
}

// Every kind of change a node or queued operation sees, picked at random:
// made, written, synced, evicted, moved, removed.
void RandomChanges(Store& store, std::mt19937& rng, int n) {
  // A name left by an earlier call would make a later create collide. The counter is static so
  // names keep rising across calls.
  static int serial = 0;  // names are never reused, across calls too
  std::vector<Node> live;
  // pick is only reached when live is non-empty. The first change is always a create, and the
  // choices other than create are drawn only while something is live.
  auto pick = [&]() -> Node& { return live[rng() % live.size()]; };
  for (int i = 0; i < n; ++i) {
    // Choices 0 and 1 both create, so creation gets two of the nine outcomes. Within a create,
    // rng() % 4 == 0 makes about one node in four a folder.
    int what = live.empty() ? 0 : static_cast<int>(rng() % 9);
    std::string name = "/n" + std::to_string(++serial);
    switch (what) {
      case 0:
      case 1:
        live.push_back(testing::CreateNode(store, 1, name, rng() % 4 == 0, rng() % 5000));
        break;
      case 2:
        (void)store.UpdateAfterWrite(pick().Inode, rng() % 9000, i);
        break;
      case 3:
        (void)store.MarkSynced(pick().Inode, "g" + std::to_string(i), "m", i);
        break;
      case 4:
        (void)store.MarkCloudOnly(pick().Inode);
        break;
      case 5: {
        Node& m = pick();
        // The copy's path is updated only when the rename succeeded, so later renames of the same
        // node start from its current path.
        if (store.RenameNode(m.Path, name, 1, name.substr(1))) m.Path = name;
        break;
      }
      case 6: {
        size_t at = rng() % live.size();
        (void)store.DeleteNode(live[at].Inode);
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
      case 7:
        (void)store.EnqueueCloudOp(CloudOp{.OpType = "DELETE", .GDriveID = "x" + std::to_string(i)});
        break;
      case 8:
        // This removes the oldest pending op, if there is one.
        if (auto ops = store.ListPendingCloudOps(1); ops && !ops->empty()) (void)store.DeleteCloudOp(ops->front().ID);
        break;
    }
  }
}

TEST_F(StoreTest, KeptCountsEqualARecountAfterRandomChanges) {
  // A fixed seed makes every run apply the same changes. The raw connection recounts straight from
  // the rows on each round.
  std::mt19937 rng(45);
  auto raw = Raw();
  for (int round = 0; round < 4; ++round) {
    RandomChanges(*store_, rng, 400);
    auto kept = store_->Stats();
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, Recount(*raw)) << "round " << round;
    EXPECT_GT(kept->TotalFiles + kept->TotalDirs, 0);
  }
  // After the reopen the counts are read back from disk, and they must still match a recount.
  Reopen();
  EXPECT_EQ(*store_->Stats(), Recount(*raw)) << "after reopening";
}

// Dropping the counts table and its five triggers recreates an older database. The reopen must
// rebuild the counts, and it must restore the triggers, since the later random changes have to
// keep the counts in step.
TEST_F(StoreTest, DatabaseWithoutCountsIsCountedOnceAtOpening) {
  std::mt19937 rng(7);
  RandomChanges(*store_, rng, 300);
  // The store is closed first, so the drops run while no other connection holds the database.
  store_.reset();
  {
    // As a database from before the counts were kept.
    auto raw = Raw();
    ASSERT_TRUE(raw->ExecScript("DROP TABLE node_counts"));
    for (const char* t : {"insert", "delete", "update", "op_insert", "op_delete"}) {
      ASSERT_TRUE(raw->ExecScript(std::string("DROP TRIGGER node_counts_") + t));
    }
  }
  Reopen();
  auto raw = Raw();
  EXPECT_EQ(*store_->Stats(), Recount(*raw));
  RandomChanges(*store_, rng, 300);
  EXPECT_EQ(*store_->Stats(), Recount(*raw)) << "kept from then on";
}

TEST_F(StoreTest, KeptCountsSurviveAProcessKilledMidway) {
  // A child makes changes until it is killed without warning; whatever
  // transactions it committed, the counts on disk agree with the rows.
  store_.reset();
  // The child says when its first changes are committed, so the kill lands
  // among changes however slowly the child starts (a sanitizer build, a
  // loaded machine), not before the first.
  int ready[2];
  // A pipe lets the child tell the parent when its first batch of changes is done.
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The store was closed before the fork, so the child carries no open connection and opens its
  // own. _exit keeps a child that failed to open from returning into the test runner.
  if (child == 0) {
    ::close(ready[0]);
    auto s = Open(DBPath(), dir_ + "/blobs", Options{});
    if (!s) ::_exit(2);
    // Seeding from the child's own pid makes each run apply different changes.
    std::mt19937 rng(::getpid());
    RandomChanges(**s, rng, 100);
    (void)!::write(ready[1], "r", 1);
    ::close(ready[1]);
    // The child never exits by itself. Only the SIGKILL ends it, which the WIFSIGNALED check below
    // confirms.
    for (;;) RandomChanges(**s, rng, 100);
  }
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  // The parent waits up to 60000 ms for the byte that says the first batch is done.
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the child made no change within a minute";
  ::close(ready[0]);
  // After the child's signal, the parent sleeps a pseudo-random 0 to 299 ms. The seed is the
  // parent's pid, so the kill lands at a varying point in the child's work.
  std::this_thread::sleep_for(std::chrono::milliseconds(std::mt19937(::getpid())() % 300));
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << status;
  // Reopening replays whatever the killed child committed. The kept counts must match a fresh
  // recount of those rows.
  Reopen();
  auto raw = Raw();
  auto kept = store_->Stats();
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, Recount(*raw));
  EXPECT_GT(kept->TotalFiles + kept->TotalDirs, 0) << "the child changed nothing before it was killed";
}

}  // namespace
}  // namespace halvora::db
