// Tracked and untracked removal on real trees. Permission cases run as an
// unprivileged user: root ignores permission bits, so as root they would
// pass whatever the code did. Each such case first shows that the user really
// is refused (a sanity line), then that the removal still gets through.
#include "devclean/removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <sstream>

#include "base/files.h"
#include "devclean/disk_size.h"
#include "devclean/testing/fake_roots.h"
#include "walk/testing/child.h"
#include "walk/testing/tree.h"
#include "walk/walk.h"

namespace halvora::devclean {
namespace {

namespace wt = walk::testing;

using wt::Dir;
using wt::Exists;
int64_t AllocatedBytes(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return diskBytes(st);
}

// "k=v" lines from a child into a map.
std::map<std::string, std::string> Parse(const std::string& out) {
  std::map<std::string, std::string> m;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) {
      m["raw"] += line;
      continue;
    }
    m[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return m;
}

std::string Describe(const base::Status& s) { return s ? "ok" : s.error().message(); }

// A job with one open item large enough that nothing is capped, so the
// snapshot shows exactly the bytes the removal credited.
struct Tracker {
  Progress progress{[] { return 0; }};
  Job job = progress.Start("dev", "Cleaning");
  Tracker() { job.Begin("item", int64_t{1} << 50); }
  int64_t credited() const { return progress.Get("dev").BytesDone; }
};

class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    tmp_ = tree_.root();
    // Shared as /tmp is (root's, sticky), so a child that drops privileges
    // can make its tree here and a removal outside the home still reaches
    // it through folders only root or the remover could change.
    if (::geteuid() == 0) ASSERT_EQ(::chmod(tmp_.c_str(), 01777), 0);
  }
  wt::TempTree tree_{"devclean-removal-"};
  std::string tmp_;
};

TEST_F(RemovalTest, ReadOnlyAndClosedFoldersGoCompletelyWithEveryFileCredited) {
  std::string root = tmp_ + "/tree";
  auto m = Parse(wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return "raw=" + e;
    Dir(root);
    Dir(root + "/ro");
    wt::Sized(root + "/ro/a", 10000);
    wt::Sized(root + "/ro/b", 0);
    Dir(root + "/ro/closed");
    wt::Sized(root + "/ro/closed/c", 70000);
    ::symlink("/nonexistent/target/of/a/link/long/enough/to/need/a/block/of/its/own/xxxxxxxx",
              (root + "/ro/closed/link").c_str());
    Dir(root + "/ro/closed/inner");
    wt::Sized(root + "/ro/closed/inner/d", 5000);
    int64_t want = 0;
    // Every file and every folder goes, so each one's blocks come back.
    for (const char* f : {"", "/ro", "/ro/a", "/ro/b", "/ro/closed", "/ro/closed/c", "/ro/closed/link",
                          "/ro/closed/inner", "/ro/closed/inner/d"})
      want += AllocatedBytes(root + f);
    ::chmod((root + "/ro/closed/inner").c_str(), 0);
    ::chmod((root + "/ro/closed").c_str(), 0);
    ::chmod((root + "/ro").c_str(), 0555);
    ::chmod(root.c_str(), 0555);
    std::string out = "sanity=";
    out += ::unlink((root + "/ro/a").c_str()) != 0 && errno == EACCES ? "refused" : "allowed";
    Tracker t;
    out += "\nstatus=" + Describe(RemoveTracked(root, t.job));
    out += "\ngone=" + std::string(Exists(root) ? "no" : "yes");
    out += "\ncredited=" + std::to_string(t.credited()) + "\nwant=" + std::to_string(want);
    return out;
  }));
  EXPECT_EQ(m["raw"], "");
  EXPECT_EQ(m["sanity"], "refused");
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["gone"], "yes");
  EXPECT_EQ(m["credited"], m["want"]);
  EXPECT_NE(m["want"], "0");
}

