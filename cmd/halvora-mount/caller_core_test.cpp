#include "caller_core.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace halvora::nfsmount {
namespace {

using namespace std::chrono_literals;

uint32_t Tid() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// A core this process may run on other than the one the test thread is held
// on, or -1 on a machine of one core.
int OtherCore(int* mine) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  *mine = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (*mine < 0) {
      *mine = c;
      continue;
    }
    return c;
  }
  return -1;
}

struct Pinned {
  explicit Pinned(int core) {
    ::sched_getaffinity(0, sizeof old, &old);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::sched_setaffinity(0, sizeof set, &set);
  }
  ~Pinned() { ::sched_setaffinity(0, sizeof old, &old); }
  cpu_set_t old;
};

// What a write saw: who made it, where, and at which priority.
struct Seen {
  std::atomic<uint32_t> tid{0};
  std::atomic<int> core{-1};
  std::atomic<int> policy{-1};
};

struct Pipe {
  Pipe() { EXPECT_EQ(::pipe(fd), 0); }
  ~Pipe() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  std::string Take(size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(fd[0], s.data() + got, n - got);
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
  }
  int fd[2];
};

CallerCore::Options Recording(Seen* seen, int core, std::function<bool()> spare = [] { return true; }) {
  CallerCore::Options o;
  o.window = 10s;  // the keeper keeps spinning for the whole test
  o.pickup = 2s;   // and is waited for even on a loaded machine
  o.core_of = [core](uint32_t) { return core; };
  o.spare_cores = std::move(spare);
  o.write = [seen](int fd, const iovec* iov, int count) {
    seen->tid = Tid();
    seen->core = ::sched_getcpu();
    seen->policy = ::sched_getscheduler(0);
    return ::writev(fd, iov, count);
  };
  return o;
}

// An idle-priority keeper may not run at all while every core is busy with
// other work: a test then has nothing to see.
constexpr const char* kNoKeeper = "every core is busy: the idle-priority keeper never ran";

// Answers until one goes through the keeper (it starts spinning a moment
// after the first Aim); false if none did within the time.
bool AnswerThroughKeeper(CallerCore& c, Pipe& p, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    const uint64_t before = c.written_by_keepers();
    c.Aim(Tid());
    iovec iov[2] = {{const_cast<char*>(text.data()), 3}, {const_cast<char*>(text.data()) + 3, text.size() - 3}};
    ssize_t r = c.Write(p.fd[1], iov, 2);
    CallerCore::Clear();
    EXPECT_EQ(r, static_cast<ssize_t>(text.size()));
    EXPECT_EQ(p.Take(text.size()), text);
    if (c.written_by_keepers() > before) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Every case needs a core besides the one the test thread is held on.
class CallerCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    other_ = OtherCore(&mine_);
    if (other_ < 0) GTEST_SKIP() << "needs two cores";
  }
  int mine_ = -1;
  int other_ = -1;
};

TEST_F(CallerCoreTest, AnAnswerIsWrittenFromTheCallersCoreAtIdlePriority) {
  const int other = other_;
  Pinned pin(mine_);
  Seen seen;
  Pipe p;
  CallerCore c(Recording(&seen, other));
  const std::string text = "answer-one";
  if (!AnswerThroughKeeper(c, p, text)) GTEST_SKIP() << kNoKeeper;
  EXPECT_NE(seen.tid.load(), Tid());
  EXPECT_EQ(seen.core.load(), other);
  EXPECT_EQ(seen.policy.load(), SCHED_IDLE);

  // Once the request is over, its thread's answers go out directly.
  iovec iov{const_cast<char*>("direct"), 6};
  EXPECT_EQ(c.Write(p.fd[1], &iov, 1), 6);
  EXPECT_EQ(seen.tid.load(), Tid());
}

TEST_F(CallerCoreTest, EveryAnswerArrivesWholeAndInOrder) {
  const int other = other_;
  Seen seen;
  Pipe p;
  CallerCore c(Recording(&seen, other));
  std::string all;
  for (int i = 0; i < 200; ++i) {
    std::string text = "answer-" + std::to_string(i) + ";";
    c.Aim(Tid());
    iovec iov[2] = {{text.data(), 4}, {text.data() + 4, text.size() - 4}};
    ASSERT_EQ(c.Write(p.fd[1], iov, 2), static_cast<ssize_t>(text.size()));
    CallerCore::Clear();
    all += text;
  }
  EXPECT_EQ(p.Take(all.size()), all);
}

TEST_F(CallerCoreTest, AFailedWriteReachesTheBuildingThreadEitherWay) {
  const int other = other_;
  Seen seen;
  Pipe p;
  CallerCore c(Recording(&seen, other));
  if (!AnswerThroughKeeper(c, p, "warm-up")) GTEST_SKIP() << kNoKeeper;
  // The kernel refuses an answer to a request that was interrupted
  // meanwhile with ENOENT; a closed device, EBADF.
  // On a busy machine the keeper may have stopped spinning before the
  // write (its window is short), and the write then goes out directly: warm
  // it again and retry until one failed write went through it.
  auto fail_once = [&](bool through_keeper) {
    const uint64_t before = c.written_by_keepers();
    if (through_keeper) c.Aim(Tid());
    iovec iov{const_cast<char*>("x"), 1};
    errno = 0;
    EXPECT_EQ(c.Write(-1, &iov, 1), -1);
    EXPECT_EQ(errno, EBADF) << (through_keeper ? "through the keeper" : "directly");
    CallerCore::Clear();
    return c.written_by_keepers() - before;
  };
  bool through = false;
  for (int attempt = 0; attempt < 50 && !through; ++attempt) {
    if (attempt > 0) {
      if (!AnswerThroughKeeper(c, p, "warm-up")) GTEST_SKIP() << kNoKeeper;
    }
    through = fail_once(true) == 1;
  }
  if (!through) GTEST_SKIP() << kNoKeeper << " (no failed write went through it in 50 tries)";
  EXPECT_EQ(fail_once(false), 0u);
}

