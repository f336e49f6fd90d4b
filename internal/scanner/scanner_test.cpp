// The scanner on a scratch home: one tree that holds every case the walk
// rules tell apart, checked against the result as a whole, plus the name
// test's table and a cross-check against find(1) on a plain tree.
#include "scanner/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "cmdrun/runner.h"
#include "macos/platform.h"
#include "walk/testing/tree.h"

namespace halvora::scanner {
namespace {

using walk::testing::TempTree;
constexpr int64_t kMiB = int64_t{1} << 20;
// Fixed clock value given to the scanner through the platform hook, so ages and cutoffs are the
// same on every run.
constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86400;

void SetTimes(const std::string& path, int64_t atime, int64_t mtime) {
  // ts[0] is the access time and ts[1] the modification time; AT_SYMLINK_NOFOLLOW would set a
  // link's own times, not its target's.
  struct timespec ts[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree_.ok());
    home_ = tree_.Dir("home");
    // Replaces the home folder, the clock and the placeholder check for each test; the check
    // captures this, so a test can set datalessIno_ after SetUp, and 0 matches nothing.
    macos::SetPlatform({
        .home_dir = [h = home_] { return h; },
        .is_dataless = [this](const struct stat& st) { return datalessIno_ != 0 && st.st_ino == datalessIno_; },
        .now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(kNow)); },
    });
    cfg_ = config::DefaultConfig();
    // Tilde forms, an absolute path with a trailing slash to test cleaning, and a folder that does
    // not exist and gets no summary.
    cfg_.WatchedFolders = {"~/Documents", "~/Downloads", home_ + "/Desktop/", "~/Missing"};
    cfg_.MountPath = home_ + "/Downloads/Halvora";
    cfg_.CacheDir = home_ + "/.halvora";
  }
  void TearDown() override { macos::ResetPlatform(); }

  // A file of n MiB read `age` days before now.
  std::string Big(const std::string& rel, int64_t mib, int64_t ageDays = 40) {
    // Access time is ageDays before kNow and modification time always 100 days before, so the two
    // differ in the checks.
    std::string p = tree_.Sized("home/" + rel, static_cast<size_t>(mib * kMiB));
    SetTimes(p, kNow - ageDays * kDay, kNow - 100 * kDay);
    return p;
  }

  std::vector<std::string> Names(const ScanResult& r) {
    std::vector<std::string> out;
    for (const auto& c : r.Candidates) out.push_back(c.RelPath);
    return out;
  }

  TempTree tree_;
  std::string home_;
  config::Config cfg_;
  ino_t datalessIno_ = 0;
};

