#include "spacemap/spacemap.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/platform_kind.h"
#include "cmdrun/runner.h"
#include "devclean/system_root.h"
#include "spacemap/walker.h"
#include "walk/testing/child.h"
#include "walk/testing/tree.h"

namespace halvora::spacemap {
namespace {

namespace wt = walk::testing;
constexpr int64_t MiB = 1 << 20;
constexpr int64_t GiB = 1LL << 30;

// A file with its blocks allocated but nothing written: quick, and counted
// like a written one.
int64_t Allocated(const std::string& p, int64_t size) {
  (void)base::MakeDirs(base::CleanPath(p + "/.."), 0755);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::posix_fallocate(fd, 0, size) != 0) {
    ADD_FAILURE() << "fallocate " << p;
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  struct stat st;
  ::stat(p.c_str(), &st);
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// The blocks of the entry itself, a folder's or a link's too, as du counts them.
int64_t Own(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) ADD_FAILURE() << "lstat " << p;
  return static_cast<int64_t>(st.st_blocks) * 512;
}

// The blocks of p and of every folder below it.
int64_t Folders(const std::string& p) {
  auto out = cmdrun::DefaultRunner()->Run({.argv = {"find", p, "-xdev", "-type", "d", "-printf", "%b\n"}});
  if (!out || !out->ok()) ADD_FAILURE() << "find " << p;
  int64_t blocks = 0;
  std::istringstream in(out ? out->out : "");
  for (int64_t b; in >> b;) blocks += b;
  return blocks * 512;
}

// Runs fn in a child whose home folder is a fresh tmpfs: a tree of
// thousands of folders is made and dropped in memory, not on a busy disk.
std::string InTmpfsHome(const std::string& home, const std::function<std::string()>& fn) {
  return wt::RunInChild([&]() -> std::string {
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return e;
    if (::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=64m,nr_inodes=100000") != 0) return "mount failed";
    return fn();
  });
}

std::string FolderTree(const std::string& top, int a, int b, int c, int d) {
  for (int i = 0; i < a; ++i)
    for (int j = 0; j < b; ++j)
      for (int k = 0; k < c; ++k)
        for (int l = 0; l < d; ++l) {
          std::string p = top + "/" + std::to_string(i) + "/" + std::to_string(j) + "/" + std::to_string(k) + "/" +
                          std::to_string(l);
          if (!base::MakeDirs(p, 0755)) return "mkdir " + p;
        }
  return {};
}

const Node* Child(const Node& n, const std::string& name) {
  for (const Node& c : n.Children)
    if (c.Name == name) return &c;
  return nullptr;
}

class SpaceMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-spacemap-");
    ASSERT_TRUE(d);
    dir_ = *d;
    home_ = wt::Dir(dir_ + "/home");
    sys_ = wt::Dir(dir_ + "/sys");
    wt::Dir(sys_ + "/Applications");
    savedUsage_ = volumeUsage;
    savedPlatform_ = base::platformKind;
    // The Mac's table: the floor against the whole volume and its words.
    // This platform's own is checked on its own below.
    base::platformKind = [] { return base::PlatformKind::kMac; };
    home = [h = home_] { return h; };
    devclean::systemRoot = [s = sys_] { return s; };
    UseUsed(100 * GiB);
  }
  void TearDown() override {
    home = [] { return std::string(); };
    devclean::systemRoot = [] { return std::string(); };
    volumeUsage = savedUsage_;
    base::platformKind = savedPlatform_;
    (void)base::RemoveAll(dir_);
  }
  void UseUsed(int64_t used) {
    volumeUsage = [used](const std::string& p) -> base::Result<VolumeUsage> {
      if (p.empty()) return base::Fail("no home");
      return VolumeUsage{used * 2, used, used};
    };
  }
  std::shared_ptr<Result> Run(Options o = {}, const std::function<void(const Progress&)>& progress = {}) {
    auto r = Scan(base::Context::Background(), o, progress);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
  const Node& HomeNode(const Result& r) {
    const Node* h = Child(r.Root, "Home");
    EXPECT_TRUE(h);
    static const Node kNone;
    return h ? *h : kNone;
  }

  std::string dir_, home_, sys_;
  decltype(volumeUsage) savedUsage_;
  std::function<base::PlatformKind()> savedPlatform_;
};

TEST_F(SpaceMapTest, SmallFilesFoldAwayAtTheScaleOfTheDisk) {
  int64_t sum = 0;
  for (int i = 0; i < 100; ++i) sum += Allocated(home_ + "/Big/f" + std::to_string(i), 10 * MiB);
  auto r = Run();
  ASSERT_TRUE(r);
  const Node* big = Child(HomeNode(*r), "Big");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Bytes, sum + Own(home_ + "/Big"));
  EXPECT_GE(sum, 1000 * MiB);
  EXPECT_EQ(big->Files, 100);
  EXPECT_TRUE(big->Children.empty());
  EXPECT_EQ(r->Used, 100 * GiB);
  const int64_t measured = sum + Folders(home_) + Folders(sys_ + "/Applications");
  EXPECT_EQ(r->Measured, measured);
  EXPECT_EQ(r->Root.Bytes, 100 * GiB);
  const Node* rest = Child(r->Root, "macOS, system & protected");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->Bytes, 100 * GiB - measured);
  EXPECT_EQ(rest->Kind, "other");
}

