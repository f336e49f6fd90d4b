// The sandbox cloud's contract as the tiering engine and Recently Deleted
// rely on it: stored bytes and their MD5, ids, ranges, the trash, quota and
// the change feed.
#include "gdrive/simulated.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "gdrive/testing/fake_google.h"

namespace halvora::gdrive {
namespace {

using base::Context;

using testing::MD5Hex;

class SimulatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = base::MakeTempDir("sim-test");
    ASSERT_TRUE(d) << d.error().message();
    root_ = *d;
    cloud_ = root_ + "/simulated-cloud";
    ASSERT_TRUE(base::MakeDirs(cloud_, 0755));
    sim_ = std::make_unique<SimulatedProvider>(cloud_, kSimulatedQuota);
  }
  void TearDown() override { base::RemoveAll(root_); }

  std::string Local(const std::string& name, const std::string& data) {
    std::string p = root_ + "/" + name;
    EXPECT_TRUE(base::WriteFileAtomic(p, data, 0644));
    return p;
  }
  UploadResult Upload(const std::string& data, const std::string& existing = "") {
    auto r = sim_->UploadFile(ctx_, Local("src", data), "name.txt", "sim-root", existing, nullptr);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(UploadResult{});
  }
  std::string Download(const std::string& id) {
    std::string dest = root_ + "/down/" + id;
    auto s = sim_->DownloadFile(ctx_, id, dest, nullptr);
    EXPECT_TRUE(s) << s.error().message();
    auto data = base::ReadFile(dest);
    return data.value_or("<unreadable>");
  }
  bool InTrash(const std::string& id) { return access((cloud_ + "/.trash/" + id).c_str(), F_OK) == 0; }
  bool Live(const std::string& id) { return access((cloud_ + "/" + id).c_str(), F_OK) == 0; }

  Context ctx_;
  std::string root_, cloud_;
  std::unique_ptr<SimulatedProvider> sim_;
};

TEST_F(SimulatedTest, UploadThenDownloadGivesSameBytesAndMD5) {
  std::string data(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
  std::vector<std::pair<int64_t, int64_t>> progress;
  auto r = sim_->UploadFile(ctx_, Local("big", data), "big", "sim-root", "",
                            [&](int64_t done, int64_t total) { progress.push_back({done, total}); });
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->MD5Checksum, MD5Hex(data));
  EXPECT_EQ(r->Size, static_cast<int64_t>(data.size()));
  EXPECT_EQ(r->FileID.rfind("sim-file-", 0), 0u);
  ASSERT_FALSE(progress.empty());
  const int64_t n = static_cast<int64_t>(data.size());
  EXPECT_EQ(progress.back().first, n);
  EXPECT_EQ(progress.back().second, n);

  std::string dest = root_ + "/a/b/c/out";  // parents are created
  std::vector<std::pair<int64_t, int64_t>> down;
  auto s = sim_->DownloadFile(ctx_, r->FileID, dest,
                              [&](int64_t done, int64_t total) { down.push_back({done, total}); });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(base::ReadFile(dest).value_or(""), data);
  ASSERT_FALSE(down.empty());
  EXPECT_EQ(down.back().first, static_cast<int64_t>(data.size()));

  // Downloading over an older, longer file truncates it.
  ASSERT_TRUE(base::WriteFileAtomic(dest, std::string(data.size() + 100, 'x'), 0644));
  ASSERT_TRUE(sim_->DownloadFile(ctx_, r->FileID, dest, nullptr));
  EXPECT_EQ(base::ReadFile(dest).value_or(""), data);
}