TEST_F(ScannerTest, WalkRulesOnOneTree) {
  Big("Downloads/exact.bin", 5);  // exactly the minimum: a candidate
  std::string sparse = tree_.Path("home/Downloads/sparse.img");
  tree_.File("home/Downloads/sparse.img", "");
  // Length without blocks: onDiskBytes is 0, so it counts as small despite its logical size.
  ASSERT_EQ(::truncate(sparse.c_str(), 10 * kMiB), 0);  // 10 MiB long, no blocks
  tree_.File("home/Downloads/small.txt", "tiny");
  Big("Downloads/X.app/Contents/payload", 8);                // package folder
  // Not a marker name, so web is walked; the file itself is small.
  tree_.File("home/Documents/web/package.json", "{}");       // not a marker
  Big("Documents/web/film.mp4", 7);
  tree_.Dir("home/Documents/repo/.git");                     // a project
  Big("Documents/repo/build.tar", 9);
  Big("Desktop/.hidden", 6);
  Big("Documents/projects/a.zip", 6);                       // pattern "Projects"
  // my-projects is kept because a pattern without "/" must equal the whole name.
  Big("Documents/my-projects/b.zip", 6, 3);                 // read 3 days ago
  Big("Downloads/Halvora/Mac/offloaded.iso", 12);           // the mount point
  std::string outside = tree_.Dir("elsewhere");
  // The target lies outside every watched folder, so only the link could reach it.
  Big("../elsewhere/target.iso", 20);
  tree_.Link("home/Downloads/link.iso", outside + "/target.iso");  // a link: not counted
  std::string cloud = Big("Documents/cloud.pdf", 6);
  struct stat st;
  ASSERT_EQ(::stat(cloud.c_str(), &st), 0);
  // Set once the file exists, so the hook from SetUp marks exactly this inode as a placeholder.
  datalessIno_ = st.st_ino;
  Big("Desktop/old-same.dmg", 6, 90);  // equal sizes: the older read first
  Big("Desktop/new-same.dmg", 6, 31);

  ScanResult r = ScanWatchedFolders(cfg_, false, 0);
  // Size first, then older Atime: film at 7 MiB, then the 6 MiB files read 90, 31 and 3 days ago,
  // then exact.bin at 5 MiB.
  EXPECT_EQ(Names(r), (std::vector<std::string>{"web/film.mp4", "old-same.dmg", "new-same.dmg",
                                                "my-projects/b.zip", "exact.bin"}));
  EXPECT_EQ(r.TotalCount, 5);
  EXPECT_EQ(r.TotalBytes, (7 + 6 + 6 + 6 + 5) * kMiB);
  // X.app, repo, .hidden, projects and the mount point.
  EXPECT_EQ(r.SkippedExcluded, 5);
  EXPECT_EQ(r.SkippedSmall, 3);  // sparse.img, small.txt, package.json
  EXPECT_EQ(r.SkippedICloud, 1);
  EXPECT_EQ(r.ScannedAt, kNow);

  ASSERT_EQ(r.Folders.size(), 3u);  // ~/Missing has no summary
  EXPECT_EQ(r.Folders[0].Path, home_ + "/Documents");
  EXPECT_EQ(r.Folders[0].Files, 2);
  EXPECT_EQ(r.Folders[2].Path, home_ + "/Desktop");  // cleaned
  EXPECT_EQ(r.Folders[2].Name, "Desktop");
  EXPECT_EQ(r.Folders[2].Bytes, 12 * kMiB);

  const Candidate& film = r.Candidates[0];
  EXPECT_EQ(film.Path, home_ + "/Documents/web/film.mp4");
  EXPECT_EQ(film.FolderName, "Documents");
  EXPECT_EQ(film.Name, "film.mp4");
  EXPECT_EQ(film.Atime, kNow - 40 * kDay);
  EXPECT_EQ(film.Mtime, kNow - 100 * kDay);
  EXPECT_EQ(film.AgeDays, 40);

  // Stale only (30 days): the files read 3 days ago and yesterday's
  // are neither candidates nor counted.
  Big("Downloads/yesterday.bin", 30, 1);
  // A file read at or after the cutoff is dropped before it is counted, so TotalCount also falls,
  // to 4.
  ScanResult stale = ScanWatchedFolders(cfg_, true, 0);
  EXPECT_EQ(Names(stale),
            (std::vector<std::string>{"web/film.mp4", "old-same.dmg", "new-same.dmg", "exact.bin"}));
  EXPECT_EQ(stale.TotalCount, 4);

  ScanResult cut = ScanWatchedFolders(cfg_, false, 2);
  EXPECT_EQ(cut.Candidates.size(), 2u);
  // The limit shortens Candidates only; 6 is the earlier five plus yesterday.bin.
  EXPECT_EQ(cut.TotalCount, 6);
}

