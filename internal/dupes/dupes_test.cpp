/*
 * Runs the duplicate finder end to end against real files written under a temporary fake home. The
 * fixture replaces the home, devclean::xdgVariable and dataless hooks in SetUp and restores them
 * in TearDown, so every test here goes through it. Content makes reproducible bytes, Put writes
 * them with a chosen modification time, Run scans the default roots, and Shape turns groups into
 * home-relative paths for comparison. The cases cover grouping and keep order, contents that part
 * late, roots, removal guards, pruning, progress, cancellation, very deep paths, unreadable
 * folders and agreement with jdupes.
 */
#include "dupes/dupes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "devclean/home.h"
#include "walk/testing/child.h"
#include "walk/testing/tree.h"

namespace halvora::dupes {
namespace {

namespace wt = walk::testing;
// Same value as kMinBytes, so files of MiB and more are candidates.
constexpr int64_t MiB = 1 << 20;

// Deterministic bytes: the same seed gives the same content.
std::string Content(int64_t size, uint64_t seed) {
  std::string s(static_cast<size_t>(size), '\0');
  // The +1 keeps seed 0 from starting at zero, a state the xorshift steps below would never leave.
  uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (size_t i = 0; i < s.size(); i += 8) {
    // One xorshift step: a nonzero state stays nonzero, so the bytes never settle into zeros.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // The last chunk may be shorter than 8 bytes: 3 MiB + 12345 leaves 1 byte, which takes the low
    // byte of x in host order.
    std::memcpy(&s[i], &x, std::min<size_t>(8, s.size() - i));
  }
  return s;
}

std::string Md5Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_md5(), nullptr);
  std::ostringstream o;
  // Each byte is printed as two lowercase hex nibbles, which is the same form as a group's ID.
  for (unsigned i = 0; i < n; ++i) o << std::hex << (d[i] >> 4) << (d[i] & 15);
  return o.str();
}

void SetMtime(const std::string& p, int64_t sec, long nsec = 0) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // Access and modification times are set to the same value. With AT_SYMLINK_NOFOLLOW a link's own
  // times change, not its target's.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A sparse file of that length: all zeros, no blocks.