TEST_F(SpaceMapTest, FortyLargestStayAndTheRestFold) {
  UseUsed(1 * GiB);  // minimum node: 1 MiB
  for (int i = 0; i < 50; ++i) Allocated(home_ + "/Many/f" + std::to_string(i), MiB + i * 8192);
  auto r = Run();
  ASSERT_TRUE(r);
  const Node* many = Child(HomeNode(*r), "Many");
  ASSERT_TRUE(many);
  ASSERT_EQ(many->Children.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(many->Children[i].Name, "f" + std::to_string(49 - i));
    EXPECT_EQ(many->Children[i].Kind, "file");
    EXPECT_EQ(many->Children[i].Files, 1);
  }
  const Node& rest = many->Children[40];
  EXPECT_EQ(rest.Name, "Smaller items");
  EXPECT_EQ(rest.Kind, "rest");
  EXPECT_EQ(rest.Files, 10);
  EXPECT_TRUE(rest.Path.empty());
  nlohmann::ordered_json j = rest;
  EXPECT_EQ(j.dump(), R"({"name":"Smaller items","bytes":)" + std::to_string(rest.Bytes) +
                          R"(,"files":10,"kind":"rest"})");
}

TEST_F(SpaceMapTest, DepthLimitKeepsTheBytesButNotTheChildren) {
  UseUsed(1 * GiB);
  std::string deep = home_;
  for (int i = 1; i <= 9; ++i) deep += "/d" + std::to_string(i);
  int64_t size = Allocated(deep + "/f", 2 * MiB);
  auto r = Run();
  ASSERT_TRUE(r);
  const Node* n = &HomeNode(*r);
  for (int depth = 1; depth <= 7; ++depth) {
    SCOPED_TRACE(depth);
    ASSERT_EQ(n->Children.size(), 1u);
    n = &n->Children[0];
    EXPECT_EQ(n->Bytes, size + Folders(n->Path));
    EXPECT_EQ(n->Files, 1);
  }
  EXPECT_EQ(n->Name, "d7");
  EXPECT_TRUE(n->Children.empty());
}

TEST_F(SpaceMapTest, PrivatePlacesLinksAndSecondLinksAddNothing) {
  UseUsed(1 * GiB);
  int64_t counted = Allocated(home_ + "/Documents/a", 2 * MiB);
  std::string mount = home_ + "/Halvora";
  for (const char* rel : {"Library/Mail/m", "Library/Application Support/MobileSync/b", ".Trash/t",
                          "Pictures/Photos Library.photoslibrary/p", "Halvora/drive"}) {
    Allocated(home_ + "/" + rel, 3 * MiB);
  }
  wt::Link(home_ + "/Documents/link-to-pictures", home_ + "/Pictures");
  ASSERT_EQ(::link((home_ + "/Documents/a").c_str(), (home_ + "/Documents/a2").c_str()), 0);
  counted += Allocated(home_ + "/Library/Caches/c", MiB);
  // The folders entered and the link, but nothing of the places left out.
  for (const char* rel : {"", "/Documents", "/Documents/link-to-pictures", "/Library", "/Library/Caches",
                          "/Library/Application Support", "/Pictures"}) {
    counted += Own(home_ + rel);
  }

  auto r = Run(Options{.Mount = mount});
  ASSERT_TRUE(r);
  EXPECT_EQ(HomeNode(*r).Bytes, counted);
  EXPECT_EQ(HomeNode(*r).Files, 2);
  EXPECT_EQ(Protected(mount).size(), 26u);
  EXPECT_EQ(Protected("").back(), home_ + "/.Trash");
  EXPECT_EQ(Protected(mount)[0], home_ + "/Library/Containers");
}

