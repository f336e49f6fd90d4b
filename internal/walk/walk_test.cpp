// The walker's promises: order, links, folder hooks, cancellation, and the
// file-system boundary that keeps removals off other mounts.
#include "walk/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <stop_token>
#include <tuple>

#include "base/files.h"
#include "walk/testing/child.h"
#include "walk/testing/tree.h"

namespace halvora::walk {
namespace {

class WalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    tmp_ = tree_.root();
    root_ = tmp_ + "/root";
  }
  // root/{B.txt, a, b/{y/x, z}, c -> ../outside}, outside/secret
  void MakeTree() {
    tree_.Dir("root");
    tree_.File("root/a");
    tree_.File("root/B.txt");
    tree_.Dir("root/b");
    tree_.Dir("root/b/y");
    tree_.File("root/b/y/x");
    tree_.File("root/b/z");
    tree_.Dir("outside");
    tree_.File("outside/secret");
    ASSERT_EQ(::symlink("../outside", (root_ + "/c").c_str()), 0);
  }
  std::string Rel(const std::string& p) const {
    return p == root_ ? "." : p.substr(root_.size() + 1);
  }

  testing::TempTree tree_{"walk-test-"};
  std::string tmp_, root_;
};

TEST_F(WalkTest, SortedPreOrderWithAfterVisitsAndLinksNotFollowed) {
  MakeTree();
  std::vector<std::string> seen;
  Options o;
  o.after_dir = [&](const Entry& e) { seen.push_back("after " + Rel(e.path)); };
  auto s = Walk(root_, o, [&](const Entry& e) {
    EXPECT_TRUE(e.ok()) << e.path;
    seen.push_back(Rel(e.path) + (e.IsSymlink() ? " link" : e.IsDir() ? " dir" : ""));
    return Action::kContinue;
  });
  // Byte order puts "B.txt" before "a"; the link is reported, never entered.
  std::vector<std::string> want = {". dir", "B.txt",   "a",       "b dir",  "b/y dir",
                                   "b/y/x", "after b/y", "b/z", "after b", "c link",
                                   "after ."};
  EXPECT_EQ(seen, want);
  EXPECT_FALSE(s.cancelled);
  EXPECT_FALSE(s.stopped);
}

// A walk shared out between threads: once more work is wanted, folders are
// offered from the shallowest open folder, its last name first; one taken is
// neither visited nor entered, one declined comes in its turn, and links and
// files are never offered.
TEST_F(WalkTest, FoldersAreHandedOffShallowestFirst) {
  tree_.Dir("root");
  for (const char* f : {"root/a/x/f", "root/a/y/f", "root/b/f", "root/c/g", "root/z.txt"}) tree_.File(f);
  ASSERT_EQ(::symlink("../outside", (root_ + "/d").c_str()), 0);
  tree_.Dir("outside");
  std::vector<std::string> seen, offered;
  int want = 0;
  Options o;
  o.after_dir = [&](const Entry& e) { seen.push_back("after " + Rel(e.path)); };
  o.wants_folder = [&] { return want > 0; };
  o.hand_off = [&](const Entry& e) {
    struct stat st {};
    EXPECT_EQ(::fstatat(e.dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << "the parent is open";
    EXPECT_EQ(st.st_ino, e.st.st_ino);
    offered.push_back(Rel(e.path) + "@" + std::to_string(e.depth));
    if (e.name == "c") return false;
    --want;
    return true;
  };
  Walk(root_, o, [&](const Entry& e) {
    seen.push_back(Rel(e.path) + (e.IsSymlink() ? " link" : e.IsDir() ? " dir" : ""));
    if (Rel(e.path) == "a/x/f") want = 2;
    return Action::kContinue;
  });
  EXPECT_EQ(offered, (std::vector<std::string>{"c@1", "b@1", "a/y@2"}));
  EXPECT_EQ(seen, (std::vector<std::string>{". dir", "a dir", "a/x dir", "a/x/f", "after a/x", "after a", "c dir",
                                            "c/g", "after c", "d link", "z.txt", "after ."}));
}

TEST_F(WalkTest, SkipLeavesAFolderUnopenedAndStopEndsEverything) {
  MakeTree();
  std::vector<std::string> seen;
  Options o;
  o.after_dir = [&](const Entry& e) { seen.push_back("after " + Rel(e.path)); };
  Walk(root_, o, [&](const Entry& e) {
    seen.push_back(Rel(e.path));
    return Rel(e.path) == "b" ? Action::kSkip : Action::kContinue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{".", "B.txt", "a", "b", "after b", "c", "after ."}));

  seen.clear();
  auto s = Walk(root_, o, [&](const Entry& e) {
    seen.push_back(Rel(e.path));
    return Rel(e.path) == "b/y" ? Action::kStop : Action::kContinue;
  });
  EXPECT_TRUE(s.stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "B.txt", "a", "b", "b/y"}));
}