void Sparse(const std::string& p, int64_t size) {
  (void)base::MakeDirs(base::CleanPath(p + "/.."), 0755);
  // After O_TRUNC, ftruncate extends the file with holes that read as zeros, so any two sparse
  // files of one size have identical content.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

class DupesTest : public ::testing::Test {
 public:
  // SetUp replaces the hooks before any test body runs. The home lambda holds its own copy of the
  // path.
  void SetUp() override {
    auto d = base::MakeTempDir("hv-dupes-");
    ASSERT_TRUE(d);
    dir_ = *d;
    home_ = dir_ + "/home";
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    // Capturing home_ by value keeps the string alive after the fixture is destroyed, until
    // TearDown replaces the hook.
    home = [h = home_] { return h; };
    // The fake home's own ~/.config, whatever the runner's environment says.
    devclean::xdgVariable = [](const std::string&) { return std::string(); };
  }
  void TearDown() override {
    // Restores the hooks so later tests inherit neither this home nor a placeholder rule.
    // savedXdg_ was initialised when the fixture was built, before SetUp overwrote the hook.
    home = [] { return std::string(); };
    devclean::xdgVariable = savedXdg_;
    dataless = [](const walk::Entry&) { return false; };
    (void)base::RemoveAll(dir_);
  }
  std::function<std::string(const std::string&)> savedXdg_ = devclean::xdgVariable;
  std::string H(const std::string& rel) { return home_ + "/" + rel; }
  // Every file gets the same default time unless one is given, so ties between copies are settled
  // by their paths.
  std::string Put(const std::string& rel, const std::string& data, int64_t mtime = 1'600'000'000) {
    std::string p = wt::File(H(rel), data);
    SetMtime(p, mtime);
    return p;
  }
  std::shared_ptr<Result> Run(const std::vector<CloudFile>& cloud = {}, const ProgressFunc& progress = {},
                              std::vector<std::string> skip = {}) {
    // Uses EXPECT because ASSERT cannot return a value here. A failed scan gives nullptr, which
    // callers then ASSERT on.
    auto r = Scan(base::Context::Background(), DefaultRoots(), skip, cloud, progress);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }
  // Each group as its paths (home relative, cloud copies as "cloud:" + path).
  std::vector<std::vector<std::string>> Shape(const Result& r) {
    std::vector<std::vector<std::string>> out;
    for (const Group& g : r.Groups) {
      std::vector<std::string> files;
      for (const File& f : g.Files) {
        // Strips home_ and its slash from local paths. Cloud paths are drive paths, so they get a
        // prefix instead.
        files.push_back(f.Cloud ? "cloud:" + f.Path : f.Path.substr(home_.size() + 1));
      }
      out.push_back(files);
    }
    return out;
  }

  std::string dir_, home_;
};

// Each case rebuilds the home from scratch and checks the grouped paths, the wasted bytes, the
// bytes already in the drive and the count of scanned files.
TEST_F(DupesTest, ScanCases) {
  using Groups = std::vector<std::vector<std::string>>;
  struct Case {
    const char* name;
    std::function<void(DupesTest&)> build;
    std::vector<CloudFile> cloud;
    std::vector<std::string> skip;  // home relative
    Groups groups;
    int64_t wasted = 0, inDrive = 0, scanned = 0;
  };
  // middleB differs from middleA in one byte at the middle of 3 MiB, well away from the sampled
  // first and last 64 KiB, so only the full comparison can tell them apart.
  const std::string two = Content(2 * MiB, 1), five = Content(5 * MiB, 2);
  std::string middleA = Content(3 * MiB, 3), middleB = middleA;
  middleB[middleB.size() / 2] ^= 1;
  const Case cases[] = {
      {"older copy kept first",
       [&](DupesTest& t) {
         // The copy with time 1000 is kept first despite its longer path. Wasted is the extra
         // copies times the size: 1 × 2 MiB.
         t.Put("Downloads/a.bin", two, 2000);
         t.Put("Documents/zz/a.bin", two, 1000);
       },
       {}, {}, Groups{{"Documents/zz/a.bin", "Downloads/a.bin"}}, 2 * MiB, 0, 2},
      {"equal times: shorter path, then smaller path",
       [&](DupesTest& t) {
         // All three share the default time. The expected order puts the two shorter Desktop paths
         // first, a before b, and two extra copies waste 4 MiB.
         t.Put("Downloads/long-name.bin", two);
         t.Put("Desktop/b.bin", two);
         t.Put("Desktop/a.bin", two);
       },
       {}, {}, Groups{{"Desktop/a.bin", "Desktop/b.bin", "Downloads/long-name.bin"}}, 4 * MiB, 0, 3},
      {"a drive copy given in upper case",
       [&](DupesTest& t) {
         t.Put("Movies/x.mov", five);
         // other.mov shares the size, so it enters the same bucket, but its content keeps it out
         // of the group.
         t.Put("Movies/other.mov", Content(5 * MiB, 9));  // same size, other content
       },
       {CloudFile{"/Film/x.mov", [&] {
                    std::string m = Md5Hex(five);
                    // The drive MD5 is upper-cased to show that it is matched in any case. One
                    // local copy plus a drive copy wastes nothing locally; the 5 MiB counts as in
                    // the drive.
                    std::transform(m.begin(), m.end(), m.begin(), ::toupper);
                    return m;
                  }(),
                  5 * MiB, 77}},
       {}, Groups{{"Movies/x.mov", "cloud:/Film/x.mov"}}, 0, 5 * MiB, 2},
      {"3 MiB pair that differs only in the middle",
       [&](DupesTest& t) {
         t.Put("Downloads/m1.bin", middleA);
         t.Put("Downloads/m2.bin", middleB);
       },
       {}, {}, Groups{}, 0, 0, 2},
      {"900 KiB pair",
       [&](DupesTest& t) {
         // 900 KiB is under the minimum, so neither file is even counted as scanned.
         std::string small = Content(900 * 1024, 4);
         t.Put("Downloads/s1.bin", small);
         t.Put("Downloads/s2.bin", small);
       },
       {}, {}, Groups{}, 0, 0, 0},
      {"skipped folders, bundles, hidden files, links and skip paths",
       [&](DupesTest& t) {
         // Only keep.bin is expected to be scanned. Every other path here is expected to be left
         // out: the folders, the bundles (including an upper-case ".APP"), the hidden file and
         // folder, the symbolic link, and the folder given as a skip path.
         t.Put("Downloads/keep.bin", two);
         t.Put("Downloads/node_modules/a.bin", two);
         t.Put("Downloads/proj/.git/a.bin", two);
         t.Put("Pictures/Photos Library.photoslibrary/a.bin", two);
         t.Put("Downloads/Tool.APP/a.bin", two);
         t.Put("Downloads/.hidden.bin", two);
         t.Put("Downloads/.cache/a.bin", two);
         t.Put("Documents/Halvora/a.bin", two);
         wt::Link(t.H("Desktop/link.bin"), t.H("Downloads/keep.bin"));
       },
       {}, {"Documents/Halvora"}, Groups{}, 0, 0, 1},
      {"a hard link counts once",
       [&](DupesTest& t) {
         std::string p = t.Put("Downloads/a.bin", two);
         // A second name for the same inode is one file, so the scan counts 1 and forms no group.
         ASSERT_EQ(::link(p.c_str(), t.H("Documents/a.bin").c_str()), 0);
       },
       {}, {}, Groups{}, 0, 0, 1},
      {"a placeholder is never read, and its link pair still counts",
       [&](DupesTest& t) {
         // Documents is listed before Desktop, so the Documents name is met first and is the
         // placeholder. Its hard-link twin on Desktop is not counted again, which leaves real.bin
         // as the only scanned file.
         std::string p = t.Put("Desktop/ghost.bin", two);
         ASSERT_EQ(::link(p.c_str(), t.H("Documents/ghost.bin").c_str()), 0);
         t.Put("Downloads/real.bin", two);
         // Only the first path met is a placeholder; the second is its link.
         dataless = [](const walk::Entry& e) { return e.path.ends_with("/Documents/ghost.bin"); };
       },
       {}, {}, Groups{}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(home_);
    // Documents is also created up front, because the hard-link cases link into it before any file
    // there is written.
    ASSERT_TRUE(base::MakeDirs(home_, 0755));
    (void)base::MakeDirs(H("Documents"), 0755);
    // The placeholder case sets dataless, so each case starts again from "nothing is a
    // placeholder".
    dataless = [](const walk::Entry&) { return false; };
    c.build(*this);
    std::vector<std::string> skip;
    // Skip paths are stored relative to the home and handed to Scan as absolute paths.
    for (const auto& s : c.skip) skip.push_back(H(s));
    auto r = Run(c.cloud, {}, skip);
    ASSERT_TRUE(r);
    EXPECT_EQ(Shape(*r), c.groups);
    EXPECT_EQ(r->Wasted, c.wasted);
    EXPECT_EQ(r->InDrive, c.inDrive);
    EXPECT_EQ(r->Scanned, c.scanned);
  }
}

// Copies are compared in step a few at a time: contents that part only past
// the sampled head and tail still split into their own groups, each named by
// its own MD5, and when more files share a sample than one pass takes, a
// copy alone in its pass still joins its group. One length is a whole
// number of read blocks, the other is not.

// A root is listed by several threads, yet of a file with several names the
// one listed is the one the walk meets first: a folder "k" comes before
// "k.bin", as the walk sorts them, and a name far down the first folder wins
// over one a helper thread may reach sooner in the next.
TEST_F(DupesTest, FirstNameInWalkOrderWinsWhateverThreadMeetsIt) {
  // k.bin is a hard link to k/x.bin. The walk puts the folder "k" before "k.bin", so k/x.bin is
  // the name listed.
  const std::string two = Content(2 * MiB, 7), three = Content(3 * MiB, 8);
  std::string k = Put("Documents/k/x.bin", three);
  ASSERT_EQ(::link(k.c_str(), H("Documents/k.bin").c_str()), 0);
  Put("Documents/copy2.bin", three);
  // Thousands of empty files, below the minimum and never scanned, make folder a slow to list, so
  // a helper thread may reach b/y.bin before a/deep/x.bin. The deep name must still win.
  for (int i = 0; i < 3000; ++i) wt::File(H("Documents/a/0/f" + std::to_string(i)), "");
  std::string deep = Put("Documents/a/deep/x.bin", two);
  wt::Dir(H("Documents/b"));
  ASSERT_EQ(::link(deep.c_str(), H("Documents/b/y.bin").c_str()), 0);
  Put("Documents/copy1.bin", two);
  auto r = Run();
  ASSERT_TRUE(r);
  // Four files count: k/x.bin, copy2, a/deep/x.bin and copy1. The two link names do not.
  EXPECT_EQ(r->Scanned, 4);
  EXPECT_EQ(Shape(*r), (std::vector<std::vector<std::string>>{{"Documents/k/x.bin", "Documents/copy2.bin"},
                                                              {"Documents/copy1.bin", "Documents/a/deep/x.bin"}}));
}
TEST_F(DupesTest, ContentsThatPartLateSplitIntoGroupsNamedByTheirMD5) {
  std::map<std::string, std::set<std::string>> want;  // MD5 -> paths
  uint64_t seed = 40;
  // One size is a whole number of read blocks and the other is not.
  for (int64_t size : {3 * MiB, 3 * MiB + 12345}) {
    std::string x = Content(size, ++seed), y = x, lone = x;
    y[y.size() / 2] ^= 1;
    // This flipped byte lies 70 KiB before the end, just outside the sampled last 64 KiB. So x, y
    // and lone all share a sample: 18 files, more than the 16 compared in one step.
    lone[lone.size() - 70 * 1024] ^= 1;
    std::string tag = std::to_string(size);
    for (int i = 0; i < 15; ++i) {
      // Odd and even copies alternate between Documents and Downloads.
      want[Md5Hex(x)].insert(Put((i % 2 ? "Documents/x" : "Downloads/x") + std::to_string(i) + "_" + tag, x));
    }
    for (int i = 0; i < 2; ++i) want[Md5Hex(y)].insert(Put("Desktop/y" + std::to_string(i) + "_" + tag, y));
    // lone has no copy, so it appears neither in want nor in any group.
    Put("Music/lone_" + tag, lone);
  }
  auto r = Run();
  ASSERT_TRUE(r);
  std::map<std::string, std::set<std::string>> got;
  for (const Group& g : r->Groups) {
    for (const File& f : g.Files) got[g.ID].insert(f.Path);
  }
  EXPECT_EQ(got, want);
  // Per size, the 15 x copies waste 14 and the 2 y copies waste 1, so each size wastes 15 times
  // itself.
  EXPECT_EQ(r->Wasted, 15 * (3 * MiB) + 15 * (3 * MiB + 12345));
}

// The older Downloads copy is kept and listed first, and the drive copy comes last with its folder
// shown under "Halvora". Only local extras count as wasted. The expected JSON carries "cloud" only
// on the drive copy.
TEST_F(DupesTest, GroupRecordsAndDisplayFolders) {
  std::string data = Content(2 * MiB, 5);
  Put("Downloads/Photo.JPG", data, 100);
  Put("Documents/Photo.JPG", data, 200);
  auto r = Run({CloudFile{"/Pics/2020/p.jpg", Md5Hex(data), 2 * MiB, 300}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Groups.size(), 1u);
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j["groups"][0].dump(),
            nlohmann::ordered_json::parse(R"({"id":")" + Md5Hex(data) + R"(","bytes":2097152,"kind":"image","files":[)" +
                                          R"({"path":")" + H("Downloads/Photo.JPG") +
                                          R"(","name":"Photo.JPG","folder":"~/Downloads","modified":100},)" +
                                          R"({"path":")" + H("Documents/Photo.JPG") +
                                          R"(","name":"Photo.JPG","folder":"~/Documents","modified":200},)" +
                                          R"({"path":"/Pics/2020/p.jpg","name":"p.jpg","folder":"Halvora/Pics/2020","modified":300,"cloud":true}],)" +
                                          R"("keep":")" + H("Downloads/Photo.JPG") + R"(","wasted":2097152,"in_drive":true})")
                .dump());
  EXPECT_EQ(r->InDrive, 2 * MiB);
  // Extensions match in any case. A dot in a folder name, as in "/a.d/README", does not make an
  // extension.
  EXPECT_EQ(KindOf("/a/b.tar.GZ"), "archive");
  EXPECT_EQ(KindOf("/a.d/README"), "other");
  EXPECT_EQ(KindOf("/x/setup.pkg"), "installer");
}

