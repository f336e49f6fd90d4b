// Hydration and blob opening: one download however many opens, checked
// bytes, nothing half-written left behind, and callers that give up without
// spoiling the download for the rest.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "db/testing/nodes.h"
#include "macos/platform_words.h"
#include "vfs/unified_fs_fixture.h"

namespace halvora::vfs::testing {
namespace {

// Reads by offset with pread, taking the offset from how much has been read so far, so the
// descriptor's own file position is never used or moved. The loop stops when pread returns 0 at
// the end or -1 on error. For 300,004 bytes that is 73 full 4096-byte reads, one read of 996
// bytes, then a 0.
std::string ReadFd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t r;
  while ((r = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0) out.append(buf, r);
  return out;
}

class HydrateTest : public UnifiedFSTest {};

TEST_F(HydrateTest, TenConcurrentOpensShareOneDownload) {
  std::string contents(300'000, 'q');
  // The contents come to 300,004 bytes, so each opener's ReadFd needs many reads to get the whole
  // blob.
  contents += "tail";
  db::Node n = CloudOnlyFile("/big.bin", contents);
  Gate gate;
  // Every download waits at the gate before the simulator fetches anything. If the gate's wait
  // fails for the context, that failed status is returned and nothing is fetched.
  provider_->download = [&](const Context& c, const std::string& id, const std::string& dest,
                            const gdrive::ProgressFn& fn) -> Status {
    if (auto s = gate.Wait(c); !s) return s;
    return provider_->sim().DownloadFile(c, id, dest, fn);
  };

  // Each thread writes only its own slot, and both vectors are sized before any thread starts, so
  // no lock is needed and nothing reallocates under the threads.
  std::vector<std::string> seen(10);
  std::vector<std::string> errors(10);
  std::vector<std::jthread> opens;
  for (int i = 0; i < 10; ++i) {
    // The index is captured by value because the loop variable changes while the threads are still
    // running.
    opens.emplace_back([&, i] {
      auto fd = fs_->OpenBlob(Context::Background(), n, {});
      if (!fd) {
        errors[i] = fd.error().message();
        return;
      }
      seen[i] = ReadFd(*fd);
      ::close(*fd);
    });
  }
  // The single download is held at the gate, so any open that arrives now has to join it rather
  // than finish on its own.
  ASSERT_TRUE(Eventually([&] { return provider_->downloads.load() == 1; }));
  gate.Open();
  // Destroying the jthreads joins every one, so all ten opens have returned before the checks
  // below.
  opens.clear();

  EXPECT_EQ(provider_->downloads.load(), 1);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(seen[i], contents) << i;
  }
  auto after = store_->GetNodeByInode(n.Inode);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, db::StateSynced);
  EXPECT_EQ(ModeOf(after->LocalBlob), 0600u);
  EXPECT_FALSE(PathExists(after->LocalBlob + ".part"));