TEST_F(CallerCoreTest, AnAnswerTheKeeperCannotTakeGoesOutDirectly) {
  const int other = other_;
  Pinned pin(mine_);
  Seen seen;
  Pipe p;
  CallerCore::Options o = Recording(&seen, other);
  o.pickup = 2ms;
  CallerCore c(std::move(o));
  if (!AnswerThroughKeeper(c, p, "warm-up")) GTEST_SKIP() << kNoKeeper;

  // An ordinary thread busy on the keeper's core: the keeper, at idle
  // priority, gets no turn, and the answer must not wait for one. (It may
  // now and then get a slice all the same; a few tries settle it.)
  std::atomic<bool> stop{false};
  std::thread hog([&] {
    Pinned there(other);
    while (!stop.load(std::memory_order_relaxed)) {
    }
  });
  std::this_thread::sleep_for(20ms);
  bool taken_back = false;
  std::string tries;
  for (int i = 0; i < 10 && !taken_back; ++i) {
    const uint64_t before = c.written_by_keepers();
    c.Aim(Tid());
    iovec iov{const_cast<char*>("late"), 4};
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.Write(p.fd[1], &iov, 1), 4);
    const auto took = std::chrono::steady_clock::now() - t0;
    CallerCore::Clear();
    EXPECT_EQ(p.Take(4), "late");
    taken_back = c.written_by_keepers() == before && seen.tid.load() == Tid();
    tries += std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()) + " µs, " +
             (c.written_by_keepers() == before ? "ours" : "the keeper's") + " on core " +
             std::to_string(seen.core.load()) + "; ";
  }
  stop = true;
  hog.join();
  EXPECT_TRUE(taken_back) << tries;
}

TEST_F(CallerCoreTest, NoKeeperWithoutSpareCoresOrACaller) {
  const int other = other_;
  struct Case {
    const char* what;
    bool spare;
    uint32_t tid;
    int core;
  } cases[] = {
      {"every core busy", false, Tid(), other},
      {"nobody waits (tid 0)", true, 0, other},
      {"the caller's core unknown", true, Tid(), -1},
      {"a core past the machine's", true, Tid(), 1 << 20},
  };
  for (const auto& k : cases) {
    Seen seen;
    Pipe p;
    CallerCore c(Recording(&seen, k.core, [spare = k.spare] { return spare; }));
    for (int i = 0; i < 50; ++i) {
      c.Aim(k.tid);
      iovec iov{const_cast<char*>("a"), 1};
      EXPECT_EQ(c.Write(p.fd[1], &iov, 1), 1);
      CallerCore::Clear();
      std::this_thread::sleep_for(100us);
    }
    EXPECT_EQ(c.written_by_keepers(), 0u) << k.what;
    EXPECT_EQ(p.Take(50), std::string(50, 'a')) << k.what;
  }
}

// Reading a thread's /proc/<tid>/stat waits on its exec lock, and a caller
// in the middle of an exec may be waiting for our answer: a lookup that
// blocks must hold up no answer.
TEST_F(CallerCoreTest, ALookupThatBlocksHoldsUpNoAnswer) {
  const int other = other_;
  Seen seen;
  Pipe p;
  // Shared with the lookup thread, which may outlive the test.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  CallerCore::Options o = Recording(&seen, other);
  o.core_of = [gate, other](uint32_t) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->released; });
    return other;
  };
  {
    CallerCore c(std::move(o));
    // The lookup is held until after these writes: had any of them waited
    // for it, the test would hang here.
    for (int i = 0; i < 20; ++i) {
      c.Aim(Tid());
      iovec iov{const_cast<char*>("b"), 1};
      EXPECT_EQ(c.Write(p.fd[1], &iov, 1), 1);
      CallerCore::Clear();
    }
    EXPECT_EQ(p.Take(20), std::string(20, 'b'));
    EXPECT_EQ(c.written_by_keepers(), 0u);
    {
      std::lock_guard lock(gate->mu);
      gate->released = true;
    }
    gate->cv.notify_all();
    EXPECT_TRUE(AnswerThroughKeeper(c, p, "after"));
  }
}

TEST_F(CallerCoreTest, LastCoreOfReadsPastANameWithSpacesAndParentheses) {
  Pinned pin(mine_);
  char old[16] = {};
  ::pthread_getname_np(::pthread_self(), old, sizeof old);
  ::pthread_setname_np(::pthread_self(), "a) b (c) 1 2");
  std::this_thread::yield();
  EXPECT_EQ(LastCoreOf(Tid()), mine_);
  ::pthread_setname_np(::pthread_self(), old);
  EXPECT_EQ(LastCoreOf(0x7fffffff), -1);  // no such thread
}

}  // namespace
}  // namespace halvora::nfsmount
