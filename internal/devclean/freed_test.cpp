// What a removal gives back, against the disk itself: for each fixture the
// scan's size, the removal's count and du's view of the disk before and
// after must be one figure. Hard links are the hard part: a file whose
// other name stays gives nothing back, one whose every name goes counts once.
#include "devclean/freed.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "devclean/disk_size.h"
#include "devclean/removal.h"
#include "walk/testing/tree.h"

namespace halvora::devclean {
namespace {

namespace wt = walk::testing;

int64_t Blocks(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? diskBytes(st) : -1;
}

FileID IDAt(const std::string& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return IDOf(st);
}

// Allocated bytes under dir as du sees the disk, a file of several names
// within it once.
int64_t Du(const std::string& dir) {
  cmdrun::SystemRunner runner;
  auto r = runner.Run({.argv = {"du", "-s", "-B1", "-P", dir}});
  if (!r || !r->ok()) return -1;
  return std::stoll(r->out);
}

void HardLink(const std::string& from, const std::string& to) {
  wt::Dir(to.substr(0, to.rfind('/')));
  ASSERT_EQ(::link(from.c_str(), to.c_str()), 0) << to;
}

void Sparse(const std::string& p) {
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "s", 1, 5 << 20), 1);
  ASSERT_EQ(::ftruncate(fd, 10 << 20), 0);
  ::close(fd);
}

struct Case {
  const char* name;
  // Builds the item (removed) and what lies beside it (kept).
  std::function<void(const std::string& item, const std::string& kept)> build;
  // Paths under the item whose blocks the disk gets back; "" is the item.
  std::vector<std::string> back;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"plain files and folders",
       [](const std::string& item, const std::string&) {
         wt::Sized(item + "/a", 5000);
         wt::Sized(item + "/sub/b", 70000);
       },
       {"", "/a", "/sub", "/sub/b"}},
      {"a sparse file counts its blocks, not its length",
       [](const std::string& item, const std::string&) {
         wt::Dir(item);
         Sparse(item + "/sparse");
       },
       {"", "/sparse"}},
      {"a file whose other name stays outside gives nothing",
       [](const std::string& item, const std::string& kept) {
         wt::Sized(item + "/big", 4 << 20);
         wt::Sized(item + "/small", 1 << 20);
         HardLink(item + "/big", kept + "/Documents/big");
       },
       {"", "/small"}},
      {"a file of two names, both inside, counts once",
       [](const std::string& item, const std::string&) {
         wt::Sized(item + "/one", 1 << 20);
         HardLink(item + "/one", item + "/deeper/two");
       },
       {"", "/one", "/deeper"}},
      {"three names, two inside and one outside, give nothing",
       [](const std::string& item, const std::string& kept) {
         wt::Sized(item + "/x", 1 << 20);
         HardLink(item + "/x", item + "/y");
         HardLink(item + "/x", kept + "/z");
       },
       {""}},
      {"a link counts as itself, never its target",
       [](const std::string& item, const std::string& kept) {
         wt::Sized(kept + "/target", 1 << 20);
         wt::Dir(item);
         wt::Link(item + "/link", kept + "/target");
       },
       {"", "/link"}},
  };
  return cases;
}

TEST(Freed, ScanRemovalAndDiskAgree) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    wt::TempTree tree("devclean-freed-");
    ASSERT_TRUE(tree.ok());
    const std::string item = tree.Path("item"), kept = tree.Path("kept");
    wt::Dir(kept);
    c.build(item, kept);
    int64_t want = 0;
    for (const std::string& rel : c.back) want += Blocks(item + rel);

    EXPECT_EQ(FreeableSize(base::Context::Background(), item), want);
    const int64_t before = Du(tree.root());
    Released got;
    ASSERT_TRUE(RemoveTracked(item, Job{}, &got));
    EXPECT_FALSE(wt::Exists(item));
    EXPECT_EQ(got.freed, want);
    EXPECT_EQ(got.pending, 0);
    EXPECT_EQ(before - Du(tree.root()), want);
  }
}

// A file some program holds open keeps its blocks until it is closed; a
// held file that keeps another name gives nothing now or later.
TEST(Freed, HeldFilesArePendingUnlessTheyKeepAName) {
  wt::TempTree tree("devclean-held-");
  ASSERT_TRUE(tree.ok());
  const std::string item = tree.Path("item");
  wt::Sized(item + "/open.log", 4 << 20);
  wt::Sized(item + "/closed", 1 << 20);
  wt::Sized(item + "/linked", 2 << 20);
  HardLink(item + "/linked", tree.Path("kept/linked"));
  const FileIDs held = {IDAt(item + "/open.log"), IDAt(item + "/linked")};
  const int64_t pending = Blocks(item + "/open.log");
  const int64_t freed = Blocks(item) + Blocks(item + "/closed");
  EXPECT_EQ(FreeableSize(base::Context::Background(), item), freed + pending);

  Released got;
  ASSERT_TRUE(RemoveTracked(item, Job{}, &got, &held));
  EXPECT_EQ(got.freed, freed);
  EXPECT_EQ(got.pending, pending);
  EXPECT_EQ(ReleasedText(got), "1.0 MB freed; 4.0 MB more when the programs using it close");
}

// The count fed names one by one, as a clean of several items meets them.
TEST(Freed, CountWaitsForEveryNameOfAFile) {
  wt::TempTree tree("devclean-count-");
  ASSERT_TRUE(tree.ok());
  const std::string a = tree.Sized("a", 1 << 20);
  HardLink(a, tree.Path("b"));
  HardLink(a, tree.Path("c"));
  struct stat st {};
  ASSERT_EQ(::lstat(a.c_str(), &st), 0);
  FreedCount count;
  count.Add(st);
  count.Add(st);
  EXPECT_EQ(count.Bytes(), 0);
  EXPECT_EQ(FreeableBytes(st), 0);
  count.Add(st);
  EXPECT_EQ(count.Bytes(), diskBytes(st));
}

TEST(Freed, TextNamesWhatCameBackAndWhatIsStillHeld) {
  struct {
    Released r;
    const char* want;
  } cases[] = {
      {{0, 0}, "0 B freed"},
      {{512, 0}, "512 B freed"},
      {{int64_t{5} << 20, 0}, "5.0 MB freed"},
      {{int64_t{1} << 20, int64_t{4} << 20}, "1.0 MB freed; 4.0 MB more when the programs using it close"},
      {{0, 4096}, "0 B freed; 4.0 KB more when the programs using it close"},
      {{int64_t{150} << 30, 0}, "150 GB freed"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReleasedText(c.r), c.want);
}

}  // namespace
}  // namespace halvora::devclean