// At the bottom of a chain of 5,000 folders, deeper than any path reaches,
// a project is still told by its marker and left out, and a large file
// beside it is a candidate.
TEST_F(ScannerTest, ProjectsBelowAnyPathLengthAreStillLeftOut) {
  constexpr int kDepth = 5000;
  const std::string top = tree_.Dir("home/Documents/deep");
  // Everything below is made relative to a descriptor, since the full path of the bottom, at least
  // 10,000 bytes for 5,000 levels, passes PATH_MAX.
  ASSERT_TRUE(walk::testing::DeepChain(top, kDepth));
  int bottom = walk::testing::OpenChainBottom(top, kDepth);
  ASSERT_GE(bottom, 0);
  ASSERT_EQ(::mkdirat(bottom, "repo", 0755), 0);
  ASSERT_EQ(::mkdirat(bottom, "repo/.git", 0755), 0);
  for (const char* rel : {"film.mp4", "repo/build.tar"}) {
    int fd = ::openat(bottom, rel, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << rel;
    // posix_fallocate gives the files real blocks, so their on-disk size meets the minimum too.
    ASSERT_EQ(::posix_fallocate(fd, 0, 6 * kMiB), 0);
    struct timespec ts[2] = {{kNow - 40 * kDay, 0}, {kNow - 100 * kDay, 0}};
    ASSERT_EQ(::futimens(fd, ts), 0);
    ::close(fd);
  }
  ::close(bottom);

  ScanResult r = ScanWatchedFolders(cfg_, false, 0);
  ASSERT_EQ(r.Candidates.size(), 1u);
  EXPECT_EQ(r.Candidates[0].Path, walk::testing::ChainPath(top, kDepth) + "/film.mp4");
  EXPECT_EQ(r.SkippedExcluded, 1);  // the project
}

TEST_F(ScannerTest, WatchedFoldersInsideTheDriveOrCacheAreNotScanned) {
  Big("Halvora/Mac/Downloads/a.iso", 6);
  Big(".halvora/blobs/7", 6);
  Big("Documents/real.iso", 6);
  tree_.Link("home/Docs-link", home_ + "/Halvora/Mac");
  cfg_.MountPath = "~/Halvora";
  cfg_.WatchedFolders = {"~/Halvora", "~/Halvora/Mac", "~/.halvora", "~/Docs-link", "~/Documents"};
  // The first folder equals MountPath, the second lies inside it, the third is the cache directory
  // and Docs-link resolves into the mount point; all four are skipped before any walk.
  ScanResult r = ScanWatchedFolders(cfg_, false, 0);
  EXPECT_EQ(Names(r), std::vector<std::string>{"real.iso"});
  EXPECT_EQ(r.SkippedExcluded, 4);
  ASSERT_EQ(r.Folders.size(), 1u);
}

TEST_F(ScannerTest, LinkedWatchedFolderIsReportedUnderItsOwnName) {
  tree_.Dir("store/docs");
  Big("../store/docs/thesis.pdf", 6);
  // stat follows the link, so ~/Documents counts as a folder; the walk runs at store/docs while
  // paths are rebuilt under ~/Documents.
  tree_.Link("home/Documents", tree_.Path("store/docs"));
  cfg_.WatchedFolders = {"~/Documents"};
  ScanResult r = ScanWatchedFolders(cfg_, false, 0);
  ASSERT_EQ(r.Candidates.size(), 1u);
  EXPECT_EQ(r.Candidates[0].Path, home_ + "/Documents/thesis.pdf");
  EXPECT_EQ(r.Candidates[0].RelPath, "thesis.pdf");
}

TEST_F(ScannerTest, EmptyResultHasEmptyLists) {
  cfg_.WatchedFolders = {};
  auto j = ToJSON(ScanWatchedFolders(cfg_, false, 0));
  // Exact text: key order, [] for both lists, and scanned_at from the stopped clock.
  EXPECT_EQ(j.dump(),
            R"({"candidates":[],"total_count":0,"total_bytes":0,"skipped_excluded":0,"skipped_small":0,)"
            R"("skipped_icloud":0,"folders":[],"scanned_at":1800000000})");
}

TEST(IsExcludedNameTest, Table) {
  // "  build " is trimmed to "build", "" is ignored, and "a/b" holds "/" so it also matches inside
  // names such as "xa/bx".
  const std::vector<std::string> patterns = {"Projects", "  build ", "", "a/b"};
  struct Case {
    const char* name;
    bool excluded;
  } cases[] = {
      {"", false},           {".hidden", true},       {"Thing.APP", true},      {"x.photoslibrary", true},
      {"app", false},        {"projects", true},      {"my-projects", false},   {"PROJECTS", true},
      {"build", true},       {"builder", false},      {"xa/bx", true},          {"ab", false},
      {"notes.txt", false},  {"dir/x.pkg", true},     {"v1.2/readme", false},   {"Cargo.toml", false},
  };
  // Extensions come after the last "/" and are compared lowercased, so "Thing.APP" and "dir/x.pkg"
  // are packages and "v1.2/readme" has none; "Cargo.toml" is a project marker, not an excluded
  // name.
  for (const Case& c : cases) EXPECT_EQ(IsExcludedName(c.name, patterns), c.excluded) << c.name;
}

TEST_F(ScannerTest, AgreesWithFindOnAPlainTree) {
  // Hidden names, sizes around the minimum and nested folders; nothing
  // that only the scanner knows about (packages, markers, patterns).
  cfg_.ExcludePatterns = {};
  cfg_.WatchedFolders = {home_ + "/W"};
  int n = 0;
  // Twenty-five files; only 5 MiB, 5 MiB + 1 and 7 MiB in the four non-hidden folders qualify, 3 ×
  // 4 = 12.
  for (int64_t bytes : {5 * kMiB - 1, 5 * kMiB, 5 * kMiB + 1, 7 * kMiB, 1024L}) {
    for (const char* dir : {"W", "W/a", "W/a/b", "W/.cache", "W/c"}) {
      ++n;
      std::string name = std::string(dir) + "/f" + std::to_string(n) + (n % 4 == 0 ? ".x" : "");
      tree_.Sized("home/" + name, static_cast<size_t>(bytes));
    }
  }
  tree_.Sized("home/W/.dot-file", static_cast<size_t>(6 * kMiB));

  cmdrun::SystemRunner runner;
  auto out = runner.Run({.argv = {"find", home_ + "/W", "-type", "f", "-size", "+5242879c", "!", "-path", "*/.*"}});
  ASSERT_TRUE(out) << out.error().message();
  std::set<std::string> want;
  std::istringstream lines(out->out);
  for (std::string l; std::getline(lines, l);) want.insert(l);

  ScanResult r = ScanWatchedFolders(cfg_, false, 1000);
  std::set<std::string> got;
  for (const auto& c : r.Candidates) got.insert(c.Path);
  EXPECT_EQ(got, want);
  EXPECT_EQ(want.size(), 12u);
}

}  // namespace
}  // namespace halvora::scanner