// With no home there are no roots. Once the home is back, the seven default folders follow in this
// order.
TEST_F(DupesTest, EmptyHomeGivesNoRoots) {
  home = [] { return std::string(); };
  EXPECT_TRUE(DefaultRoots().empty());
  home = [h = home_] { return h; };
  EXPECT_EQ(DefaultRoots().front(), H("Downloads"));
  EXPECT_EQ(DefaultRoots(), (std::vector<std::string>{H("Downloads"), H("Documents"), H("Desktop"), H("Pictures"),
                                                      H("Videos"), H("Music"), H("Movies")}));
}

TEST_F(DupesTest, RootsAreTheUserDirsAndAFolderInsideAnotherIsListedOnce) {
  // Pictures lies inside Documents, Downloads points outside the home, and Music repeats
  // Documents. The expected roots are only Dokumente and Movies.
  wt::File(H(".config/user-dirs.dirs"),
           "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_PICTURES_DIR=\"$HOME/Dokumente/Bilder\"\n"
           "XDG_DOWNLOAD_DIR=\"/tmp\"\nXDG_MUSIC_DIR=\"$HOME/Dokumente\"\n");
  EXPECT_EQ(DefaultRoots(), (std::vector<std::string>{H("Dokumente"), H("Movies")}));
  // A photo under both would otherwise be its own duplicate.
  Put("Dokumente/Bilder/a.jpg", Content(2 * MiB, 3));
  // The photo lies under two listed folders, yet it is met once, so there is no group.
  EXPECT_TRUE(Run()->Groups.empty());
}

