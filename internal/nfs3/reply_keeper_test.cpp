#include "nfs3/reply_keeper.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nfs3/rpc.h"

namespace halvora::nfs3 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kNoKeeper = "every core is busy: the idle-priority keeper never ran";

int Tid() { return static_cast<int>(::syscall(SYS_gettid)); }

// The first two cores this process may run on, or -1.
std::pair<int, int> TwoCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {-1, -1};
  int first = -1;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    if (first < 0) {
      first = c;
      continue;
    }
    return {first, c};
  }
  return {first, -1};
}

// Holds the calling thread on one core while alive.
struct Held {
  explicit Held(int core) {
    ::pthread_getaffinity_np(::pthread_self(), sizeof old, &old);
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(core, &set);
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
  }
  ~Held() { ::pthread_setaffinity_np(::pthread_self(), sizeof old, &old); }
  cpu_set_t old;
};

// Who sent a reply, where, and at which priority.
struct Sender {
  std::atomic<int> tid{0};
  std::atomic<int> core{-1};
  std::atomic<int> policy{-1};
};

class ReplyKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::pthread_getaffinity_np(::pthread_self(), sizeof cores_, &cores_);
    std::tie(mine_, other_) = TwoCores();
    if (other_ < 0) GTEST_SKIP() << "needs two cores";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ours_ = sv[0];
    client_ = sv[1];
  }
  void TearDown() override {
    keeper_.reset();
    // A keeper holds its reader on its core; the next test starts free.
    ::pthread_setaffinity_np(::pthread_self(), sizeof cores_, &cores_);
    if (ours_ >= 0) ::close(ours_);
    if (client_ >= 0) ::close(client_);
  }

  ReplyKeeper& Make(ReplyKeeper::Options o = {}) {
    if (!o.spare_cores) o.spare_cores = [] { return true; };
    o.send = [this](int fd, const char* d, size_t n) {
      sender_.tid.store(Tid());
      sender_.core.store(::sched_getcpu());
      sender_.policy.store(::sched_getscheduler(0));
      return ::send(fd, d, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    };
    keeper_.emplace(ours_, std::move(o));
    return *keeper_;
  }

  // SendAndWatch until the keeper takes a reply (the first ones start it
  // and hold it on this core), for up to 5 s: an idle-priority thread may
  // not run at all on a machine whose every core is busy, and then the test
  // has nothing to see. Each reply not taken is sent here, as the server
  // does. With no client thread reading, pass `received`: what arrived is
  // read into it as it goes, or the socket would fill while the keeper
  // waits to run and the reply it finally takes could not be sent. With a
  // client thread that answers each reply, pass `read_calls`: its answers
  // to the replies sent here are read and dropped, as a server reads its
  // calls, or they fill the socket and the client stops reading.
  ReplyKeeper::Outcome UntilTaken(ReplyKeeper& k, const std::string& reply, std::string* received = nullptr,
                                  bool read_calls = false) {
    const auto give_up = Clock::now() + 5s;
    while (Clock::now() < give_up) {
      auto out = k.SendAndWatch(reply.data(), reply.size());
      if (out.taken) return out;
      // Not waiting: a client that does not read must not hold the test.
      (void)::send(ours_, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      char buf[4096];
      if (received) {
        for (ssize_t r; (r = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) {
          received->append(buf, static_cast<size_t>(r));
        }
      }
      if (read_calls) {
        while (::recv(ours_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
      }
      std::this_thread::sleep_for(1ms);
    }
    return {};
  }

  std::string Receive(size_t n) {
    std::string got(n, '\0');
    size_t have = 0;
    while (have < n) {
      ssize_t r = ::recv(client_, got.data() + have, n - have, 0);
      if (r <= 0) return got.substr(0, have);
      have += static_cast<size_t>(r);
    }
    return got;
  }

  cpu_set_t cores_{};
  int mine_ = -1, other_ = -1;
  int ours_ = -1, client_ = -1;
  Sender sender_;
  std::optional<ReplyKeeper> keeper_;
};

// The reply leaves from another thread, on the reader's core, at idle
// priority; the reader comes back once the client's next call is there.
TEST_F(ReplyKeeperTest, SendsFromTheReadersCoreAtIdlePriorityAndWaitsForTheNextCall) {
  Held held(mine_);
  // A park far past any busy machine's delay: the reader comes back early
  // only because the call came.
  ReplyKeeper& k = Make({.park = 120s, .slow_pickup = 10s, .rest = 0ms});
  // The client answers each reply with its next call, a little later.
  std::atomic<int> calls{0};
  std::thread client([&] {
    for (;;) {
      std::string r = Receive(5);
      if (r.size() < 5) return;
      std::this_thread::sleep_for(2ms);
      if (::send(client_, "next", 4, MSG_NOSIGNAL) != 4) return;
      ++calls;
    }
  });
  auto out = UntilTaken(k, "reply", nullptr, /*read_calls=*/true);
  if (!out.taken) {
    ::shutdown(ours_, SHUT_WR);
    client.join();
    GTEST_SKIP() << kNoKeeper;
  }
  EXPECT_EQ(out.sent, 5);
  EXPECT_NE(sender_.tid.load(), Tid());
  EXPECT_EQ(sender_.core.load(), mine_);
  EXPECT_EQ(sender_.policy.load(), SCHED_IDLE);
  EXPECT_GE(k.sent_by_keeper(), 1u);
  char buf[64];
  EXPECT_GT(::recv(ours_, buf, sizeof buf, MSG_DONTWAIT), 0) << "the next call is there to read";
  ::shutdown(ours_, SHUT_WR);  // the client sees the end and stops
  client.join();
}

// A client quiet for the whole park: the reply went out all the same and
// the reader is back after the park.
TEST_F(ReplyKeeperTest, AQuietClientGetsItsReplyAndTheReaderComesBackAfterThePark) {
  Held held(mine_);
  ReplyKeeper& k = Make({.park = 20ms, .slow_pickup = 10s, .rest = 0ms});
  std::string all;
  auto out = UntilTaken(k, "hello", &all);
  if (!out.taken) GTEST_SKIP() << kNoKeeper;
  EXPECT_EQ(out.sent, 5) << std::strerror(out.err);
  // Every reply sent, by the keeper or here, arrived whole and in order.
  char buf[4096];
  for (ssize_t r; (r = ::recv(client_, buf, sizeof buf, MSG_DONTWAIT)) > 0;) all.append(buf, static_cast<size_t>(r));
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.size() % 5, 0u);
  for (size_t i = 0; i < all.size(); i += 5) EXPECT_EQ(all.substr(i, 5), "hello");
}

// A keeper kept from running (other work on that core) holds a reply no
// longer than the park: it is handed back then, and nothing is sent.
TEST_F(ReplyKeeperTest, AKeeperThatCannotRunGivesTheReplyBackInTime) {
  Held held(mine_);
  // Shared with the keeper's thread, which may still be in the hook after
  // the test is over.
  struct Gate {
    std::atomic<bool> block{false}, release{false};
  };
  auto gate = std::make_shared<Gate>();
  // A park long enough that no warm-up reply is taken back on a busy
  // machine; once one is, the keeper rests past the end of the test.
  ReplyKeeper& k = Make({.park = 200ms, .slow_pickup = 10s, .rest = 10s, .before_taking = [gate] {
                           if (!gate->block.load()) return;
                           while (!gate->release.load()) std::this_thread::sleep_for(100us);
                         }});
  // The keeper up and held on this core.
  if (!UntilTaken(k, "warm!").taken) GTEST_SKIP() << kNoKeeper;
  char buf[64];
  while (::recv(client_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  gate->block.store(true);
  const uint64_t before = k.sent_by_keeper();
  auto started = Clock::now();
  auto out = k.SendAndWatch("stuck", 5);
  auto took = Clock::now() - started;
  gate->release.store(true);
  // (On a busy machine the keeper may not have run at all: the same case.)
  EXPECT_FALSE(out.taken);
  // Handed back at the park's end: the keeper was still held in the hook
  // (it is let go only below), so a reader that waited for it would never
  // have come back.
  EXPECT_GE(took, 200ms);
  std::this_thread::sleep_for(5ms);  // the keeper, let go, must not send it now
  EXPECT_EQ(k.sent_by_keeper(), before);
  EXPECT_LT(::recv(client_, buf, sizeof buf, MSG_DONTWAIT), 0) << "nothing was sent";
  // And it is left alone for a while: the next replies are the reader's.
  gate->block.store(false);
  EXPECT_FALSE(k.SendAndWatch("later", 5).taken);
}

// Without cores to spare, or on a core the keeper is not held on yet, the
// reply is the caller's to send.
TEST_F(ReplyKeeperTest, NotTakenWithoutSpareCoresOrOnANewCore) {
  {
    Held held(mine_);
    ReplyKeeper& k = Make({.spare_cores = [] { return false; }});
    EXPECT_FALSE(k.SendAndWatch("x", 1).taken);
    EXPECT_EQ(k.sent_by_keeper(), 0u);
  }
  int core = mine_;
  ReplyKeeper& k = Make({.park = 20ms, .slow_pickup = 10s, .rest = 0ms, .current_core = [&] { return core; }});
  {
    Held held(mine_);
    if (!UntilTaken(k, "a").taken) GTEST_SKIP() << kNoKeeper;
  }
  Held held(other_);
  core = other_;
  EXPECT_FALSE(k.SendAndWatch("b", 1).taken) << "the keeper is still on the old core";
  if (!UntilTaken(k, "c").taken) GTEST_SKIP() << kNoKeeper;
  EXPECT_EQ(sender_.core.load(), other_);
}

TEST(PollingClientTest, TheMachineNameOfAPollingClientIsRecognised) {
  // A NULL call with AUTH_SYS credentials naming the given machine.
  auto call = [](const std::string& machine) {
    std::string r;
    auto u32 = [&](uint32_t v) {
      for (int s = 24; s >= 0; s -= 8) r.push_back(static_cast<char>((v >> s) & 0xff));
    };
    u32(7);       // xid
    u32(0);       // call
    u32(2);       // rpc version
    u32(100003);  // NFS
    u32(3);
    u32(0);  // NULL
    std::string body;
    std::swap(r, body);
    u32(0);  // stamp
    u32(static_cast<uint32_t>(machine.size()));
    r += machine;
    while (r.size() % 4 != 0) r.push_back('\0');
    u32(1000);
    u32(1000);
    u32(0);  // no groups
    std::string cred;
    std::swap(r, cred);
    r = body;
    u32(1);  // AUTH_SYS
    u32(static_cast<uint32_t>(cred.size()));
    r += cred;
    u32(0);  // verifier: none
    u32(0);
    return r;
  };
  const struct {
    std::string machine;
    bool polls;
  } cases[] = {
      {std::string(rpc::kPollingClient), true},
      {"laptop", false},
      {"", false},
      {std::string(rpc::kPollingClient) + "x", false},
  };
  for (const auto& c : cases) {
    std::string rec = call(c.machine);
    rpc::CallHeader h;
    ASSERT_EQ(rpc::ParseCallHeader(rec, &h), rpc::HeaderParse::kOk) << c.machine;
    EXPECT_EQ(h.polls_for_replies, c.polls) << c.machine;
    EXPECT_EQ(h.uid, 1000u);
  }
}

}  // namespace
}  // namespace halvora::nfs3