TEST_F(SimulatedTest, EmptyFileUploadsAsEmpty) {
  auto r = Upload("");
  EXPECT_EQ(r.Size, 0);
  EXPECT_EQ(r.MD5Checksum, "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Download(r.FileID), "");
}

TEST_F(SimulatedTest, ReplacingKeepsTheIdAndOtherFilesContents) {
  auto a = Upload("first");
  auto b = Upload("second");
  EXPECT_NE(a.FileID, b.FileID);
  auto again = Upload("first, rewritten", a.FileID);
  EXPECT_EQ(again.FileID, a.FileID);
  EXPECT_EQ(again.MD5Checksum, MD5Hex("first, rewritten"));
  EXPECT_EQ(Download(a.FileID), "first, rewritten");
  EXPECT_EQ(Download(b.FileID), "second");
}

TEST_F(SimulatedTest, FailedReplacementKeepsTheOldContents) {
  auto a = Upload("old contents");
  // A folder opens but cannot be read: the copy fails part-way.
  ASSERT_TRUE(base::MakeDirs(root_ + "/a-folder", 0755));
  auto r = sim_->UploadFile(ctx_, root_ + "/a-folder", "n", "p", a.FileID, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(Download(a.FileID), "old contents");
  auto q = sim_->StorageQuota(ctx_);
  EXPECT_EQ(q->UsedBytes, 12);  // nothing half-written left behind
  auto missing = sim_->UploadFile(ctx_, root_ + "/no-such-file", "n", "p", "", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::kNotFound);
}

// A frozen clock (or one that steps back after a restart) must never make an
// upload overwrite another file's cloud copy.
TEST(SimulatedIds, UniqueUnderAFrozenClockAndAcrossRestarts) {
  auto d = base::MakeTempDir("sim-ids");
  ASSERT_TRUE(d);
  std::string cloud = *d + "/cloud";
  ASSERT_TRUE(base::MakeDirs(cloud, 0755));
  std::string src = *d + "/src";
  Context ctx;

  SimulatedProvider sim(cloud, kSimulatedQuota, [] { return int64_t{1000}; });
  auto upload = [&](const std::string& data) {
    EXPECT_TRUE(base::WriteFileAtomic(src, data, 0644));
    auto r = sim.UploadFile(ctx, src, "n", "p", "", nullptr);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(UploadResult{}).FileID;
  };
  std::string first = upload("first");
  ASSERT_EQ(first.rfind("sim-file-", 0), 0u);
  long long stamp = std::stoll(first.substr(9));

  // Files an earlier run stored under the next stamps the clock would give.
  std::string taken = "sim-file-" + std::to_string(stamp + 1);
  std::string trashed = "sim-file-" + std::to_string(stamp + 2);
  ASSERT_TRUE(base::WriteFileAtomic(cloud + "/" + taken, "earlier run", 0644));
  ASSERT_TRUE(base::MakeDirs(cloud + "/.trash", 0755));
  ASSERT_TRUE(base::WriteFileAtomic(cloud + "/.trash/" + trashed, "trashed", 0644));

  std::set<std::string> ids{first};
  for (int i = 0; i < 20; ++i) {
    std::string id = upload("file " + std::to_string(i));
    EXPECT_TRUE(ids.insert(id).second) << id;
    EXPECT_EQ(id.rfind("sim-file-", 0), 0u);
  }
  EXPECT_FALSE(ids.count(taken));
  EXPECT_FALSE(ids.count(trashed));
  EXPECT_EQ(base::ReadFile(cloud + "/" + taken).value_or(""), "earlier run");
  EXPECT_EQ(base::ReadFile(cloud + "/.trash/" + trashed).value_or(""), "trashed");
  EXPECT_EQ(base::ReadFile(cloud + "/" + first).value_or(""), "first");

  std::set<std::string> dirs;
  for (int i = 0; i < 5; ++i) {
    auto id = sim.CreateFolder(ctx, "Docs", "sim-root");
    ASSERT_TRUE(id);
    EXPECT_TRUE(dirs.insert(*id).second) << *id;
    EXPECT_EQ(id->rfind("sim-dir-", 0), 0u);
    EXPECT_EQ(id->substr(id->size() - 5), "-Docs");
  }
  base::RemoveAll(*d);
}

TEST_F(SimulatedTest, DownloadRangeAtTheEnds) {
  auto r = Upload("0123456789");
  struct Case {
    int64_t off, len;
    std::string want;
  } cases[] = {
      {0, 4, "0123"}, {6, 4, "6789"}, {8, 10, "89"}, {10, 5, ""}, {50, 5, ""}, {0, 0, ""}, {0, int64_t{1} << 40, "0123456789"},
  };
  for (const auto& c : cases) {
    auto got = sim_->DownloadRange(ctx_, r.FileID, c.off, c.len);
    ASSERT_TRUE(got) << c.off << "+" << c.len << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.off << "+" << c.len;
  }
  auto missing = sim_->DownloadRange(ctx_, "sim-file-404", 0, 4);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), base::ErrorKind::kNotFound);
}

