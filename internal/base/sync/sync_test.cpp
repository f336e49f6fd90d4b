// The concurrency toolkit: keyed locks, the settle timer, shared calls, the
// worker pool and the stoppable sleep.
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/sync/keyed_mutex.h"
#include "base/testing/gate.h"
#include "base/sync/settle_timer.h"
#include "base/sync/shared_call.h"
#include "base/sync/sleep.h"
#include "base/sync/spin_wait.h"
#include "base/sync/worker_pool.h"

namespace halvora::base {
namespace {

using namespace std::chrono_literals;

// Waits for pred, for work on other threads; the limit only ends a hang.
bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + 120s;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

using halvora::base::testing::Gate;

TEST(KeyedMutex, SerialisesOneKeyAndForgetsKeysNobodyHolds) {
  BasicKeyedMutex<int64_t> km;
  km.Unlock(42);  // never locked: nothing happens
  EXPECT_EQ(km.Size(), 0u);

  km.Lock(1);
  std::atomic<bool> otherKey{false}, sameKey{false};
  std::jthread a([&] {
    km.Lock(2);
    otherKey = true;
    km.Unlock(2);
  });
  std::jthread b([&] {
    BasicKeyedMutex<int64_t>::Guard g(&km, 1);
    sameKey = true;
  });
  ASSERT_TRUE(Eventually([&] { return otherKey.load(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(sameKey.load());
  km.Unlock(1);
  ASSERT_TRUE(Eventually([&] { return sameKey.load(); }));
  a.join();
  b.join();
  EXPECT_EQ(km.Size(), 0u);

  // A lock taken on one thread may be let go on another.
  km.Lock(7);
  std::jthread([&] { km.Unlock(7); }).join();
  EXPECT_EQ(km.Size(), 0u);
  km.Unlock(7);  // a second unlock is ignored, not counted against a later holder
  km.Lock(7);
  EXPECT_EQ(km.Size(), 1u);
  km.Unlock(7);
}

TEST(KeyedMutex, ManyKeysUnderContentionLeaveNothingBehind) {
  KeyedMutex km;
  constexpr int kThreads = 8, kRounds = 2000, kKeys = 5;
  std::vector<int> counters(kKeys, 0);  // guarded by the key of the same index
  std::vector<std::jthread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        int k = (t + i) % kKeys;
        KeyedMutex::Guard g(&km, "k" + std::to_string(k));
        ++counters[k];
      }
    });
  }
  ts.clear();
  int total = 0;
  for (int c : counters) total += c;
  EXPECT_EQ(total, kThreads * kRounds);
  EXPECT_EQ(km.Size(), 0u);
}

TEST(SleepFor, RunsItsTimeOrEndsAtTheStopRequest) {
  std::stop_source never;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(SleepFor(never.get_token(), 20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);

  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    src.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(SleepFor(src.get_token(), 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(SleepFor(src.get_token(), 60s)) << "already stopped: returns at once";
}

TEST(WorkerPool, FixedPoolRunsEveryJobOnItsOwnThreadsAndFinishesTheQueueOnStop) {
  WorkerPool pool(3, 3);
  EXPECT_EQ(pool.ThreadCount(), 3u);
  std::mutex mu;
  std::set<std::thread::id> ran_on;
  std::atomic<int> done{0};
  Gate gate;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      (void)gate.Wait(Context::Background());
      std::lock_guard l(mu);
      ran_on.insert(std::this_thread::get_id());
      ++done;
    }));
  }
  EXPECT_EQ(pool.ThreadCount(), 3u) << "a fixed pool never grows";
  gate.Open();
  pool.Stop();  // the queue runs out first
  EXPECT_EQ(done.load(), 50);
  EXPECT_LE(ran_on.size(), 3u);
  EXPECT_FALSE(pool.Submit([] {})) << "a stopped pool takes nothing";
}

TEST(WorkerPool, GrowsOnlyWhileEveryThreadIsBusyAndStopsAtItsCap) {
  WorkerPool pool(0, 4);
  EXPECT_EQ(pool.ThreadCount(), 0u);
  // One job at a time: the thread made for the first is kept and reused
  // (a second may start while the first is still on its way back).
  for (int i = 0; i < 8; ++i) {
    std::atomic<bool> ran{false};
    pool.Submit([&] { ran = true; });
    ASSERT_TRUE(Eventually([&] { return ran.load(); }));
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_GE(pool.ThreadCount(), 1u);
  EXPECT_LE(pool.ThreadCount(), 2u);
  // Six jobs that block: four threads, the other two wait their turn.
  Gate gate;
  std::atomic<int> started{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      ++started;
      (void)gate.Wait(Context::Background());
      ++done;
    });
  }
  ASSERT_TRUE(Eventually([&] { return started.load() == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(started.load(), 4);
  EXPECT_EQ(pool.ThreadCount(), 4u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done.load() == 6; }));
}

TEST(SettleTimer, DestroyedWhilePendingNeverFires) {
  std::atomic<int> calls{0};
  {
    SettleTimer t(50ms, [&] { ++calls; });
    t.Restart();
    EXPECT_TRUE(t.Pending());
  }
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(calls.load(), 0);

  SettleTimer t(100ms, [&] { ++calls; });
  t.Restart();
  t.Stop();
  EXPECT_FALSE(t.Pending());
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls.load(), 0);
  t.Restart();
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  EXPECT_FALSE(t.Pending());
}