// Every folder mode that withholds read, write or search from the owner:
// each must be opened up, not only the ones lacking write.
TEST_F(RemovalTest, EveryOwnerModeIsOpenedUp) {
  auto out = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return e;
    std::string failures;
    const mode_t modes[] = {0000, 0100, 0200, 0300, 0400, 0500, 0555, 0600, 0700};
    for (mode_t mode : modes) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", mode);
      for (bool tracked : {false, true}) {
        std::string root = tmp_ + "/m" + octal + (tracked ? "t" : "u");
        Dir(root);
        Dir(root + "/sub");
        wt::Sized(root + "/sub/f", 100);
        wt::Sized(root + "/g", 100);
        ::chmod((root + "/sub").c_str(), mode);
        ::chmod(root.c_str(), mode);
        Tracker t;
        auto st = tracked ? RemoveTracked(root, t.job) : Remove(root);
        if (!st || Exists(root)) {
          failures += std::string(octal) + (tracked ? " tracked: " : " untracked: ") + Describe(st) +
                      "; ";
        }
      }
    }
    return failures;
  });
  EXPECT_EQ(out, "");
}

TEST_F(RemovalTest, LinksGoAsThemselvesAndTheirTargetsStay) {
  std::string outside = tmp_ + "/outside";
  Dir(outside);
  wt::Sized(outside + "/keep", 100);
  std::string root = tmp_ + "/tree";
  Dir(root);
  std::string long_target = outside + "/../outside/./././././././././././././././././././.";
  ASSERT_EQ(::symlink(long_target.c_str(), (root + "/to-outside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/short").c_str()), 0);
  int64_t link_blocks = AllocatedBytes(root + "/to-outside");

  // The link alone, named with a trailing slash that would otherwise resolve it.
  Tracker t;
  EXPECT_TRUE(RemoveTracked(root + "/to-outside/", t.job));
  EXPECT_FALSE(Exists(root + "/to-outside"));
  EXPECT_EQ(t.credited(), link_blocks);
  EXPECT_TRUE(Exists(outside + "/keep"));

  // A tree holding a link to a folder elsewhere.
  EXPECT_TRUE(Remove(root));
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(Exists(outside + "/keep"));
}

TEST_F(RemovalTest, MissingPathsSucceedAndDotPathsAreRefused) {
  Tracker t;
  EXPECT_TRUE(RemoveTracked(tmp_ + "/nothing/here", t.job));
  EXPECT_TRUE(Remove(tmp_ + "/nothing"));
  EXPECT_TRUE(Remove(""));
  EXPECT_EQ(t.credited(), 0);

  Dir(tmp_ + "/sub");
  wt::Sized(tmp_ + "/precious", 10);
  for (std::string p : {tmp_ + "/sub/..", tmp_ + "/sub/.", tmp_ + "/sub/../"}) {
    auto st = Remove(p);
    ASSERT_FALSE(st) << p;
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kInvalid) << p;
  }
  EXPECT_TRUE(Exists(tmp_ + "/precious"));
  EXPECT_TRUE(Exists(tmp_ + "/sub"));
}

// A folder the user cannot touch stops the removal of itself and its
// parents only: the rest goes and stays credited, and the error names what
// could not be removed.
TEST_F(RemovalTest, EntriesThatCannotGoAreReportedAfterTheRestIsRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder the test user cannot change";
  std::string root = tmp_ + "/tree";
  Dir(root, 0777);
  ASSERT_EQ(::chown(root.c_str(), wt::kNobody, wt::kNobody), 0);
  Dir(root + "/foreign");  // root's own, 0755
  wt::Sized(root + "/foreign/theirs", 100);
  auto m = Parse(wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return "raw=" + e;
    wt::Sized(root + "/a", 5000);
    Dir(root + "/z");
    wt::Sized(root + "/z/b", 5000);
    // The emptied folder z goes too; the tree itself stays round foreign.
    int64_t want = AllocatedBytes(root + "/a") + AllocatedBytes(root + "/z") + AllocatedBytes(root + "/z/b");
    Tracker t;
    std::string out = "status=" + Describe(RemoveTracked(root, t.job));
    out += "\nleft=" + std::string(Exists(root + "/a") || Exists(root + "/z") ? "yes" : "no");
    out += "\ncredited=" + std::to_string(t.credited()) + "\nwant=" + std::to_string(want);
    return out;
  }));
  EXPECT_EQ(m["raw"], "");
  EXPECT_EQ(m["status"], "remove " + root + "/foreign/theirs: Permission denied");
  EXPECT_EQ(m["left"], "no");
  EXPECT_EQ(m["credited"], m["want"]);
  EXPECT_TRUE(Exists(root + "/foreign/theirs"));
}