TEST_F(SimulatedTest, TrashRestorePurge) {
  auto r = Upload("keep me");
  ASSERT_TRUE(sim_->DeleteFile(ctx_, r.FileID));
  EXPECT_TRUE(InTrash(r.FileID));
  auto gone = sim_->DownloadFile(ctx_, r.FileID, root_ + "/x", nullptr);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), base::ErrorKind::kNotFound);
  EXPECT_EQ(gone.error().err_no(), ENOENT);

  ASSERT_TRUE(sim_->RestoreFile(ctx_, r.FileID));
  EXPECT_EQ(Download(r.FileID), "keep me");
  EXPECT_FALSE(InTrash(r.FileID));

  // Restoring a file that was never trashed succeeds.
  ASSERT_TRUE(sim_->RestoreFile(ctx_, r.FileID));
  EXPECT_TRUE(Live(r.FileID));

  ASSERT_TRUE(sim_->DeleteFile(ctx_, r.FileID));
  ASSERT_TRUE(sim_->PurgeFile(ctx_, r.FileID));
  EXPECT_FALSE(InTrash(r.FileID));
  EXPECT_FALSE(Live(r.FileID));

  // Purging a file that never reached the trash deletes it for good too, as
  // Google's does: a purge leaves no copy anywhere.
  auto live = Upload("never trashed");
  ASSERT_TRUE(sim_->PurgeFile(ctx_, live.FileID));
  EXPECT_FALSE(Live(live.FileID));
  EXPECT_FALSE(InTrash(live.FileID));
  // Gone everywhere: purge again is fine, restore is not.
  EXPECT_TRUE(sim_->PurgeFile(ctx_, r.FileID));
  auto restore = sim_->RestoreFile(ctx_, r.FileID);
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error().kind(), base::ErrorKind::kNotFound);
}

TEST_F(SimulatedTest, DeleteOfUnknownIdSucceedsAndMakesTheTrash) {
  ASSERT_TRUE(sim_->DeleteFile(ctx_, "sim-file-404"));
  struct stat st;
  ASSERT_EQ(stat((cloud_ + "/.trash").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(SimulatedTest, PurgeThatCannotRemoveReportsTheFailure) {
  // A trash entry that unlink cannot take: the purge must not claim success.
  ASSERT_TRUE(base::MakeDirs(cloud_ + "/.trash/sim-file-7/inner", 0755));
  auto s = sim_->PurgeFile(ctx_, "sim-file-7");
  EXPECT_FALSE(s);
  EXPECT_EQ(access((cloud_ + "/.trash/sim-file-7").c_str(), F_OK), 0);
}

TEST_F(SimulatedTest, IdsThatAreNotPlainNamesAreRefused) {
  ASSERT_TRUE(base::WriteFileAtomic(root_ + "/outside", "secret", 0644));
  for (std::string id : {"", ".", "..", ".trash", "../outside", "a/b"}) {
    EXPECT_FALSE(sim_->DownloadFile(ctx_, id, root_ + "/dl", nullptr)) << id;
    EXPECT_FALSE(sim_->DownloadRange(ctx_, id, 0, 10)) << id;
    EXPECT_FALSE(sim_->DeleteFile(ctx_, id)) << id;
    EXPECT_FALSE(sim_->PurgeFile(ctx_, id)) << id;
    EXPECT_FALSE(sim_->RestoreFile(ctx_, id)) << id;
    if (!id.empty()) {
      EXPECT_FALSE(sim_->UploadFile(ctx_, root_ + "/outside", "n", "p", id, nullptr)) << id;
    }
  }
  EXPECT_EQ(base::ReadFile(root_ + "/outside").value_or(""), "secret");
}

TEST_F(SimulatedTest, QuotaCountsTrashAndNeverGoesNegative) {
  auto a = Upload(std::string(1000, 'a'));
  auto b = Upload(std::string(500, 'b'));
  ASSERT_TRUE(sim_->DeleteFile(ctx_, b.FileID));
  auto q = sim_->StorageQuota(ctx_);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->LimitBytes, kSimulatedQuota);
  EXPECT_EQ(q->UsedBytes, 1500);
  EXPECT_EQ(q->FreeBytes, kSimulatedQuota - 1500);
  EXPECT_EQ(q->Provider, "simulated");
  EXPECT_EQ(q->UserEmail, sim_->UserEmail());
  EXPECT_FALSE(q->UserEmail.empty());

  SimulatedProvider small(cloud_, 1200);
  auto full = small.StorageQuota(ctx_);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->UsedBytes, 1500);
  EXPECT_EQ(full->FreeBytes, 0);

  SimulatedProvider nowhere(root_ + "/does-not-exist", 10);
  auto empty = nowhere.StorageQuota(ctx_);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->UsedBytes, 0);
}