  // Each download emits one hydrate event with progress 0 when it starts, so a count of 1 means a
  // single download started.
  int starts = 0;
  for (const auto& e : Drain()) {
    if (e.Type == "hydrate" && e.Progress == 0) ++starts;
  }
  EXPECT_EQ(starts, 1);
  auto act = store_->ListRecentActivity(10);
  ASSERT_TRUE(act);
  ASSERT_EQ(act->size(), 1u);
  EXPECT_EQ((*act)[0].Message, "Hydrated big.bin to " + macos::Words().localCache);
}

// A program reading one small cloud-only file gets the rest of the folder's
// small ones fetched behind it, several at a time; large files and other
// folders stay in the cloud, and a writer's open fetches nothing extra.
TEST_F(HydrateTest, ReadingOneSmallFileFetchesTheFoldersOtherSmallFiles) {
  auto docs = db::testing::CreateNode(*store_, db::RootInode, "/docs", true);
  auto other = db::testing::CreateNode(*store_, db::RootInode, "/other", true);
  std::vector<db::Node> small;
  for (int i = 0; i < 24; ++i) {
    small.push_back(CloudOnlyFile("/docs/f" + std::to_string(i), "contents " + std::to_string(i), docs.Inode));
  }
  // 2 << 20 is 2 MiB, which makes this the folder's large file that must stay in the cloud.
  db::Node big = CloudOnlyFile("/docs/big.bin", std::string(2 << 20, 'b'), docs.Inode);
  db::Node elsewhere = CloudOnlyFile("/other/g", "elsewhere", other.Inode);
  // The fetches behind the read prove they run together: each waits inside
  // the download until a second one has joined it. A fetcher that went one
  // at a time would leave the first waiting; the long limit only ends that.
  std::atomic<int> inFlight{0}, most{0};
  std::mutex joinMu;
  std::condition_variable joined;
  // The file the program reads bypasses the join barrier below, so its own open is never held up
  // waiting for a partner.
  const std::string first = small[0].GDriveID;
  provider_->download = [&](const Context& c, const std::string& id, const std::string& dest,
                            const gdrive::ProgressFn& fn) -> Status {
    if (id != first) {
      int now = ++inFlight;
      // Raises the peak to the current count. compare_exchange_weak reloads m when it fails, so
      // the loop ends once the peak is at least now. For example, with a peak of 1 and now 2, the
      // peak becomes 2.
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::unique_lock lock(joinMu);
      // Waking the other waiters here lets an earlier fetch see the raised peak and stop waiting
      // once this second fetch has joined.
      joined.notify_all();
      joined.wait_for(lock, std::chrono::seconds(60), [&] { return most.load() > 1; });
    }
    auto s = provider_->sim().DownloadFile(c, id, dest, fn);
    // Decremented only after the download finishes, so inFlight counts fetches that are still
    // inside the simulator.
    if (id != first) --inFlight;
    return s;
  };

  auto fd = fs_->OpenBlob(Context::Background(), small[0], {});
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(ReadFd(*fd), "contents 0");
  ::close(*fd);
  // Dereferences the lookup without a check, because every node used here was created above.
  auto state = [&](const db::Node& n) { return store_->GetNodeByInode(n.Inode)->State; };
  ASSERT_TRUE(Eventually([&] {
    for (const auto& n : small) {
      if (state(n) != db::StateSynced) return false;
    }
    return true;
  })) << "the folder's small files were not fetched";
  for (const auto& n : small) {
    auto blob = base::ReadFile(store_->GetNodeByInode(n.Inode)->LocalBlob);
    // Names run from "f0" to "f23", so dropping the first character gives the number written into
    // that file, for example "contents 7".
    EXPECT_EQ(blob.value_or(""), "contents " + n.Name.substr(1));
  }
  EXPECT_GT(most.load(), 1) << "fetched one at a time";
  EXPECT_EQ(state(big), db::StateCloudOnly);
  EXPECT_EQ(state(elsewhere), db::StateCloudOnly);

  // A writer's open of a file in the other folder fetches only that file.
  auto w = fs_->OpenBlob(Context::Background(), elsewhere, {.writable = true});
  ASSERT_TRUE(w) << w.error().message();
  ::close(*w);
  // 24 small files plus the writer's one file make 25. The large file and the other folder's files
  // were never fetched.
  EXPECT_EQ(provider_->downloads.load(), 25);
}

TEST_F(HydrateTest, CancelledFirstCallerDoesNotFailTheOthers) {
  db::Node n = CloudOnlyFile("/shared.txt", "shared bytes");
  Gate gate;
  // Set only if the download's own wait was stopped, which would mean the first caller's
  // cancellation reached the shared download.
  std::atomic<bool> downloadStopped{false};
  provider_->download = [&](const Context& c, const std::string& id, const std::string& dest,
                            const gdrive::ProgressFn& fn) -> Status {
    auto s = gate.Wait(c);
    if (!s) {
      downloadStopped = true;
      return s;
    }
    return provider_->sim().DownloadFile(c, id, dest, fn);
  };

  std::stop_source firstStop;
  base::Status first, second;
  // Only this caller's context carries the stop token. The download it starts must not depend on
  // it.
  std::jthread a([&] { first = fs_->EnsureHydrated(Context::Background().WithStop(firstStop.get_token()), n); });
  // Waiting until the download has started makes sure that a, not b, is the caller that started
  // it.
  ASSERT_TRUE(Eventually([&] { return provider_->downloads.load() == 1; }));
  std::jthread b([&] { second = fs_->EnsureHydrated(Context::Background(), n); });
  // b must be waiting on the same download before a gives up.
  ASSERT_TRUE(Eventually([&] { return fs_->HydrationWaiters(n.Inode) == 2; }));
  firstStop.request_stop();
  a.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), base::ErrorKind::kCancelled);

  gate.Open();
  b.join();
  EXPECT_TRUE(second) << second.error().message();
  // The download kept running after the caller that started it gave up, because b was still
  // waiting on it.
  EXPECT_FALSE(downloadStopped.load());
  EXPECT_EQ(provider_->downloads.load(), 1);
  EXPECT_EQ(store_->GetNodeByInode(n.Inode)->State, db::StateSynced);
  EXPECT_EQ(Read(n.LocalBlob), "shared bytes");
}