TEST(SharedCalls, CallersShareOneRunAndLeaveOnTheirOwn) {
  SharedCalls calls;
  Gate gate;
  std::atomic<int> runs{0};
  std::atomic<bool> stopped{false};
  auto fn = [&](const Context& c) -> Status {
    ++runs;
    auto s = gate.Wait(c);
    if (!s) stopped = true;
    return s ? Status() : s;
  };

  std::vector<Status> results(5);
  std::vector<char> joined(5);  // not vector<bool>: its bits share words across threads
  std::stop_source leaver;
  std::vector<std::jthread> ts;
  for (int i = 0; i < 5; ++i) {
    ts.emplace_back([&, i] {
      Context c = i == 0 ? Context::Background().WithStop(leaver.get_token()) : Context::Background();
      bool j = false;
      results[i] = calls.Do(c, "k", fn, &j);
      joined[i] = j;
    });
  }
  ASSERT_TRUE(Eventually([&] { return calls.Waiters("k") == 5; }));
  leaver.request_stop();
  ASSERT_TRUE(Eventually([&] { return calls.Waiters("k") == 4; }));
  gate.Open();
  ts.clear();

  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(stopped.load());
  EXPECT_FALSE(results[0]);
  int starters = 0;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      EXPECT_TRUE(results[i]) << i;
    }
    starters += joined[i] ? 0 : 1;
  }
  EXPECT_EQ(starters, 1);
  EXPECT_EQ(calls.InFlight(), 0u);
}

TEST(SharedCalls, AbandonedRunIsStoppedAndTheNextCallerStartsAfresh) {
  SharedCalls calls;
  std::atomic<int> runs{0};
  std::atomic<bool> stopped{false};
  Gate never;
  auto s = calls.Do(Context::Background().WithTimeout(20ms), "k", [&](const Context& c) -> Status {
    ++runs;
    auto w = never.Wait(c);
    stopped = !w;
    return w;
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::kTimeout);
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));

  bool joined = true;
  auto again = calls.Do(Context::Background(), "k", [&](const Context&) -> Status {
    ++runs;
    return {};
  }, &joined);
  EXPECT_TRUE(again);
  EXPECT_FALSE(joined);
  EXPECT_EQ(runs.load(), 2);
}


// The spin must catch a peer that answers inside the window, stop after one
// miss (an idle peer costs one window, not one per wait), and come back only
// once a plain wait shows the peer quick again. The peer answers on a try,
// not at a time, and the window is long beside a time slice, so a busy
// machine that holds this thread off its core changes nothing.
TEST(SpinWait, SpinsOnlyWhileThePeerAnswersInsideTheWindow) {
  if (!SpinWait::Worthwhile()) GTEST_SKIP() << "fewer than 4 cores: the wait never spins here";
  // Other tests may keep this machine's cores busy meanwhile.
  SpinWait::ScopedSpareCores spare(true);
  SpinWait never(std::chrono::nanoseconds(0));
  int tries = 0;
  EXPECT_FALSE(never.Spin([&] { return ++tries, true; }));
  EXPECT_EQ(tries, 0);

  constexpr auto kWindow = 1s;
  SpinWait spin(kWindow);
  tries = 0;
  EXPECT_TRUE(spin.Spin([&] { return ++tries == 3; }));
  EXPECT_EQ(tries, 3);

  auto before = SpinWait::Clock::now();
  EXPECT_FALSE(spin.Spin([] { return false; }));
  EXPECT_GE(SpinWait::Clock::now() - before, kWindow);
  // Off after the miss: no try at all, and a slow wait keeps it off.
  tries = 0;
  EXPECT_FALSE(spin.Spin([&] { return ++tries, true; }));
  std::this_thread::sleep_for(kWindow + 10ms);
  spin.Waited();
  EXPECT_FALSE(spin.Spin([&] { return ++tries, true; }));
  EXPECT_EQ(tries, 0);
  // A quick plain wait turns it back on.
  spin.Waited();
  EXPECT_TRUE(spin.Spin([&] { return ++tries, true; }));
  EXPECT_EQ(tries, 1);
}