TEST_F(SpaceMapTest, OtherFileSystemsInHomeStayOutAppsOnTheirOwnVolumeCount) {
  int64_t inHome = Allocated(home_ + "/plain", 2 * MiB);
  wt::Dir(home_ + "/ext");
  wt::Dir(home_ + "/bound");
  wt::Dir(home_ + "/Halvora");
  wt::Dir(dir_ + "/elsewhere");
  Allocated(dir_ + "/elsewhere/e", 2 * MiB);
  wt::Dir(sys_ + "/Applications/Big.app");
  std::string answer = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::EnterMountNamespace(); !e.empty()) return e;
    if (auto e = wt::MountTmpfs(home_ + "/ext"); !e.empty()) return e;
    if (auto e = wt::BindMount(dir_ + "/elsewhere", home_ + "/bound"); !e.empty()) return e;
    if (auto e = wt::MountTmpfs(sys_ + "/Applications/Big.app"); !e.empty()) return e;
    // The drive's own mount is left out without being counted as missed.
    if (auto e = wt::MountTmpfs(home_ + "/Halvora"); !e.empty()) return e;
    wt::File(home_ + "/ext/x", std::string(100000, 'x'));
    wt::File(sys_ + "/Applications/Big.app/Contents/bin", std::string(100000, 'x'));
    auto r = Scan(base::Context::Background(), Options{.Mount = home_ + "/Halvora"}, {});
    if (!r) return "scan failed";
    const Node* h = Child((*r)->Root, "Home");
    const Node* a = Child((*r)->Root, "Applications");
    return "home=" + std::to_string(h ? h->Bytes : -1) + " files=" + std::to_string(h ? h->Files : -1) +
           " apps-files=" + std::to_string(a ? a->Files : -1) +
           " mounts_skipped=" + nlohmann::ordered_json(**r)["mounts_skipped"].dump();
  });
  EXPECT_EQ(answer, "home=" + std::to_string(inHome + Own(home_)) + " files=1 apps-files=1 mounts_skipped=2");
}

// A chain of 5,000 folders, far past what one path can name, is measured to
// its bottom by a process allowed 64 descriptors: every file of the chain
// counts, the large one at the bottom too.
TEST_F(SpaceMapTest, ChainDeeperThanAnyPathIsMeasuredToTheBottom) {
  constexpr int kDepth = 5000;
  const std::string top = home_ + "/deep";
  ASSERT_TRUE(wt::DeepChain(top, kDepth));
  int bottom = wt::OpenChainBottom(top, kDepth);
  ASSERT_GE(bottom, 0);
  int f = ::openat(bottom, "bottom", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ASSERT_EQ(::posix_fallocate(f, 0, 8 * MiB), 0);
  ::close(f);
  ::close(bottom);
  // The chain's size by a descent of its own: each level and its file, then
  // the bottom one.
  int64_t want = Own(home_);
  int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0; ++i) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    want += static_cast<int64_t>(st.st_blocks) * 512;
    ASSERT_EQ(::fstatat(fd, i < kDepth ? "f" : "bottom", &st, AT_SYMLINK_NOFOLLOW), 0);
    want += static_cast<int64_t>(st.st_blocks) * 512;
    int next = i < kDepth ? ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  ASSERT_GE(want, 8 * MiB);

  std::string answer = wt::RunInChild([&]() -> std::string {
    struct rlimit lim {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
    auto r = Scan(base::Context::Background(), {}, {});
    if (!r) return "scan failed";
    const Node* h = Child((*r)->Root, "Home");
    return "bytes=" + std::to_string(h ? h->Bytes : -1) + " files=" + std::to_string(h ? h->Files : -1) +
           " unreadable=" + std::to_string((*r)->UnreadableFolders);
  });
  EXPECT_EQ(answer, "bytes=" + std::to_string(want) + " files=" + std::to_string(kDepth + 1) + " unreadable=0");
}

// Run as nobody, where a locked folder really refuses: each folder the walk
// could not open is counted and answered, and what it holds is not measured.
TEST_F(SpaceMapTest, FoldersThatCannotBeReadAreCounted) {
  for (const std::string& d : {dir_, home_, sys_, sys_ + "/Applications"}) ASSERT_TRUE(wt::HandToNobody(d));
  std::string answer = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return e;
    wt::Sized(home_ + "/open/a", 2 * MiB);
    const std::vector<std::string> shut = {home_ + "/locked", home_ + "/open/deeper/shut",
                                           sys_ + "/Applications/Shut.app"};
    for (const std::string& s : shut) wt::Sized(s + "/hidden", 2 * MiB);
    for (const std::string& s : shut) ::chmod(s.c_str(), 0);
    if (int fd = ::open(shut[0].c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
      ::close(fd);
      return "the locked folder opened: nothing is refused here";
    }
    auto r = Scan(base::Context::Background(), {}, {});
    if (!r) return "scan failed";
    const Node* h = Child((*r)->Root, "Home");
    return "home-files=" + std::to_string(h ? h->Files : -1) +
           " unreadable=" + nlohmann::ordered_json(**r)["unreadable_folders"].dump();
  });
  EXPECT_EQ(answer, "home-files=1 unreadable=3");
}