// A copy past the quota is refused before a byte is written, as no room,
// and a replacement counts the copy it replaces as given back.
TEST_F(SimulatedTest, AnUploadPastTheQuotaIsRefusedBeforeWriting) {
  SimulatedProvider small(cloud_, 1500);
  auto a = small.UploadFile(ctx_, Local("a", std::string(1000, 'a')), "a", "sim-root", "", nullptr);
  ASSERT_TRUE(a) << a.error().message();
  auto b = small.UploadFile(ctx_, Local("b", std::string(600, 'b')), "b", "sim-root", "", nullptr);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), base::ErrorKind::kNoSpace);
  EXPECT_NE(b.error().message().find("no room in the simulated cloud"), std::string::npos) << b.error().message();
  EXPECT_EQ(base::DirNames(cloud_), std::vector<std::string>{a->FileID});
  auto bigger = small.UploadFile(ctx_, Local("a2", std::string(1400, 'A')), "a", "sim-root", a->FileID, nullptr);
  ASSERT_TRUE(bigger) << bigger.error().message();
  EXPECT_EQ(*base::ReadFile(cloud_ + "/" + a->FileID), std::string(1400, 'A'));
}

// A file with holes goes up and comes back with its holes, and its digest
// is the digest of what it reads as.
TEST_F(SimulatedTest, HolesStayHolesBothWays) {
  constexpr off_t kSize = 64 << 20;
  const std::string src = root_ + "/sparse";
  {
    int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "data", 4, kSize / 2), 4);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  std::string whole(kSize, '\0');
  whole.replace(kSize / 2, 4, "data");
  auto up = sim_->UploadFile(ctx_, src, "sparse", "sim-root", "", nullptr);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->MD5Checksum, MD5Hex(whole));
  EXPECT_EQ(up->Size, kSize);
  const std::string down = root_ + "/down/sparse";
  ASSERT_TRUE(sim_->DownloadFile(ctx_, up->FileID, down, nullptr));
  EXPECT_TRUE(*base::ReadFile(down) == whole);
  for (const std::string& p : {cloud_ + "/" + up->FileID, down}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, kSize) << p;
    EXPECT_LT(st.st_blocks * 512, 1 << 20) << p << ": the hole was written out";
  }
}

// A daemon killed mid-upload leaves its copy beside the final name; the next
// one removes it when it first counts the sandbox, and leaves the copies of
// uploads running in this process alone.
TEST_F(SimulatedTest, UploadCopiesOfAKilledDaemonGoAtTheFirstCount) {
  auto a = Upload(std::string(1000, 'a'));
  const std::string stranded = cloud_ + "/.upload-sim-file-1", running = cloud_ + "/.upload-sim-file-2";
  ASSERT_TRUE(base::WriteFileAtomic(stranded, std::string(4000, 's'), 0600));
  ASSERT_TRUE(base::WriteFileAtomic(running, std::string(3000, 'r'), 0600));
  const struct timespec before[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, stranded.c_str(), before, 0), 0);

  SimulatedProvider next(cloud_, kSimulatedQuota);
  auto q = next.StorageQuota(ctx_);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->UsedBytes, 1000);
  EXPECT_NE(::access(stranded.c_str(), F_OK), 0);
  EXPECT_EQ(::access(running.c_str(), F_OK), 0);
  EXPECT_TRUE(Live(a.FileID));
}

// A measured room replaces the made-up quota: what the sandbox holds plus
// the room, or nothing at all when it has no room of its own to add.
TEST_F(SimulatedTest, MeasuredRoomReplacesTheQuota) {
  Upload(std::string(1000, 'a'));
  std::optional<int64_t> room = 5000;
  sim_->SetRoom([&] { return room; });
  auto q = sim_->StorageQuota(ctx_);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->UsedBytes, 1000);
  EXPECT_EQ(q->FreeBytes, 5000);
  EXPECT_EQ(q->LimitBytes, 6000);

  room = std::nullopt;
  q = sim_->StorageQuota(ctx_);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->UsedBytes, 1000);
  EXPECT_EQ(q->FreeBytes, 0);
  EXPECT_EQ(q->LimitBytes, 0) << "a sandbox on a counted disk adds no room";
}