// Threads that keep the cores they may use busy until stopped.
class BusyThreads {
 public:
  explicit BusyThreads(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyThreads() { Stop(); }
  void Stop() {
    stop_ = true;
    threads_.clear();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::jthread> threads_;
};

// Whether spare cores are still reported after the idle figure, which
// covers the last 100 ms, has had a few of those to see busy cores.
bool StillSpare() {
  bool spare = true;
  for (auto until = SpinWait::Clock::now() + 3s; spare && SpinWait::Clock::now() < until;) {
    std::this_thread::sleep_for(20ms);
    spare = SpinWait::SpareCores(SpinWait::Clock::now());
  }
  return spare;
}

// With every core of the machine busy, a waiter must not spin: the peer it
// waits for would queue behind the spin. Measured, not assumed: the cores
// are made busy for real.
TEST(SpinWait, NeverSpinsWhileEveryCoreIsBusy) {
  if (!SpinWait::Worthwhile()) GTEST_SKIP() << "fewer than 4 cores: the wait never spins here";
  const unsigned cores = std::thread::hardware_concurrency();
  cpu_set_t ours;
  CPU_ZERO(&ours);
  if (sched_getaffinity(0, sizeof ours, &ours) != 0 || static_cast<unsigned>(CPU_COUNT(&ours)) < cores) {
    GTEST_SKIP() << "this test runs on only some of the machine's cores: it cannot make them all busy";
  }
  BusyThreads busy(cores + 1);
  const bool spare = StillSpare();
  SpinWait spin(50ms);
  auto before = SpinWait::Clock::now();
  int tries = 0;
  EXPECT_FALSE(spin.Spin([&] { return ++tries, false; }));
  auto spent = SpinWait::Clock::now() - before;
  busy.Stop();
  EXPECT_FALSE(spare);
  EXPECT_EQ(tries, 0) << "spun for " << std::chrono::duration_cast<std::chrono::microseconds>(spent).count() << " µs";
}

// Held to some of the machine's cores, a waiter must go by those alone:
// with them all busy it must not spin, however idle the rest of the
// machine is, or it takes a core from the peer it waits for.
TEST(SpinWait, NeverSpinsWhileTheCoresItMayUseAreBusy) {
  cpu_set_t ours;
  CPU_ZERO(&ours);
  ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
  if (CPU_COUNT(&ours) < 6) GTEST_SKIP() << "fewer than 6 cores: none left idle beside the 4 made busy";
  cpu_set_t held;
  CPU_ZERO(&held);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 4; ++cpu) {
    if (CPU_ISSET(cpu, &ours)) CPU_SET(cpu, &held), ++n;
  }
  // The test's own thread is the process's main one: its cores are the
  // process's, and the busy threads inherit them.
  ASSERT_EQ(sched_setaffinity(0, sizeof held, &held), 0);
  BusyThreads busy(5);
  // Past two of the figure's 100 ms stretches, so the answer is one
  // measured on these cores while they were busy, not one from before.
  std::this_thread::sleep_for(250ms);
  const bool spare = StillSpare();
  SpinWait spin(50ms);
  int tries = 0;
  const bool caught = spin.Spin([&] { return ++tries, false; });
  busy.Stop();
  sched_setaffinity(0, sizeof ours, &ours);
  EXPECT_FALSE(spare) << "the 4 cores it may use were busy";
  EXPECT_FALSE(caught);
  EXPECT_EQ(tries, 0);
}

}  // namespace
}  // namespace halvora::base