TEST_F(HydrateTest, LastCallerLeavingStopsTheDownload) {
  db::Node n = CloudOnlyFile("/abandoned.txt", "never wanted");
  std::atomic<bool> downloadStopped{false};
  Gate never;
  provider_->download = [&](const Context& c, const std::string&, const std::string& dest,
                            const gdrive::ProgressFn&) -> Status {
    // A partial blob is written before blocking, so there is a half-written file that the
    // abandonment has to remove.
    EXPECT_TRUE(base::WriteFileAtomic(dest, "half", 0600));
    auto s = never.Wait(c);
    downloadStopped = !s;
    return s;
  };
  // After 30 ms this caller, the only one waiting, leaves, and that should stop the download.
  auto s = fs_->EnsureHydrated(Context::Background().WithTimeout(std::chrono::milliseconds(30)), n);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), base::ErrorKind::kTimeout);
  // Stopping the download and removing the partial file can finish after EnsureHydrated has
  // already returned, hence the polling.
  ASSERT_TRUE(Eventually([&] { return downloadStopped.load(); }));
  ASSERT_TRUE(Eventually([&] { return !PathExists(n.LocalBlob + ".part"); }));
  EXPECT_EQ(store_->GetNodeByInode(n.Inode)->State, db::StateCloudOnly);
}