TEST_F(WalkTest, CancelledContextEndsTheWalkWhereItIs) {
  MakeTree();
  std::stop_source stop;
  Options o;
  o.ctx = base::Context::Background().WithStop(stop.get_token());
  std::vector<std::string> seen;
  auto s = Walk(root_, o, [&](const Entry& e) {
    seen.push_back(Rel(e.path));
    if (Rel(e.path) == "a") stop.request_stop();
    return Action::kContinue;
  });
  EXPECT_TRUE(s.cancelled);
  EXPECT_EQ(seen, (std::vector<std::string>{".", "B.txt", "a"}));
}

TEST_F(WalkTest, MissingRootIsOneVisitWithItsError) {
  std::vector<int> errs;
  Walk(root_ + "/nope", {}, [&](const Entry& e) {
    errs.push_back(e.stat_err);
    return Action::kContinue;
  });
  EXPECT_EQ(errs, std::vector<int>{ENOENT});
}

// Run as nobody: a 000 folder cannot be listed unless the visitor repairs it
// on the first visit, which comes before the folder is opened.
TEST_F(WalkTest, FolderCanBeRepairedBeforeItIsListed) {
  ASSERT_TRUE(testing::HandToNobody(tmp_));
  std::string out = testing::RunInChild([&]() -> std::string {
    if (auto e = testing::DropPrivileges(); !e.empty()) return e;
    tree_.Dir("root");
    tree_.Dir("root/locked");
    tree_.File("root/locked/f");
    tree_.File("root/z");
    ::chmod((root_ + "/locked").c_str(), 0);
    std::string log;
    auto visit = [&](bool repair) {
      return [&, repair](const Entry& e) {
        log += Rel(e.path);
        if (e.list_err) log += " list_err=" + std::to_string(e.list_err);
        log += ";";
        if (repair && e.IsDir()) ::fchmodat(e.dir_fd, e.name.c_str(), 0700, 0);
        return Action::kContinue;
      };
    };
    Walk(root_, {}, visit(false));
    log += "|";
    Walk(root_, {}, visit(true));
    return log;
  });
  std::string want = ".;locked;locked list_err=" + std::to_string(EACCES) + ";z;|" +
                     ".;locked;locked/f;z;";
  EXPECT_EQ(out, want);
}

// A tmpfs and a bind mount (same device as the tree) stacked inside the tree
// are both left out of a one-file-system walk and reported.
TEST_F(WalkTest, OneFileSystemLeavesMountsOutAndReportsThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs inside the tree needs root";
  MakeTree();
  tree_.Dir("root/m");
  tree_.Dir("root/n");
  tree_.Dir("elsewhere");
  tree_.File("elsewhere/e");
  std::string out = testing::RunInChild([&]() -> std::string {
    if (auto e = testing::EnterMountNamespace(); !e.empty()) return "skip: " + e;
    if (auto e = testing::MountTmpfs(root_ + "/m"); !e.empty()) return "skip: " + e;
    if (auto e = testing::BindMount(tmp_ + "/elsewhere", root_ + "/n"); !e.empty())
      return "skip: " + e;
    tree_.File("root/m/inside");
    std::string log;
    Options o;
    o.one_file_system = true;
    o.on_mount_skipped = [&](const std::string& p) { log += "skipped " + Rel(p) + ";"; };
    auto s = Walk(root_, o, [&](const Entry& e) {
      log += Rel(e.path) + ";";
      return Action::kContinue;
    });
    log += "summary " + std::to_string(s.mounts_skipped.size()) + "|";
    Walk(root_, {}, [&](const Entry& e) {
      if (e.depth == 2) log += Rel(e.path) + ";";
      return Action::kContinue;
    });
    return log;
  });
  if (out.starts_with("skip: ")) GTEST_SKIP() << "cannot mount here: " << out;
  EXPECT_EQ(out,
            ".;B.txt;a;b;b/y;b/y/x;b/z;c;skipped m;skipped n;summary 2|"
            "b/y;b/z;m/inside;n/e;");
}

