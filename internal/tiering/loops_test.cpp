// The three loops with their periods cut to milliseconds: triggers wake
// them, tickers run their passes, the start-up probe catches pressure, the
// offload hook gets its turn, and cancelling ends them.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"

#include "tiering/test_fixture.h"

namespace halvora::tiering::testing {
namespace {

using namespace std::chrono_literals;

class Loops : public EngineTest {
 protected:
  Options Slow() {
    Options o = EngineOptions();
    o.uploadPeriod = 1h;
    o.pressurePeriod = 1h;
    o.startupProbeDelay = 1h;
    o.evictPeriod = 1h;
    o.changesPeriod = 1h;
    return o;
  }
  static bool IsSynced(const events::Event& e) { return e.Message.rfind("Synced", 0) == 0; }
  bool SyncedSoon(int64_t inode) {
    return Eventually([&] { return Get(inode).State == db::StateSynced; });
  }
};

TEST_F(Loops, TriggersWakeTheirLoops) {
  MakeEngine(Slow());
  auto sub = bus_->Subscribe();
  std::stop_source stop;
  engine_->Start(base::Context::Background().WithStop(stop.get_token()));

  // The filesystem's writes-settled hook starts a pass that ignores the
  // debounce (the file was written just now).
  auto n = WriteFile("/fresh.txt", "just written");
  files_->WritesSettled();
  ASSERT_TRUE(WaitFor(sub, "upload", IsSynced));
  EXPECT_EQ(Get(n.Inode).State, db::StateSynced);

  engine_->TriggerEvict(true);
  ASSERT_TRUE(WaitFor(sub, "evict"));
  EXPECT_EQ(Get(n.Inode).State, db::StateCloudOnly);

  ASSERT_TRUE(store_->SetKV("changes_start_token_simulated", "token-1"));
  gdrive::RemoteFile f;
  f.ID = "remote-1";
  f.Name = "from-elsewhere.txt";
  f.ParentID = gdrive::kSimulatedRootID;
  cloud_->changes = {f};
  engine_->TriggerSync();
  ASSERT_TRUE(WaitFor(sub, "sync"));
  EXPECT_TRUE(store_->GetNodeByPath("/from-elsewhere.txt"));

  // Cancelling the context ends the loops: a trigger then does nothing.
  stop.request_stop();
  engine_->Stop();
  auto late = WriteFile("/late.txt", "late");
  engine_->TriggerUpload();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Get(late.Inode).State, db::StateDirty);
}

TEST_F(Loops, TickersRunPassesAndGiveTheOffloadHookItsTurn) {
  Options o = Slow();
  o.uploadPeriod = 20ms;
  o.pressurePeriod = 20ms;
  o.changesPeriod = 20ms;
  MakeEngine(o);
  std::mutex mu;
  std::vector<std::tuple<std::string, bool, int>> offloads;
  engine_->SetMountStatusFunc([] { return std::make_pair(std::string("/Volumes/Drive"), true); });
  engine_->SetAutoOffloadHook([&](const base::Context&, const std::string& path, bool mounted, int max) {
    std::lock_guard l(mu);
    offloads.emplace_back(path, mounted, max);
  });
  auto sub = bus_->Subscribe();

  // Past its debounce, so the ticker's pass takes it.
  auto n = WriteFile("/ticked.txt", "tick");
  now_ += 60;
  engine_->Start(base::Context::Background());
  ASSERT_TRUE(WaitFor(sub, "upload", IsSynced));

  // The disk runs short: the pressure ticker evicts and offloads.
  SetDisk(2);
  ASSERT_TRUE(WaitFor(sub, "evict"));
  EXPECT_EQ(Get(n.Inode).State, db::StateCloudOnly);
  // The hook gets its turn after the eviction's event.
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return !offloads.empty();
  }));
  {
    std::lock_guard l(mu);
    ASSERT_FALSE(offloads.empty());
    EXPECT_EQ(offloads[0], std::make_tuple(std::string("/Volumes/Drive"), true, 5));
  }

  // The change ticker runs the first import, then follows the feed.
  EXPECT_TRUE(Eventually([&] { return !store_->GetKV("changes_start_token_simulated").value_or("").empty(); }));
  engine_->Stop();
}