TEST_F(HydrateTest, FailedOrDamagedDownloadLeavesTheFileInTheCloud) {
  struct Case {
    const char* name;
    std::function<void(TestProvider&)> arrange;
    const char* wantError;
  };
  const std::vector<Case> cases = {
      {"download fails",
       [](TestProvider& p) {
         // Writes a partial blob and then fails, so the failure path has leftover bytes to remove.
         p.download = [](const Context&, const std::string&, const std::string& dest, const gdrive::ProgressFn&) {
           (void)base::WriteFileAtomic(dest, "partial", 0600);
           return Status(base::Fail("connection reset"));
         };
       },
       "connection reset"},
      {"same length, other bytes",
       [](TestProvider& p) {
         // "HELLO world" has the same 11 bytes as "hello world", so only the MD5 comparison can
         // catch the difference.
         p.afterDownload = [](const std::string& dest) { (void)base::WriteFileAtomic(dest, "HELLO world", 0600); };
       },
       "MD5"},
      {"cut short",
       [](TestProvider& p) {
         // Five of the expected eleven bytes, which the length check reports as "5 bytes".
         p.afterDownload = [](const std::string& dest) { (void)base::WriteFileAtomic(dest, "hello", 0600); };
       },
       "5 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both hooks are reset on every pass so that an earlier case's hook cannot reach a later file.
    provider_->download = nullptr;
    provider_->afterDownload = nullptr;
    // The pointer difference is the case's index, 0 to 2, which gives each case its own file name.
    db::Node n = CloudOnlyFile(std::string("/f-") + std::to_string(&c - &cases[0]) + ".txt", "hello world");
    c.arrange(*provider_);
    // Throws away the events from earlier cases, so the check below sees only this case's error
    // event.
    Drain();

    auto s = fs_->EnsureHydrated(Context::Background(), n);
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message().find(c.wantError), std::string::npos) << s.error().message();
    EXPECT_FALSE(PathExists(n.LocalBlob + ".part"));
    EXPECT_FALSE(PathExists(n.LocalBlob));
    EXPECT_EQ(store_->GetNodeByInode(n.Inode)->State, db::StateCloudOnly);
    bool reported = false;
    for (const auto& e : Drain()) {
      if (e.Type == "error" && e.Message.starts_with("Hydration failed for " + n.Name + ": ")) reported = true;
    }
    EXPECT_TRUE(reported);

    // The open that asked gets an input/output error.
    auto fd = fs_->OpenBlob(Context::Background(), n, {});
    ASSERT_FALSE(fd);
    // After the failed hydration, a plain open reports EIO.
    EXPECT_EQ(fd.error().err_no(), EIO);
  }
}

TEST_F(HydrateTest, RefusalsBeforeAnyDownload) {
  db::Node cloud = CloudOnlyFile("/c.txt", "abc");
  // Only this local copy loses its cloud id. The stored row keeps it.
  db::Node noID = cloud;
  noID.GDriveID.clear();

  auto s = fs_->EnsureHydrated(Context::Background(), noID);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kErrNoGDriveID);

  provider_->signedIn = false;
  s = fs_->EnsureHydrated(Context::Background(), cloud);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), kErrNotConnected);
  provider_->signedIn = true;

  // A background reader's read-only open is refused; a writer is not asked.
  int asked = 0;
  // Counts how often the open asks, and always answers that the open should be refused.
  auto refuse = [&](const db::Node&) {
    ++asked;
    return true;
  };
  auto fd = fs_->OpenBlob(Context::Background(), cloud, {}, refuse);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().err_no(), EACCES);
  // The refusal happens before any download starts.
  EXPECT_EQ(provider_->downloads.load(), 0);
  fd = fs_->OpenBlob(Context::Background(), cloud, {.writable = true}, refuse);
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_EQ(ReadFd(*fd), "abc");
  ::close(*fd);
  // The refusal check was consulted by the read-only open only, not by the writer's open.
  EXPECT_EQ(asked, 1);
}

TEST_F(HydrateTest, FileFetchedByAnotherPathWhileWaitingForTheLockIsNotFetchedAgain) {
  db::Node n = CloudOnlyFile("/offloaded.txt", "abc");
  fs_->LockInode(n.Inode);  // say, a restore of an offloaded Mac file at work
  base::Status result = base::Fail("not run");
  std::jthread t([&] { result = fs_->EnsureHydrated(Context::Background(), n); });
  // t is now blocked on the inode lock, before it has checked whether the file still needs a
  // download.
  ASSERT_TRUE(Eventually([&] { return fs_->HydrationWaiters(n.Inode) == 1; }));
  // Whoever holds the lock lands the bytes and marks the row synced before releasing it.
  ASSERT_TRUE(base::WriteFileAtomic(n.LocalBlob, "abc", 0600));
  ASSERT_TRUE(store_->MarkSynced(n.Inode, n.GDriveID, n.MD5Hash, now_.load()));
  fs_->UnlockInode(n.Inode);
  t.join();
  EXPECT_TRUE(result) << result.error().message();
  // After getting the lock, EnsureHydrated sees the synced row and does not download.
  EXPECT_EQ(provider_->downloads.load(), 0);
}