// A file system mounted below the removed folder (the unified drive, a
// disk image, a tmpfs) is never emptied: the removal stops at its edge.
TEST_F(RemovalTest, MountInsideTheTreeIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs inside the tree needs root";
  std::string root = tmp_ + "/tree";
  auto m = Parse(wt::RunInChild([&]() -> std::string {
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return "skip=" + e;
    Dir(root);
    Dir(root + "/a");
    Dir(root + "/a/mnt");
    if (auto e = wt::MountTmpfs(root + "/a/mnt"); !e.empty()) return "skip=" + e;
    wt::Sized(root + "/a/mnt/on-tmpfs", 5000);
    wt::Sized(root + "/a/f", 5000);
    Dir(root + "/b");
    wt::Sized(root + "/b/g", 5000);
    // b goes whole; a and the tree stay round the mount.
    int64_t want = AllocatedBytes(root + "/a/f") + AllocatedBytes(root + "/b") + AllocatedBytes(root + "/b/g");
    Tracker t;
    auto st = RemoveTracked(root, t.job);
    std::string out = "status=" + Describe(st);
    out += "\nis=" + std::string(!st && st.error().Is(ErrOtherFileSystem) ? "yes" : "no");
    out += "\nkept=" + std::string(Exists(root + "/a/mnt/on-tmpfs") ? "yes" : "no");
    out += "\nrest=" + std::string(Exists(root + "/a/f") || Exists(root + "/b") ? "left" : "gone");
    out += "\ncredited=" + std::to_string(t.credited()) + "\nwant=" + std::to_string(want);
    return out;
  }));
  if (m.contains("skip")) GTEST_SKIP() << "cannot mount here: " << m["skip"];
  EXPECT_EQ(m["raw"], "");
  EXPECT_EQ(m["status"],
            "remove " + root + ": " + root + "/a/mnt is another mounted file system; left alone");
  EXPECT_EQ(m["is"], "yes");
  EXPECT_EQ(m["kept"], "yes");
  EXPECT_EQ(m["rest"], "gone");
  EXPECT_EQ(m["credited"], m["want"]);
}

// A mount point handed in as the path itself would otherwise be emptied
// whole, since the walk only keeps to the file system it starts on.
TEST_F(RemovalTest, PathThatIsAMountRootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  std::string mnt = tmp_ + "/mnt";
  auto m = Parse(wt::RunInChild([&]() -> std::string {
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return "skip=" + e;
    Dir(mnt);
    if (auto e = wt::MountTmpfs(mnt); !e.empty()) return "skip=" + e;
    wt::Sized(mnt + "/on-tmpfs", 5000);
    Tracker t;
    auto st = RemoveTracked(mnt, t.job);
    std::string out = "status=" + Describe(st);
    out += "\nis=" + std::string(!st && st.error().Is(ErrOtherFileSystem) ? "yes" : "no");
    out += "\nkept=" + std::string(Exists(mnt + "/on-tmpfs") ? "yes" : "no");
    out += "\ncredited=" + std::to_string(t.credited());
    return out;
  }));
  if (m.contains("skip")) GTEST_SKIP() << "cannot mount here: " << m["skip"];
  EXPECT_EQ(m["raw"], "");
  EXPECT_EQ(m["status"], "remove " + mnt + ": " + mnt + " is another mounted file system; left alone");
  EXPECT_EQ(m["is"], "yes");
  EXPECT_EQ(m["kept"], "yes");
  EXPECT_EQ(m["credited"], "0");
}