TEST_F(SpaceMapTest, CancelledScanFailsAndProgressEndsWithIt) {
  std::stop_source stop;
  stop.request_stop();
  auto r = Scan(base::Context::Background().WithStop(stop.get_token()), {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled);

  // Cancelled from its own first report, while the volume query is slow.
  std::stop_source mid;
  std::atomic<bool> returned{false};
  std::atomic<int> late{0}, calls{0};
  volumeUsage = [](const std::string&) -> base::Result<VolumeUsage> {
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    return VolumeUsage{4 * GiB, 2 * GiB, 2 * GiB};
  };
  wt::File(home_ + "/a/b");
  r = Scan(base::Context::Background().WithStop(mid.get_token()), {}, [&](const Progress&) {
    calls++;
    if (returned) late++;
    mid.request_stop();
  });
  returned = true;
  EXPECT_FALSE(r);
  EXPECT_GE(calls.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(900));
  EXPECT_EQ(late.load(), 0);
}

TEST_F(SpaceMapTest, FailedVolumeQueryShowsWhatWasMeasured) {
  volumeUsage = [](const std::string&) -> base::Result<VolumeUsage> { return base::Fail("statvfs: EIO"); };
  int64_t size = Allocated(home_ + "/a", 2 * MiB);
  Allocated(sys_ + "/Applications/App/bin", MiB);
  auto r = Run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Total, 0);
  EXPECT_EQ(r->Used, 0);
  EXPECT_EQ(r->Free, 0);
  EXPECT_EQ(r->Root.Bytes, r->Measured);
  EXPECT_GE(r->Measured, size + MiB);
  EXPECT_EQ(r->Root.Children.size(), 2u);
  EXPECT_EQ(r->Root.Children[0].Name, "Home");
}

TEST_F(SpaceMapTest, TenThousandFoldersNeverTakeMoreThanTenThreads) {
  for (int a = 0; a < 100; ++a) wt::Dir(sys_ + "/Applications/A" + std::to_string(a) + "/x/y");
  std::string answer = InTmpfsHome(home_, [&]() -> std::string {
    if (auto e = FolderTree(home_, 10, 10, 10, 10); !e.empty()) return e;
    detail::Walker w(base::Context::Background(), {});
    Node h, apps;
    {
      std::jthread t1([&] { h = w.Root(home_, false); });
      std::jthread t2([&] { apps = w.Root(sys_ + "/Applications", true); });
    }
    return "peak " + std::string(w.PeakThreads() <= 10 ? "<= 10" : std::to_string(w.PeakThreads())) +
           (w.PeakThreads() > 2 ? ", parallel" : ", serial");
  });
  EXPECT_EQ(answer, "peak <= 10, parallel");
}