TEST_F(HydrateTest, TruncatingOpenSkipsTheDownload) {
  db::Node n = CloudOnlyFile("/t.txt", "old contents");
  auto fd = fs_->OpenBlob(Context::Background(), n, {.writable = true, .truncate = true});
  ASSERT_TRUE(fd) << fd.error().message();
  ASSERT_EQ(::write(*fd, "new", 3), 3);
  EXPECT_TRUE(fs_->RecordWriteClose(n.Inode, *fd));
  ::close(*fd);
  EXPECT_EQ(provider_->downloads.load(), 0);
  auto after = store_->GetNodeByInode(n.Inode);
  EXPECT_EQ(after->State, db::StateDirty);
  EXPECT_EQ(after->Size, 3);
  EXPECT_EQ(Read(n.LocalBlob), "new");
  // The handle stays counted even after RecordWriteClose and close on the descriptor.
  EXPECT_EQ(fs_->ActiveHandleCount(n.Inode), 1);
}

TEST_F(HydrateTest, TruncatingOpenDuringAnotherReadersDownloadKeepsTheNewBytes) {
  db::Node n = CloudOnlyFile("/race.txt", "old contents");
  Gate gate;
  provider_->download = [&](const Context& c, const std::string& id, const std::string& dest,
                            const gdrive::ProgressFn& fn) -> Status {
    if (auto s = gate.Wait(c); !s) return s;
    return provider_->sim().DownloadFile(c, id, dest, fn);
  };
  std::jthread reader([&] { EXPECT_TRUE(fs_->EnsureHydrated(Context::Background(), n)); });
  // The reader's download is now held at the gate while the truncating writer tries to open the
  // file.
  ASSERT_TRUE(Eventually([&] { return provider_->downloads.load() == 1; }));

  std::atomic<bool> opened{false};
  std::jthread writer([&] {
    auto fd = fs_->OpenBlob(Context::Background(), n, {.writable = true, .truncate = true});
    ASSERT_TRUE(fd) << fd.error().message();
    opened = true;
    ASSERT_EQ(::write(*fd, "new", 3), 3);
    EXPECT_TRUE(fs_->RecordWriteClose(n.Inode, *fd));
    ::close(*fd);
  });
  // Gives the writer time to return from OpenBlob if it were not waiting for the download.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(opened.load());  // waits for the download to land first
  gate.Open();
  reader.join();
  // Both threads are joined before the checks, so the writer's three bytes have been recorded on
  // top of the landed download.
  writer.join();

  auto after = store_->GetNodeByInode(n.Inode);
  EXPECT_EQ(after->State, db::StateDirty);
  EXPECT_EQ(after->Size, 3);
  EXPECT_EQ(Read(n.LocalBlob), "new");
}

TEST_F(HydrateTest, ProgressIsReportedInStepsOfTenPoints) {
  db::Node n = CloudOnlyFile("/p.bin", std::string(100, 'p'));
  provider_->download = [&](const Context& c, const std::string& id, const std::string& dest,
                            const gdrive::ProgressFn& fn) -> Status {
    // Of these six reports, only 9, 20 and 100 should produce percentage events, as the expected
    // list below shows.
    for (int64_t done : {0, 5, 9, 20, 25, 100}) fn(done, 100);
    fn(50, 0);  // an unknown total is ignored
    // With no progress callback passed, the simulator's own reports cannot add events to the
    // sequence.
    return provider_->sim().DownloadFile(c, id, dest, nullptr);
  };
  ASSERT_TRUE(fs_->EnsureHydrated(Context::Background(), n));
  std::vector<int> progress;
  for (const auto& e : Drain()) {
    // The '%' in the message picks out percentage events from other hydrate events such as the
    // start event.
    if (e.Type == "hydrate" && e.Message.find('%') != std::string::npos) progress.push_back(e.Progress);
  }
  EXPECT_EQ(progress, (std::vector<int>{9, 20, 100}));
}

}  // namespace
}  // namespace halvora::vfs::testing