// While a move to the cloud frees nothing, neither a trigger nor the
// pressure ticker evicts or hands the offload hook a turn, and the log says
// why once; when the reason goes, the next turn evicts, and when it comes
// back it is said again.
TEST_F(Loops, AutomaticStepsStandStillWhileAMoveFreesNothing) {
  const std::string reason = "the cloud shares this disk";
  std::mutex mu;
  std::condition_variable asked;
  int askedCount = 0;
  std::string why = reason;
  Options o = Slow();
  o.pressurePeriod = 20ms;
  o.movesFreeNothing = [&] {
    std::lock_guard l(mu);
    ++askedCount;
    asked.notify_all();
    return why;
  };
  // Each wait for k more questions sees every turn before them decided.
  auto askedMore = [&](int k) {
    std::unique_lock l(mu);
    const int want = askedCount + k;
    return asked.wait_for(l, 60s, [&] { return askedCount >= want; });
  };
  MakeEngine(o);
  std::atomic<int> offloads{0};
  engine_->SetMountStatusFunc([] { return std::make_pair(std::string("/Volumes/Drive"), true); });
  engine_->SetAutoOffloadHook([&](const base::Context&, const std::string&, bool, int) { ++offloads; });
  std::mutex logMu;
  int saidWhy = 0;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard l(logMu);
    if (line.find("Automatic eviction and offload are off: " + reason) != std::string_view::npos) ++saidWhy;
  });
  auto saidCount = [&] {
    std::lock_guard l(logMu);
    return saidWhy;
  };
  // The engine and the sink use this test's locals: both end with it, even
  // when an assertion ends it early.
  struct EndWithTest {
    Daemon* engine;
    ~EndWithTest() {
      engine->Stop();
      base::SetLogSink({});
    }
  } endWithTest{engine_.get()};

  auto n = SyncedFile("/kept.txt", "kept");
  SetDisk(2);
  auto sub = bus_->Subscribe();
  engine_->Start(base::Context::Background());
  engine_->TriggerEvict(true);
  ASSERT_TRUE(askedMore(4));
  engine_->TriggerEvict(true);
  ASSERT_TRUE(askedMore(4));
  EXPECT_EQ(Get(n.Inode).State, db::StateSynced);
  EXPECT_EQ(offloads.load(), 0);
  EXPECT_TRUE(Activity("evict").empty());
  EXPECT_EQ(saidCount(), 1);

  {
    std::lock_guard l(mu);
    why.clear();
  }
  ASSERT_TRUE(WaitFor(sub, "evict"));
  EXPECT_EQ(Get(n.Inode).State, db::StateCloudOnly);
  EXPECT_TRUE(Eventually([&] { return offloads.load() > 0; }));

  {
    std::lock_guard l(mu);
    why = reason;
  }
  ASSERT_TRUE(askedMore(4));
  EXPECT_EQ(saidCount(), 2);
}

// A program busy on the drive: a call every 2 ms until it ends.
class BusyProgram {
 public:
  explicit BusyProgram(FakeFiles& files)
      : t_([&files](std::stop_token stop) {
          while (!stop.stop_requested()) {
            files.Use();
            std::this_thread::sleep_for(2ms);
          }
        }) {}

 private:
  std::jthread t_;
};

TEST_F(Loops, TheUploadLoopGivesWayToProgramsUsingTheDrive) {
  Options o = Slow();
  o.uploadPeriod = 10ms;
  // Long enough that a busy machine's scheduling never makes the program
  // look paused.
  o.giveWayQuiet = 1s;
  o.giveWayMax = 1h;
  MakeEngine(o);
  auto first = WriteFile("/first.txt", "1");
  auto second = WriteFile("/second.txt", "2");
  now_ += 60;

  {
    BusyProgram program(*files_);
    engine_->Start(base::Context::Background());
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Get(first.Inode).State, db::StateDirty);
    EXPECT_EQ(Get(second.Inode).State, db::StateDirty);

    // A pass the user asks for does not wait for the program.
    auto r = engine_->RunUploadPass(base::Context::Background(), true);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(Get(first.Inode).State, db::StateSynced);
    EXPECT_EQ(Get(second.Inode).State, db::StateSynced);

    auto third = WriteFile("/third.txt", "3");
    now_ += 60;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(Get(third.Inode).State, db::StateDirty);
  }
  // The program's pause is the loop's turn.
  auto third = store_->GetNodeByPath("/third.txt");
  ASSERT_TRUE(third);
  EXPECT_TRUE(SyncedSoon(third->Inode));
  engine_->Stop();
}

TEST_F(Loops, UnderASteadyLoadTheUploadLoopStillMoves) {
  Options o = Slow();
  o.uploadPeriod = 10ms;
  o.giveWayQuiet = 1s;
  o.giveWayMax = 20ms;
  MakeEngine(o);
  std::vector<db::Node> files;
  for (int i = 0; i < 5; ++i) files.push_back(WriteFile("/steady" + std::to_string(i) + ".txt", "x"));
  now_ += 60;
  BusyProgram program(*files_);
  engine_->Start(base::Context::Background());
  for (const auto& f : files) EXPECT_TRUE(SyncedSoon(f.Inode)) << f.Path;
  engine_->Stop();
}

TEST_F(Loops, StartUpProbeEvictsUnderPressure) {
  Options o = Slow();
  o.startupProbeDelay = 10ms;
  MakeEngine(o);
  auto n = SyncedFile("/big.bin", "bytes");
  SetDisk(3);
  auto sub = bus_->Subscribe();
  engine_->Start(base::Context::Background());
  ASSERT_TRUE(WaitFor(sub, "evict"));
  EXPECT_EQ(Get(n.Inode).State, db::StateCloudOnly);
  engine_->Stop();
}

TEST_F(Loops, StopEndsIdleLoopsAtOnce) {
  MakeEngine(Slow());
  engine_->Start(base::Context::Background());
  auto t0 = std::chrono::steady_clock::now();
  engine_->Stop();
  // The loops sleep for an hour: anything short of that is "at once", and a
  // busy machine must not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5min);
  engine_->Stop();  // twice is fine
}

}  // namespace
}  // namespace halvora::tiering::testing