// The totals are du's: every inode's blocks once, folders and links too, a
// file with several names once, a sparse file by what it occupies; the
// files are the regular files, once each.
TEST_F(SpaceMapTest, TotalsMatchDu) {
  uint64_t x = 7;
  for (int i = 0; i < 400; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    std::string p = home_ + "/d" + std::to_string(i % 17) + "/e" + std::to_string(i % 5) + "/f" + std::to_string(i);
    wt::File(p, std::string((x >> 40) % 300000, 'z'));
  }
  // Hard links: two names in the home, and a third outside it.
  Allocated(home_ + "/d1/linked", 3 * MiB);
  ASSERT_EQ(::link((home_ + "/d1/linked").c_str(), (home_ + "/d2/e1/linked-again").c_str()), 0);
  ASSERT_EQ(::link((home_ + "/d1/linked").c_str(), (dir_ + "/outside").c_str()), 0);
  // Sparse: 64 MiB long, two blocks written.
  int fd = ::open((home_ + "/d3/sparse.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64 * MiB), 0);
  ASSERT_EQ(::pwrite(fd, "abc", 3, 0), 3);
  ASSERT_EQ(::pwrite(fd, "abc", 3, 32 * MiB), 3);
  ::close(fd);
  // A link with a target too long to keep in its inode, and an empty folder.
  wt::Link(home_ + "/d4/long-link", dir_ + "/" + std::string(200, 't'));
  wt::Dir(home_ + "/d5/empty");

  auto r = Run();
  ASSERT_TRUE(r);
  auto du = cmdrun::DefaultRunner()->Run({.argv = {"du", "-s", "-B1", home_}});
  ASSERT_TRUE(du && du->ok());
  auto find = cmdrun::DefaultRunner()->Run({.argv = {"find", home_, "-type", "f", "-printf", "%i\n"}});
  ASSERT_TRUE(find && find->ok());
  std::set<std::string> inodes;
  std::istringstream in(find->out);
  for (std::string i; in >> i;) inodes.insert(i);
  EXPECT_EQ(HomeNode(*r).Bytes, std::stoll(du->out));
  EXPECT_EQ(HomeNode(*r).Files, static_cast<int64_t>(inodes.size()));
  EXPECT_EQ(r->Measured, HomeNode(*r).Bytes + Own(sys_ + "/Applications"));
}

// A 250 GB disk the system fills with 200 GB: against the whole volume the
// home's folders are all under the floor and Home cannot be opened; against
// what was measured they stay, and the rest of the disk is still one node.
TEST_F(SpaceMapTest, OnLinuxTheFloorIsWhatWasMeasuredSoHomeOpens) {
  base::platformKind = [] { return base::PlatformKind::kLinux; };
  UseUsed(200LL * 1000 * 1000 * 1000);
  const int64_t docs = Allocated(home_ + "/Documents/thesis.pdf", 60 * MiB);
  const int64_t dl = Allocated(home_ + "/Downloads/video.mkv", 40 * MiB);
  for (int i = 0; i < 30; ++i) Allocated(home_ + "/Music/a/" + std::to_string(i) + ".flac", MiB / 2);
  auto r = Run();
  ASSERT_TRUE(r);
  const Node& h = HomeNode(*r);
  ASSERT_NE(Child(h, "Documents"), nullptr) << "the home's folders are shown";
  EXPECT_EQ(Child(h, "Documents")->Bytes, docs + Own(home_ + "/Documents"));
  EXPECT_NE(Child(h, "Downloads"), nullptr);
  EXPECT_EQ(Child(h, "Downloads")->Bytes, dl + Own(home_ + "/Downloads"));
  // The floor is 0.05 % of what was measured, never under 1 MiB: the music
  // folder's half-MiB files fold, the folder itself stays.
  const Node* music = Child(h, "Music");
  ASSERT_NE(music, nullptr);
  EXPECT_EQ(music->Files, 30);
  // One remainder node, in this platform's words, and no empty Applications.
  EXPECT_EQ(r->Root.Name, "This computer");
  ASSERT_EQ(r->Root.Children.size(), 2u);
  const Node* rest = Child(r->Root, "System & protected");
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->Bytes, r->Used - r->Measured);
  EXPECT_EQ(rest->Kind, "other");
  EXPECT_EQ(Child(r->Root, "Applications"), nullptr);

  // The Mac's floor on the same disk folds every one of them away.
  Options mac;
  mac.Against = Floor::kUsed;
  auto folded = Run(mac);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(HomeNode(*folded).Children.empty());
}

// A second trim folds into the "Smaller items" a first one made, never beside it.
TEST_F(SpaceMapTest, AMeasuredFloorFoldsIntoTheEarlierSmallerItems) {
  base::platformKind = [] { return base::PlatformKind::kLinux; };
  UseUsed(1 * GiB);  // the walk keeps nodes down to 1 MiB
  for (int i = 0; i < 45; ++i) Allocated(home_ + "/Many/f" + std::to_string(i), 2 * MiB + i * 4096);
  Allocated(home_ + "/Big/blob", 100 * MiB);
  Options o;
  o.MinFraction = 0.02;
  auto r = Run(o);
  ASSERT_TRUE(r);
  const Node* many = Child(HomeNode(*r), "Many");
  ASSERT_NE(many, nullptr);
  // The walk kept 40 of the 2 MiB files and folded 5; 2 % of the ~190 MiB
  // measured is ~3.8 MiB, so the rest fold after it, into the same node.
  int rests = 0;
  for (const Node& c : many->Children) rests += c.Kind == "rest";
  EXPECT_LE(rests, 1);
  EXPECT_TRUE(many->Children.empty()) << "a folder of only smaller items shows none";
  EXPECT_EQ(many->Files, 45);
}

}  // namespace
}  // namespace halvora::spacemap
