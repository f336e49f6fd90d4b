// What the folder archive reads: only the archived folder itself, reached
// without a link, and in the home only its owner's files. A link inside the
// folder goes into the archive as a link; what it leads to never does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "base/files.h"
#include "devclean/home.h"
#include "tiering/tar_gz.h"
#include "tiering/test_files.h"

namespace halvora::tiering {
namespace {

constexpr char kSecret[] = "root-only-secret-5b1c";

using testing::Write;

class PackSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("hv-pack-");
    ASSERT_TRUE(d);
    dir_ = *d;
    home_ = dir_ + "/home";
    outside_ = dir_ + "/outside";
    Write(outside_ + "/secret.txt", kSecret, 0600);
    Write(outside_ + "/app/secret.txt", kSecret, 0600);
    savedHome_ = devclean::cacheHome;
    devclean::cacheHome = [h = home_] { return h; };
  }
  void TearDown() override {
    devclean::cacheHome = savedHome_;
    (void)base::RemoveAll(dir_);
  }

  std::string Project() {
    const std::string p = home_ + "/Projects/app";
    Write(p + "/a.bin", std::string(4096, 'a'));
    Write(p + "/b.txt", "b");
    Write(p + "/sub/c.txt", "c");
    return p;
  }

  // The archive's bytes as tar holds them, uncompressed: every packed
  // file's contents appear in it as they are.
  std::string Unzipped(const std::string& archive) {
    std::string out;
    FILE* f = ::popen(("gzip -dc '" + archive + "' 2>/dev/null").c_str(), "r");
    if (!f) return out;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    return out;
  }

  std::string dir_, home_, outside_;
  std::function<std::string()> savedHome_;
};

// Links that lead out of the folder, there from the start or swapped in
// while the packing runs: each is packed as the link it is.
TEST_F(PackSourceTest, LinksInsideThePackedFolderAreNeverFollowed) {
  struct Case {
    const char* what;
    std::function<void(const std::string& project)> during;  // once the first file is read
    const char* linkEntry;                                    // packed as a link
  } cases[] = {
      {"a link to a file outside, from the start", nullptr, "app/out.txt"},
      {"a file swapped for a link while packing",
       [&](const std::string& p) {
         ASSERT_EQ(::unlink((p + "/b.txt").c_str()), 0);
         ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (p + "/b.txt").c_str()), 0);
       },
       "app/b.txt"},
      {"a folder swapped for a link while packing",
       [&](const std::string& p) {
         ASSERT_EQ(::rename((p + "/sub").c_str(), (dir_ + "/moved-sub").c_str()), 0);
         ASSERT_EQ(::symlink((outside_ + "/app").c_str(), (p + "/sub").c_str()), 0);
       },
       "app/sub"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const std::string p = Project();
    ASSERT_EQ(::symlink((outside_ + "/secret.txt").c_str(), (p + "/out.txt").c_str()), 0);
    const std::string archive = dir_ + "/a.tar.gz";
    bool acted = false;
    auto n = writeTarGz(base::Context::Background(), p, archive, true, [&](int64_t) {
      if (acted || !k.during) return;
      acted = true;
      k.during(p);
    });
    ASSERT_TRUE(n) << n.error().message();
    const std::string tar = Unzipped(archive);
    EXPECT_NE(tar.find(std::string(4096, 'a')), std::string::npos) << "the archive holds the folder's own files";
    EXPECT_EQ(tar.find(kSecret), std::string::npos);
    EXPECT_NE(tar.find(k.linkEntry), std::string::npos);
    EXPECT_EQ(tar.find("app/sub/secret.txt"), std::string::npos);
    (void)base::RemoveAll(home_);
    (void)base::RemoveAll(dir_ + "/moved-sub");
  }
}

// A folder above the project made a link since the scan: the project found
// through it is somebody else's, and nothing of it is packed.
TEST_F(PackSourceTest, AFolderOnTheWayMadeALinkPacksNothing) {
  const std::string p = Project();
  ASSERT_EQ(::rename((home_ + "/Projects").c_str(), (dir_ + "/moved").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.c_str(), (home_ + "/Projects").c_str()), 0);
  const std::string archive = dir_ + "/a.tar.gz";
  auto n = writeTarGz(base::Context::Background(), p, archive, true, nullptr);
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().message().find("changed since the scan"), std::string::npos) << n.error().message();
  EXPECT_EQ(Unzipped(archive).find(kSecret), std::string::npos);
}

// As root: a file of another user inside the folder (a hard link to a
// root-only file, a file left by sudo) fails the packing when an owner is
// asked for, so the folder is never removed after an archive without it.
TEST_F(PackSourceTest, AFileOfAnotherUserFailsThePackingForAnOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string p = Project();
  ASSERT_EQ(::link((outside_ + "/secret.txt").c_str(), (p + "/sub/linked.txt").c_str()), 0);
  ASSERT_EQ(::chown((p + "/sub/linked.txt").c_str(), 65534, 65534), 0);
  const std::string archive = dir_ + "/a.tar.gz";
  auto refused = writeTarGz(base::Context::Background(), p, archive, true, nullptr, nullptr, nullptr, ::geteuid());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), p + "/sub/linked.txt belongs to another user; the folder was not archived");
  EXPECT_EQ(Unzipped(archive).find(kSecret), std::string::npos);
  // Asked for no owner (an app in the machine's own places), it is packed.
  auto whole = writeTarGz(base::Context::Background(), p, archive, true, nullptr);
  ASSERT_TRUE(whole) << whole.error().message();
}

}  // namespace
}  // namespace halvora::tiering