// A chain far deeper than the descriptors a process may hold is walked
// whole, in order, with every folder's after-visit in its open parent: the
// child runs under a limit of 64 descriptors and a chain of 3,000 levels.
TEST_F(WalkTest, ChainDeeperThanTheDescriptorLimitIsWalkedWhole) {
  constexpr int kDepth = 3000;
  ASSERT_TRUE(testing::DeepChain(root_, kDepth));
  for (int maxOpen : {32, 1}) {
    std::string out = testing::RunInChild([&]() -> std::string {
      struct rlimit lim {64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
      Options o;
      o.max_open = maxOpen;
      int dirs = 0, files = 0, afters = 0, deepest = 0, errors = 0;
      bool order = true;
      o.after_dir = [&](const Entry& e) {
        // Post-order: the deepest folder finishes first; each is still
        // reachable by name in the descriptor handed over.
        order = order && e.depth == kDepth - afters;
        struct stat st {};
        if (::fstatat(e.dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) ++errors;
        ++afters;
      };
      auto s = Walk(root_, o, [&](const Entry& e) {
        if (!e.ok()) ++errors;
        if (e.IsDir()) ++dirs;
        else ++files;
        deepest = std::max(deepest, e.depth);
        return Action::kContinue;
      });
      return "dirs=" + std::to_string(dirs) + " files=" + std::to_string(files) +
             " afters=" + std::to_string(afters) + " deepest=" + std::to_string(deepest) +
             " errors=" + std::to_string(errors) + " order=" + std::to_string(order) +
             " lost=" + std::to_string(s.lost);
    });
    EXPECT_EQ(out, "dirs=3001 files=3000 afters=3001 deepest=3000 errors=0 order=1 lost=0")
        << "max_open " << maxOpen;
  }
}

// A file deeper than any path the kernel takes opens by its path as it does
// by descent, and links on the way count as open(2) counts them: followed
// on the way, refused at the end under O_NOFOLLOW.
TEST_F(WalkTest, OpenPathReachesPastThePathLimit) {
  constexpr int kDepth = 3000;
  ASSERT_TRUE(testing::DeepChain(root_, kDepth));
  int bottom = testing::OpenChainBottom(root_, kDepth);
  ASSERT_GE(bottom, 0);
  int end = ::openat(bottom, "end", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(end, 0);
  ::close(end);
  ASSERT_EQ(::symlinkat("end", bottom, "link"), 0);
  struct stat want {};
  ASSERT_EQ(::fstatat(bottom, "end", &want, 0), 0);
  ::close(bottom);
  ASSERT_EQ(::symlink(root_.c_str(), (tmp_ + "/via").c_str()), 0);
  const std::string deep = testing::ChainPath(root_, kDepth);
  const std::string viaLink = testing::ChainPath(tmp_ + "/via", kDepth);
  ASSERT_GT(deep.size(), size_t{PATH_MAX});

  struct Case {
    std::string path;
    int flags;
    int err;  // 0: opens the bottom file
  } cases[] = {
      {deep + "/end", O_RDONLY, 0},
      {viaLink + "/end", O_RDONLY, 0},
      {deep + "/link", O_RDONLY, 0},
      {deep + "/link", O_RDONLY | O_NOFOLLOW, ELOOP},
      {deep + "/missing", O_RDONLY, ENOENT},
      {deep + "/end/x", O_RDONLY, ENOTDIR},
      {root_ + "/f", O_RDONLY, -1},  // a short path: the top file, as open gives it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(c.path.size() - 12) + " flags " + std::to_string(c.flags));
    errno = 0;
    int fd = OpenPath(c.path, c.flags | O_CLOEXEC);
    int err = errno;
    if (c.err > 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, c.err);
      continue;
    }
    ASSERT_GE(fd, 0) << std::strerror(err);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    struct stat top {};
    ASSERT_EQ(::stat((root_ + "/f").c_str(), &top), 0);
    EXPECT_EQ(st.st_ino, c.err == 0 ? want.st_ino : top.st_ino);
  }
}

// What a scan reads is opened with O_NOATIME on the user's own files and
// folders; another user's, where the kernel refuses it, still opens (a scan
// that failed there would miss every file it does not own).
TEST_F(WalkTest, OpenForReadingSparesAccessTimesWhereTheKernelAllows) {
  const std::string mine = testing::File(tmp_ + "/mine/file", "mine");
  const std::string theirs = testing::File(tmp_ + "/theirs", "theirs");
  ASSERT_TRUE(testing::HandToNobody(tmp_ + "/mine"));
  ASSERT_TRUE(testing::HandToNobody(mine));
  // Only the caller's own: a root test hands "mine" to nobody and runs as it.
  ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
  std::string out = testing::RunInChild([&] {
    if (std::string e = testing::DropPrivileges(); !e.empty()) return e;
    if (::getuid() == 0) return std::string("still root");
    std::string r;
    auto flags = [](int fd) {
      if (fd < 0) return std::string("refused:") + std::strerror(errno);
      int f = ::fcntl(fd, F_GETFL);
      ::close(fd);
      return std::string((f & O_NOATIME) ? "noatime" : "atime");
    };
    r += "file " + flags(OpenPathForReading(mine, O_RDONLY | O_CLOEXEC)) + "; ";
    r += "folder " + flags(OpenForReading(AT_FDCWD, tmp_ + "/mine", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) + "; ";
    r += "theirs " + flags(OpenPathForReading(theirs, O_RDONLY | O_CLOEXEC)) + "; ";
    r += "theirs-at " + flags(OpenForReading(AT_FDCWD, theirs, O_RDONLY | O_CLOEXEC));
    return r;
  });
  if (::geteuid() != 0) GTEST_SKIP() << "another user's file needs root to make: " << out;
  EXPECT_EQ(out, "file noatime; folder noatime; theirs atime; theirs-at atime");
}

// A folder the walk closed to spare descriptors is opened again only if it
// is the one it left: a folder moved to another parent meanwhile ends the
// walk, reported, instead of going on in a place the walk never chose.
TEST_F(WalkTest, FolderMovedWhileItsParentWasClosedEndsTheWalk) {
  ASSERT_TRUE(testing::DeepChain(root_, 8));
  Options o;
  o.max_open = 2;
  std::vector<std::string> lists;
  int afters = 0;
  o.after_dir = [&](const Entry&) { ++afters; };
  auto s = Walk(root_, o, [&](const Entry& e) {
    if (e.list_err) lists.push_back(Rel(e.path) + " " + std::to_string(e.list_err));
    // Deep in the chain, move d/d/d/d (whose parent d/d/d is closed by now)
    // up beside the root's own entries.
    if (e.depth == 7 && e.IsDir()) {
      EXPECT_EQ(::rename((root_ + "/d/d/d/d").c_str(), (root_ + "/moved").c_str()), 0);
    }
    return Action::kContinue;
  });
  EXPECT_TRUE(s.lost);
  EXPECT_EQ(lists, std::vector<std::string>{"d/d/d " + std::to_string(ESTALE)});
  EXPECT_LT(afters, 8);
}

// Opening a folder below a root refuses a link, a file, ".." and a mount
// anywhere on the way, through openat2 and through the element-wise
// fallback alike.
TEST_F(WalkTest, OpenBeneathRefusesLinksFilesDotDotAndMountsOnTheWay) {
  MakeTree();  // c -> ../outside
  tree_.Dir("outside/sub");
  tree_.Dir("root/b/y/deeper");
  struct Case {
    std::string rel;
    int err;
  } cases[] = {
      {"", 0},          {"b", 0},         {"b/y/deeper", 0}, {"c", ELOOP},      {"c/sub", ELOOP},
      {"a", ENOTDIR},   {"a/x", ENOTDIR}, {"..", EXDEV},     {"b/../../outside", EXDEV},
      {"missing", ENOENT},
  };
  int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (bool useOpenat2 : {true, false}) {
    for (const Case& c : cases) {
      int err = -1;
      int fd = OpenBeneath(rootFd, c.rel, &err, useOpenat2);
      if (fd >= 0) ::close(fd);
      // O_NOFOLLOW with O_DIRECTORY may answer ENOTDIR for a link.
      bool refusedLink = c.err == ELOOP && (err == ELOOP || err == ENOTDIR);
      EXPECT_TRUE(err == c.err || refusedLink) << "'" << c.rel << "' openat2=" << useOpenat2 << " err=" << err;
      EXPECT_EQ(fd >= 0, c.err == 0) << c.rel;
    }
  }
  ::close(rootFd);

  if (::geteuid() != 0) return;
  tree_.Dir("root/b/m");
  std::string out = testing::RunInChild([&]() -> std::string {
    if (auto e = testing::EnterMountNamespace(); !e.empty()) return "skip: " + e;
    if (auto e = testing::MountTmpfs(root_ + "/b/m"); !e.empty()) return "skip: " + e;
    tree_.Dir("root/b/m/in");
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::string log;
    for (bool useOpenat2 : {true, false}) {
      for (const char* rel : {"b/m", "b/m/in"}) {
        int err = 0;
        int got = OpenBeneath(fd, rel, &err, useOpenat2);
        if (got >= 0) ::close(got);
        log += std::string(rel) + "=" + std::to_string(err) + ";";
      }
    }
    ::close(fd);
    return log;
  });
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  std::string x = std::to_string(EXDEV);
  EXPECT_EQ(out, "b/m=" + x + ";b/m/in=" + x + ";b/m=" + x + ";b/m/in=" + x + ";");
}

// A folder deeper below its root than one system call takes is opened all
// the same, and the rules hold past the point where the path is cut: a link
// or ".." down there is refused as near the top.
TEST_F(WalkTest, OpenBeneathReachesBelowAnyPathLengthWithItsRulesIntact) {
  constexpr int kDepth = 2100;  // "d/" a level: some 4,200 bytes
  ASSERT_TRUE(testing::DeepChain(root_, kDepth));
  int bottom = testing::OpenChainBottom(root_, kDepth);
  ASSERT_GE(bottom, 0);
  ASSERT_EQ(::mkdirat(bottom, "end", 0755), 0);
  ASSERT_EQ(::symlinkat(tmp_.c_str(), bottom, "out"), 0);
  int plain = ::openat(bottom, "plain", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(plain, 0);
  ::close(plain);
  struct stat want {};
  ASSERT_EQ(::fstatat(bottom, "end", &want, 0), 0);
  ::close(bottom);
  std::string deep = testing::ChainPath("", kDepth).substr(1);
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  struct Case {
    std::string rel;
    int err;
  } cases[] = {
      {deep + "/end", 0},
      {deep + "/out", ELOOP},
      {deep + "/out/root", ELOOP},
      {deep + "/" + [] {
         std::string up;
         for (int i = 0; i <= kDepth; ++i) up += "../";
         return up;
       }() + "outside", EXDEV},
      {deep + "/missing", ENOENT},
      {deep + "/plain", ENOTDIR},
  };
  int rootFd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(rootFd, 0);
  for (bool useOpenat2 : {true, false}) {
    for (const Case& c : cases) {
      int err = -1;
      int fd = OpenBeneath(rootFd, c.rel, &err, useOpenat2);
      const std::string tail = c.rel.substr(deep.size(), 40);
      bool refusedLink = c.err == ELOOP && (err == ELOOP || err == ENOTDIR);
      EXPECT_TRUE(err == c.err || refusedLink) << tail << " openat2=" << useOpenat2 << " err=" << err;
      if (c.err == 0 && fd >= 0) {
        struct stat got {};
        ASSERT_EQ(::fstat(fd, &got), 0);
        EXPECT_EQ(got.st_ino, want.st_ino) << tail << " openat2=" << useOpenat2;
      }
      EXPECT_EQ(fd >= 0, c.err == 0) << tail << " openat2=" << useOpenat2;
      if (fd >= 0) ::close(fd);
    }
  }
  ::close(rootFd);
}

// A folder outside the home is reached from "/": links on the way are
// followed when root or this user made them, never at the folder itself, and
// nothing on the way may be another user's or open for others to change.
TEST_F(WalkTest, OpenTrustedFollowsOnlyWhatRootOrTheUserCouldHaveMade) {
  tree_.Dir("mine/cache");
  tree_.Dir("mine/real/cache");
  ASSERT_EQ(::symlink("real", (tmp_ + "/mine/via").c_str()), 0);       // our link on the way
  ASSERT_EQ(::symlink(".", (tmp_ + "/mine/here").c_str()), 0);
  ASSERT_EQ(::symlink("real/cache", (tmp_ + "/mine/swapped").c_str()), 0);
  tree_.Dir("open/cache");
  ASSERT_EQ(::chmod((tmp_ + "/open").c_str(), 0777), 0);                 // anyone may swap cache
  tree_.Dir("shared/cache");
  ASSERT_EQ(::chmod((tmp_ + "/shared/cache").c_str(), 0777), 0);
  struct Case {
    std::string rel;
    bool shared;
    int err;
  } cases[] = {
      {"mine/cache", false, 0},
      {"mine/via/cache", false, 0},
      {"mine/here/via/cache", false, 0},
      {"mine/swapped", false, ELOOP},
      {"mine/swapped", true, ELOOP},
      {"mine/via", false, ELOOP},
      {"open/cache", false, EPERM},
      {"open/cache", true, EPERM},
      {"shared/cache", false, EPERM},
      {"shared/cache", true, EPERM},  // world-writable without the sticky bit
      {"mine/missing", false, ENOENT},
  };
  for (const Case& c : cases) {
    int err = -1;
    int fd = OpenTrusted(tmp_ + "/" + c.rel, c.shared, &err);
    struct stat got {}, want {};
    if (fd >= 0) {
      ::fstat(fd, &got);
      ::close(fd);
    }
    EXPECT_EQ(err, c.err) << c.rel << " shared=" << c.shared;
    if (c.err == 0) {
      ASSERT_EQ(::stat((tmp_ + "/" + c.rel).c_str(), &want), 0);
      EXPECT_EQ(got.st_ino, want.st_ino) << c.rel;
    }
  }
  int err = 0;
  EXPECT_EQ(OpenTrusted("relative/path", false, &err), -1);
  EXPECT_EQ(err, EINVAL);

  if (::geteuid() != 0) return;
  // As root: /tmp-like shared folders may stand on the way, and be the
  // folder itself only when asked; another user's folder or link is never
  // passed, wherever it stands.
  tree_.Dir("sticky/cache");
  ASSERT_EQ(::chmod((tmp_ + "/sticky").c_str(), 01777), 0);
  tree_.Dir("theirs/cache");
  ASSERT_EQ(::chown((tmp_ + "/theirs").c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::symlink("mine/real", (tmp_ + "/their-link").c_str()), 0);
  ASSERT_EQ(::lchown((tmp_ + "/their-link").c_str(), testing::kNobody, testing::kNobody), 0);
  const Case asRoot[] = {
      {"sticky/cache", false, 0},
      {"sticky", false, EPERM},
      {"sticky", true, 0},
      {"theirs/cache", true, EPERM},
      {"theirs", true, EPERM},
      {"their-link/cache", true, EPERM},
  };
  for (const Case& c : asRoot) {
    int e = -1;
    int fd = OpenTrusted(tmp_ + "/" + c.rel, c.shared, &e);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(e, c.err) << c.rel << " shared=" << c.shared;
  }
}

}  // namespace
}  // namespace halvora::walk