TEST_F(DupesTest, RemoveGuards) {
  std::string data = Content(2 * MiB, 6);
  std::string a = Put("Downloads/a.bin", data, 100);
  std::string b = Put("Documents/b.bin", data, 200);
  std::string c = Put("Desktop/c.bin", Content(3 * MiB, 7), 100);
  std::string d = Put("Music/d.bin", Content(3 * MiB, 7), 200);
  // The drive holds the content that c and d share, and only a check can vouch for it.
  const CloudFile cloudC{"/c.bin", Md5Hex(Content(3 * MiB, 7)), 3 * MiB, 1};
  auto r = Run({cloudC});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Groups.size(), 2u);

  // Without a scan result, nothing is removed and the only error asks for a scan.
  EXPECT_EQ(Remove(nullptr, {a}, {}).Errors, std::vector<std::string>{"scan first"});

  // Every local copy selected and no drive copy: nothing goes.
  Report rep = Remove(r.get(), {a, b}, {});
  // One error names a.bin, and both files stay on disk.
  EXPECT_EQ(rep.Errors, std::vector<std::string>{"a.bin: kept, it\u2019s the last copy left"});
  EXPECT_TRUE(wt::Exists(a) && wt::Exists(b));

  // Without a check the drive copy proves nothing either.
  rep = Remove(r.get(), {c, d}, {});
  EXPECT_EQ(rep.Errors, std::vector<std::string>{"c.bin: kept, it\u2019s the last copy left"});

  // A drive that still holds the content lets both local copies go; the
  // check is asked about the drive path and the group's own MD5.
  std::vector<std::pair<std::string, std::string>> asked;
  // d is passed with a trailing slash, and the test still expects it to count as d. The check
  // records every question it is asked.
  rep = Remove(r.get(), {c, "/" + d.substr(1) + "/"}, [&](const std::string& p, const std::string& m) {
    asked.emplace_back(p, m);
    return true;
  });
  EXPECT_TRUE(rep.Errors.empty()) << rep.Errors.front();
  EXPECT_EQ(rep.Removed, 2);
  // Two 3 MiB copies gone free 6 MiB.
  EXPECT_EQ(rep.Freed, 6 * MiB);
  EXPECT_FALSE(wt::Exists(c) || wt::Exists(d));
  // The check is asked just once for both copies. The expected ID assumes Groups[0] is the 3 MiB
  // group.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"/c.bin", r->Groups[0].ID}}));

  // A selected copy edited since the scan stays.
  wt::File(b, Content(2 * MiB, 8));
  rep = Remove(r.get(), {b}, {});
  EXPECT_EQ(rep.Errors, std::vector<std::string>{"b.bin: changed since the scan, kept"});
  EXPECT_TRUE(wt::Exists(b));
  EXPECT_EQ(rep.Removed, 0);
  EXPECT_TRUE(rep.Done.empty());
}