// A folder on the way to an item in the home, swapped for a link since the
// scan, leads the removal nowhere: whichever folder was swapped, the tree the
// link names keeps every file, nothing is credited, and the answer says the
// item was skipped. The item reached the right way still goes.
TEST_F(RemovalTest, FolderOnTheWaySwappedForALinkRemovesNothingOutside) {
  testing::FakeRoots roots;
  ASSERT_TRUE(roots.ok());
  const std::string home = roots.home();
  const std::string outside = roots.tree().root() + "/outside";
  struct Case {
    std::string swapped;  // relative to the home
    std::string item;     // relative to the home
  } cases[] = {
      {"Projects/cm", "Projects/cm/build"},
      {"Projects", "Projects/cm/build"},
      {"Library/Caches", "Library/Caches/com.example/blobs"},
      {".Trash", ".Trash/old/sub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    (void)base::RemoveAll(outside);
    (void)base::RemoveAll(home);
    Dir(home);
    wt::Sized(home + "/" + c.item + "/own", 5000);
    // The link's target holds the same names, so the path still resolves.
    std::string rest = c.item.substr(c.swapped.size());
    wt::Sized(outside + rest + "/theirs", 5000);
    ASSERT_EQ(::rename((home + "/" + c.swapped).c_str(), (home + "/" + c.swapped + ".real").c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (home + "/" + c.swapped).c_str()), 0);

    Tracker t;
    auto st = RemoveTracked(home + "/" + c.item, t.job);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrSkipped)) << st.error().message();
    EXPECT_NE(st.error().message().find("skipped"), std::string::npos);
    EXPECT_TRUE(Exists(outside + rest + "/theirs"));
    EXPECT_EQ(t.credited(), 0);
    EXPECT_FALSE(Remove(home + "/" + c.item));
    EXPECT_TRUE(Exists(outside + rest + "/theirs"));

    // Put back, the same item goes.
    ASSERT_EQ(::unlink((home + "/" + c.swapped).c_str()), 0);
    ASSERT_EQ(::rename((home + "/" + c.swapped + ".real").c_str(), (home + "/" + c.swapped).c_str()), 0);
    EXPECT_TRUE(RemoveTracked(home + "/" + c.item, t.job));
    EXPECT_FALSE(Exists(home + "/" + c.item));
    EXPECT_GT(t.credited(), 0);
  }
  // The home itself is never an item.
  EXPECT_FALSE(Remove(home));
  EXPECT_TRUE(Exists(home));
}

// A tree thousands of levels deep goes whole under a limit of 64
// descriptors, and a file that keeps another name is not credited.
TEST_F(RemovalTest, DeepTreeGoesUnderFewDescriptorsAndHardLinksCreditOnce) {
  const std::string root = tmp_ + "/deep";
  ASSERT_TRUE(wt::DeepChain(root, 3000, "node_modules", "index.js", 100));
  auto m = Parse(wt::RunInChild([&]() -> std::string {
    struct rlimit lim {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "raw=setrlimit";
    std::string out = "status=" + Describe(Remove(root));
    out += "\nleft=" + std::string(Exists(root) ? "yes" : "no");
    return out;
  }));
  EXPECT_EQ(m["raw"], "");
  EXPECT_EQ(m["status"], "ok");
  EXPECT_EQ(m["left"], "no");

  const std::string linked = tmp_ + "/linked";
  wt::Sized(linked + "/a", 40000);
  ASSERT_EQ(::link((linked + "/a").c_str(), (linked + "/b").c_str()), 0);
  wt::Sized(tmp_ + "/keeps", 40000);
  ASSERT_EQ(::link((tmp_ + "/keeps").c_str(), (linked + "/c").c_str()), 0);
  int64_t once = AllocatedBytes(linked + "/a");
  Tracker t;
  EXPECT_TRUE(RemoveTracked(linked, t.job));
  EXPECT_FALSE(Exists(linked));
  EXPECT_TRUE(Exists(tmp_ + "/keeps"));
  // a and b: the second name to go frees the data; c keeps its data in "keeps".
  EXPECT_GE(t.credited(), once);
  EXPECT_LT(t.credited(), 2 * once);
}

}  // namespace
}  // namespace halvora::devclean