// The bytes used are counted once and then kept as files come, change, go
// to the trash, come back and are purged: whenever they were counted (first
// thing, in the background, or only at the first question), the kept figure
// is what a fresh count of the folder finds.
TEST_F(SimulatedTest, KeptQuotaEqualsAFreshCountThroughEveryChange) {
  Upload(std::string(300, 'x'));  // there before the count
  for (int when : {0, 1, 2}) {
    SCOPED_TRACE(when);
    SimulatedProvider sim(cloud_, kSimulatedQuota);
    if (when == 0) {
      ASSERT_TRUE(sim.StorageQuota(ctx_));
    } else if (when == 1) {
      sim.CountInBackground();
    }
    auto used = [&] { return sim.StorageQuota(ctx_).value_or(QuotaInfo{}).UsedBytes; };
    auto fresh = [&] { return SimulatedProvider(cloud_, kSimulatedQuota).StorageQuota(ctx_).value_or(QuotaInfo{}).UsedBytes; };
    auto up = [&](const std::string& data, const std::string& existing = "") {
      auto r = sim.UploadFile(ctx_, Local("src", data), "n", "sim-root", existing, nullptr);
      EXPECT_TRUE(r) << r.error().message();
      return r.value_or(UploadResult{}).FileID;
    };
    std::string a = up(std::string(1000, 'a'));
    std::string b = up(std::string(500, 'b'));
    EXPECT_EQ(used(), fresh());
    up(std::string(200, 'c'), a);  // replaced by a smaller copy
    EXPECT_EQ(used(), fresh());
    ASSERT_TRUE(sim.DeleteFile(ctx_, b));  // the trash still counts
    EXPECT_EQ(used(), fresh());
    ASSERT_TRUE(sim.RestoreFile(ctx_, b));
    ASSERT_TRUE(sim.DeleteFile(ctx_, b));
    ASSERT_TRUE(sim.PurgeFile(ctx_, b));
    ASSERT_TRUE(sim.PurgeFile(ctx_, b)) << "a second purge finds nothing to take off";
    EXPECT_EQ(used(), fresh());
    ASSERT_TRUE(sim.DeleteFile(ctx_, a));
    ASSERT_TRUE(sim.PurgeFile(ctx_, a));
    EXPECT_EQ(used(), fresh());
    EXPECT_EQ(used(), 300) << "back to the file that was there before";
  }
}

TEST_F(SimulatedTest, FixedAnswers) {
  EXPECT_EQ(sim_->Name(), "simulated");
  EXPECT_TRUE(sim_->IsAuthenticated());
  EXPECT_EQ(sim_->EnsureRootFolder(ctx_, "Anything").value_or(""), "sim-root");
  EXPECT_EQ(sim_->GetStartPageToken(ctx_).value_or(""), "sim-token-1");
  EXPECT_TRUE(sim_->MoveRenameFile(ctx_, "sim-file-1", "sim-root", "new"));
  auto files = sim_->ListFolderFiles(ctx_, "sim-root");
  ASSERT_TRUE(files);
  EXPECT_TRUE(files->empty());
  for (bool anyone : {false, true}) {
    auto link = sim_->ShareLink(ctx_, "sim-file-1", anyone);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "share links need Google Drive: connect it in Setup");
  }
}

// The change feed after uploads and deletes: the sandbox has none and hands
// back the very token it was given, so a sync pass is a no-op.
TEST_F(SimulatedTest, ChangeFeedIsEmptyAndKeepsTheToken) {
  Upload("one");
  auto two = Upload("two");
  ASSERT_TRUE(sim_->DeleteFile(ctx_, two.FileID));
  for (std::string token : {"sim-token-1", "whatever-token"}) {
    auto b = sim_->ListChanges(ctx_, token);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->Changes.empty());
    EXPECT_EQ(b->NewStartToken, token);
  }
}

TEST(SimulatedFactory, UsesTheCacheFolder) {
  config::Config cfg;
  cfg.CacheDir = "/tmp/some-cache";
  auto sim = NewSimulatedProvider(cfg);
  EXPECT_EQ(sim->baseDir(), "/tmp/some-cache/simulated-cloud");
  std::shared_ptr<Provider> p = sim;  // usable behind the interface
  EXPECT_EQ(p->Name(), "simulated");
}

}  // namespace
}  // namespace halvora::gdrive