// The survivor a removal counts on must still hold the content now: each
// of these would have let the last copy go.
TEST_F(DupesTest, SurvivorThatNoLongerHoldsTheContentDeletesNothing) {
  // tamper changes the kept copy after the scan. cloudYes is what the drive check answers, false
  // in every case here.
  struct Case {
    const char* name;
    std::function<void(const std::string& keep, const std::string& cand)> tamper;
    bool cloudYes = false;
  };
  const Case cases[] = {
      {"survivor edited, then given back its size and time",
       [](const std::string& keep, const std::string&) {
         struct stat st;
         ASSERT_EQ(::stat(keep.c_str(), &st), 0);
         wt::File(keep, Content(2 * MiB, 99));
         // The old access and modification times are restored, but the rewrite has moved ctime and
         // the bytes now differ.
         struct timespec ts[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, keep.c_str(), ts, 0), 0);
       }},
      {"survivor replaced by a link to the candidate",
       [](const std::string& keep, const std::string& cand) {
         ASSERT_EQ(::unlink(keep.c_str()), 0);
         // A symbolic link in the survivor's place would read the candidate's own bytes if it were
         // followed.
         ASSERT_EQ(::symlink(cand.c_str(), keep.c_str()), 0);
       }},
      {"survivor replaced by a hard link to the candidate",
       [](const std::string& keep, const std::string& cand) {
         ASSERT_EQ(::unlink(keep.c_str()), 0);
         // The survivor's name now shares the candidate's inode, so deleting the candidate would
         // leave no separate copy.
         ASSERT_EQ(::link(cand.c_str(), keep.c_str()), 0);
       }},
      {"the other local copy is gone and the drive answers no",
       [](const std::string& keep, const std::string&) { ASSERT_EQ(::unlink(keep.c_str()), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)base::RemoveAll(home_);
    std::string data = Content(2 * MiB, 10);
    std::string keep = Put("Downloads/keep.bin", data, 100);
    std::string cand = Put("Documents/cand.bin", data, 200);
    // A drive copy with the same MD5 exists, so the check is consulted, and it answers no.
    auto r = Run({CloudFile{"/d/x.bin", Md5Hex(Content(2 * MiB, 10)), 2 * MiB, 1}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->Groups.size(), 1u);
    c.tamper(keep, cand);
    Report rep = Remove(r.get(), {cand}, [&](const std::string&, const std::string&) { return c.cloudYes; });
    EXPECT_EQ(rep.Errors, std::vector<std::string>{"cand.bin: kept, it\u2019s the last copy left"});
    EXPECT_TRUE(wt::Exists(cand));
    auto got = base::ReadFile(cand);
    ASSERT_TRUE(got);
    // The candidate survives with its original bytes intact.
    EXPECT_TRUE(*got == data);
  }
}

TEST_F(DupesTest, PruneDropsRemovedCopiesAndMovesKeep) {
  std::string data = Content(2 * MiB, 11);
  std::string a = Put("Downloads/a.bin", data, 100);
  std::string b = Put("Documents/b.bin", data, 200);
  std::string c = Put("Desktop/c.bin", data, 300);
  std::string pair = Content(4 * MiB, 12);
  std::string p1 = Put("Music/p1.bin", pair, 100);
  std::string p2 = Put("Music/p2.bin", pair, 200);
  auto r = Run();
  ASSERT_TRUE(r);
  // The three-copy group wastes 2 × 2 MiB and the pair wastes 4 MiB, 8 MiB in all.
  ASSERT_EQ(r->Wasted, 4 * MiB + 4 * MiB);

  // a is the kept copy of its group, yet may go because b and c survive. p2 may go because p1
  // survives. The test expects Done to list p2 before a.
  Report rep = Remove(r.get(), {a, p2}, {});
  ASSERT_EQ(rep.Done, (std::vector<std::string>{p2, a}));
  Prune(r.get(), rep.Done);
  // The pair group drops once it has a single copy, and keep moves to b, the next oldest.
  ASSERT_EQ(Shape(*r), (std::vector<std::vector<std::string>>{{"Documents/b.bin", "Desktop/c.bin"}}));
  EXPECT_EQ(r->Groups[0].Keep, b);
  EXPECT_EQ(r->Groups[0].Wasted, 2 * MiB);
  EXPECT_EQ(r->Wasted, 2 * MiB);
  // Scanned still counts the files as listed, removals included.
  EXPECT_EQ(r->Scanned, 5);
  EXPECT_FALSE(r->stamps.contains(a));
  (void)p1;
  (void)c;

  // An empty list changes nothing, and a null result is accepted.
  Prune(r.get(), {});
  EXPECT_EQ(r->Groups.size(), 1u);
  Prune(nullptr, {b});
}

TEST_F(DupesTest, ProgressListsEvery500AndComparesToTheTotal) {
  // Lone files of distinct lengths: listed, never compared.
  for (int i = 0; i < 1001; ++i) Sparse(H("Downloads/f" + std::to_string(i)), MiB + i);
  std::string data = Content(MiB + 5000, 13);
  for (int i = 0; i < 3; ++i) Put("Documents/d" + std::to_string(i), data);
  Put("Documents/other", Content(MiB + 5000, 14));

  // The callback may run on several threads at once, hence the lock.
  std::mutex mu;
  std::vector<Progress> seen;
  auto r = Run({}, [&](const Progress& p) {
    std::lock_guard l(mu);
    seen.push_back(p);
  });
  ASSERT_TRUE(r);
  // 1001 sparse files plus 3 copies plus one other file.
  EXPECT_EQ(r->Scanned, 1005);
  std::vector<int64_t> listing;
  int64_t lastDone = 0, total = 0;
  for (const Progress& p : seen) {
    if (p.Phase == "listing") {
      listing.push_back(p.Done);
      EXPECT_EQ(p.Total, 0);
    } else {
      EXPECT_EQ(p.Phase, "comparing");
      lastDone = std::max(lastDone, p.Done);
      total = p.Total;
    }
  }
  // The listing reports at 500 and 1000 and gives no total.
  EXPECT_EQ(listing, (std::vector<int64_t>{500, 1000}));
  // Only the size MiB + 5000 has more than one file: the 3 copies and "other". The file whose
  // sample differs still counts as done, so the last done reaches 4.
  EXPECT_EQ(total, 4);
  EXPECT_EQ(lastDone, total);
}

TEST_F(DupesTest, ManyBucketsAndASlowProgressNeverStall) {
  // 200 buckets of identical pairs: 400 results through a queue of 64.
  for (int i = 0; i < 200; ++i) {
    // Both files of each size are sparse zeros, so each pair is a duplicate: 200 groups.
    Sparse(H("Downloads/a" + std::to_string(i)), MiB + i);
    Sparse(H("Documents/b" + std::to_string(i)), MiB + i);
  }
  std::atomic<int> calls{0};
  auto r = Run({}, [&](const Progress& p) {
    // Sleeping slows the workers, which report from their own threads. The scan must still end
    // with every result received.
    if (p.Phase == "comparing") std::this_thread::sleep_for(std::chrono::milliseconds(1));
    calls++;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Groups.size(), 200u);
  EXPECT_GE(calls.load(), 400);
}

TEST_F(DupesTest, CancelledScanHasNoResult) {
  Put("Downloads/a.bin", Content(2 * MiB, 1));
  std::stop_source stop;
  stop.request_stop();
  // The stop is requested before the scan starts, so it fails at once as cancelled.
  auto r = Scan(base::Context::Background().WithStop(stop.get_token()), DefaultRoots(), {}, {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kCancelled);

  // Cancelled while comparing: the listing finished, the hashing did not.
  for (int i = 0; i < 20; ++i) Put("Documents/c" + std::to_string(i), Content(2 * MiB, 1));
  std::stop_source mid;
  auto r2 = Scan(base::Context::Background().WithStop(mid.get_token()), DefaultRoots(), {}, {},
                 [&](const Progress& p) {
                   // The first comparing report stops the scan part way through hashing, and no
                   // result comes back.
                   if (p.Phase == "comparing") mid.request_stop();
                 });
  ASSERT_FALSE(r2);
}

// Copies at the bottom of a chain of 5,000 folders, whose paths no single
// call can take, are listed, read and grouped with a copy near the top.
TEST_F(DupesTest, CopiesBelowAnyPathLengthAreFound) {
  constexpr int kDepth = 5000;
  const std::string top = H("Documents/deep");
  ASSERT_TRUE(wt::DeepChain(top, kDepth));
  const std::string data = Content(2 * MiB, 11);
  int bottom = wt::OpenChainBottom(top, kDepth);
  ASSERT_GE(bottom, 0);
  for (const char* name : {"a.bin", "b.bin"}) {
    // The bottom folder's full path exceeds PATH_MAX, so files are written through openat on a
    // descriptor for the bottom.
    int fd = ::openat(bottom, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
  }
  ::close(bottom);
  Put("Downloads/c.bin", data);

  auto r = Run();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Groups.size(), 1u);
  std::set<std::string> paths;
  for (const File& f : r->Groups[0].Files) paths.insert(f.Path);
  const std::string deep = wt::ChainPath(top, kDepth);
  ASSERT_GT(deep.size(), size_t{PATH_MAX});
  EXPECT_EQ(paths, (std::set<std::string>{deep + "/a.bin", deep + "/b.bin", H("Downloads/c.bin")}));
  // Three copies waste 2 × 2 MiB, and no folder in the chain counts as unreadable.
  EXPECT_EQ(r->Groups[0].Wasted, 4 * MiB);
  EXPECT_EQ(r->UnreadableFolders, 0);
}

// Run as nobody, where a locked folder really refuses: each folder the
// listing could not open is counted and answered, a missing root is not.
TEST_F(DupesTest, FoldersThatCannotBeReadAreCounted) {
  // The temporary folders pass to nobody so the unprivileged child can still write in them.
  ASSERT_TRUE(wt::HandToNobody(dir_));
  ASSERT_TRUE(wt::HandToNobody(home_));
  std::string answer = wt::RunInChild([&]() -> std::string {
    if (auto e = wt::DropPrivileges(); !e.empty()) return e;
    const std::string data = Content(2 * MiB, 12);
    Put("Documents/open/a.bin", data);
    Put("Documents/locked/b.bin", data);
    Put("Pictures/trip/shut/c.bin", data);
    for (const char* rel : {"Documents/locked", "Pictures/trip/shut"}) ::chmod(H(rel).c_str(), 0);
    // If the mode-0 folder still opens, as it does with elevated rights, the premise fails and the
    // child reports that instead of a count.
    if (int fd = ::open(H("Documents/locked").c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
      ::close(fd);
      return "the locked folder opened: nothing is refused here";
    }
    auto r = Scan(base::Context::Background(), DefaultRoots(), {}, {}, {});
    if (!r) return r.error().message();
    nlohmann::ordered_json j = **r;
    return "scanned=" + std::to_string((*r)->Scanned) + " unreadable=" + j["unreadable_folders"].dump();
  });
  // Only open/a.bin is scanned. Both refused folders are counted, and roots that do not exist are
  // not.
  EXPECT_EQ(answer, "scanned=1 unreadable=2");
}

// The groups agree with an independent tool's on a plain tree.
TEST_F(DupesTest, GroupsMatchJdupes) {
  auto path = cmdrun::LookPath("jdupes");
  if (!path) GTEST_SKIP() << "jdupes is not installed";
  uint64_t seed = 100;
  for (int set = 0; set < 12; ++set) {
    // The sizes cycle through four values, so sets of different content share buckets.
    int64_t size = MiB + (set % 4) * 1000;  // several sets share a size
    std::string data = Content(size, ++seed);
    // Each set gets set % 3 + 2 copies, from 2 to 4.
    for (int copy = 0; copy <= set % 3 + 1; ++copy) {
      Put((copy % 2 ? "Documents/" : "Downloads/") + std::string("s") + std::to_string(set) + "_" +
              std::to_string(copy),
          data);
    }
    std::string trap = data;
    // The trap differs only in its last byte, inside the sampled tail.
    trap[trap.size() - 1] ^= 1;
    Put("Desktop/trap" + std::to_string(set), trap);
  }
  // These 1000-byte twins are under the minimum and must not form a group.
  Put("Music/small1", Content(1000, 1));
  Put("Music/small2", Content(1000, 1));

  auto r = Run();
  ASSERT_TRUE(r);
  std::set<std::set<std::string>> ours;
  for (const Group& g : r->Groups) {
    std::set<std::string> s;
    for (const File& f : g.Files) s.insert(f.Path);
    ours.insert(s);
  }

  auto out = cmdrun::DefaultRunner()->Run({.argv = {*path, "-r", "-q", "-X", "size+=:1M", home_}});
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->ok()) << out->err;
  std::set<std::set<std::string>> theirs;
  std::set<std::string> cur;
  std::istringstream in(out->out);
  // The output is read as sets of paths separated by blank lines. The last set is added after the
  // loop in case no blank line follows it.
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) {
      if (!cur.empty()) theirs.insert(cur);
      cur.clear();
    } else {
      cur.insert(line);
    }
  }
  if (!cur.empty()) theirs.insert(cur);
  // Exactly the 12 sets are expected: no trap and no small file forms a group.
  EXPECT_EQ(ours.size(), 12u);
  EXPECT_EQ(ours, theirs);
}

}  // namespace
}  // namespace halvora::dupes
