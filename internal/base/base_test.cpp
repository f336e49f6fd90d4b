/*
 * Unit tests for the base helpers: error wrapping and errno mapping, the log line prefix and sink,
 * flag parsing, the bounded channel's close and stop behaviour, file and path helpers, and the
 * saturating conversions. Each test builds its own values. The only shared state touched is the
 * log sink, which the log test sets and then clears, and a scratch directory, which the files test
 * removes.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

#include "base/channel.h"
#include "base/error.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/saturating.h"

namespace halvora::base {
namespace {

TEST(ErrorTest, WrapKeepsKindErrnoAndIdentity) {
  Error sentinel = Error::Sentinel("db.not_found", "node not found", ErrorKind::kNotFound);
  // Each wrap adds its prefix on the outside while kind and code survive. A plain Error with the
  // same text has no code, so Is is false for it.
  Error wrapped = sentinel.Wrap("lookup").Wrap("open");
  EXPECT_EQ(wrapped.message(), "open: lookup: node not found");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_EQ(wrapped.kind(), ErrorKind::kNotFound);
  EXPECT_FALSE(Error("node not found").Is(sentinel)) << "same text is not the same error";

  // ENOTEMPTY maps to kNotEmpty, and its strerror text follows the prefix.
  Error sys = Error::FromErrno("open x", ENOTEMPTY);
  EXPECT_EQ(sys.kind(), ErrorKind::kNotEmpty);
  EXPECT_EQ(sys.err_no(), ENOTEMPTY);
  EXPECT_EQ(sys.message(), "open x: Directory not empty");
}

TEST(LogTest, PrefixHasGoLayout) {
  // Twenty characters laid out as year/month/day, hour:minute:second and a trailing space; the
  // test checks where the separators fall, not the time itself.
  std::string p = LogPrefix(0);
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p[4], '/');
  EXPECT_EQ(p[7], '/');
  EXPECT_EQ(p[10], ' ');
  EXPECT_EQ(p[13], ':');
  EXPECT_EQ(p.back(), ' ');

  std::vector<std::string> lines;
  // The sink captures each line by reference into this vector, so it is cleared before the vector
  // goes out of scope.
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("hello %d", 42);
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "hello 42\n");
}

TEST(FlagsTest, GoStyleForms) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string mount;
    int64_t days;
    bool flag;
  };
  // Single and double dashes and the =value form are accepted, and a bare bool flag means true. A
  // missing value, a non-numeric int and a triple dash are errors; failed cases skip the value
  // checks.
  const Case cases[] = {
      {{"-mount", "/a"}, true, "/a", 30, false},
      {{"--mount=/b", "-stale-days", "7"}, true, "/b", 7, false},
      {{"--auto-mount"}, true, "", 30, true},
      {{"-auto-mount=false"}, true, "", 30, false},
      {{"-nope"}, false, "", 30, false},
      {{"-stale-days", "x"}, false, "", 30, false},
      {{"-mount"}, false, "", 30, false},
      {{"---mount=x"}, false, "", 30, false},
  };
  for (const auto& c : cases) {
    std::string mount;
    int64_t days = 30;
    bool flag = false;
    FlagSet fs("halvora");
    fs.String("mount", &mount, "Mount point");
    fs.Int("stale-days", &days, "days");
    fs.Bool("auto-mount", &flag, "auto");
    std::string err;
    bool ok = fs.Parse(c.args, &err);
    EXPECT_EQ(ok, c.ok) << c.args[0] << " " << err;
    if (!ok) continue;
    EXPECT_EQ(mount, c.mount);
    EXPECT_EQ(days, c.days);
    EXPECT_EQ(flag, c.flag);
  }
  std::string mount = "/default";
  FlagSet fs("halvora");
  fs.String("mount", &mount, "Mount point");
  std::string err;
  ASSERT_TRUE(fs.Parse({"-mount", "/default"}, &err));
  EXPECT_TRUE(fs.Given("mount")) << "a flag given with its default value still counts as given";
  EXPECT_NE(fs.Usage().find("Mount point"), std::string::npos);
}

TEST(ChannelTest, BoundedTryAndCloseSemantics) {
  // With capacity 2, the third offer is refused. After Close, new values are refused, while queued
  // ones still come out in order.
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.TrySend(4));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.drained());
}

TEST(ChannelTest, ReceiveWakesOnSendCloseAndStop) {
  Channel<int> ch(1);
  std::thread t([&] { ch.Send(7); });
  EXPECT_EQ(ch.Receive(), 7);
  t.join();

  // The channel is empty again here, so the waiter blocks until request_stop wakes it through the
  // stop callback.
  std::stop_source src;
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    EXPECT_EQ(ch.Receive(src.get_token()), std::nullopt);
    done = true;
  });
  src.request_stop();
  waiter.join();
  EXPECT_TRUE(done);

  std::stop_source already;
  already.request_stop();
  EXPECT_EQ(ch.Receive(already.get_token()), std::nullopt) << "a stopped token must not deadlock";
  EXPECT_EQ(ch.ReceiveFor(std::chrono::milliseconds(5)), std::nullopt);
}

TEST(FilesTest, CleanJoinAndAtomicWrite) {
  EXPECT_EQ(CleanPath("/a/b/../c/./"), "/a/c");
  EXPECT_EQ(CleanPath("/../x"), "/x");
  EXPECT_EQ(CleanPath(""), ".");
  EXPECT_EQ(JoinPath("/home/u", ".halvora"), "/home/u/.halvora");
  EXPECT_EQ(JoinPath("/c/", "metadata.db"), "/c/metadata.db");

  auto dir = MakeTempDir("hv-files-");
  ASSERT_TRUE(dir);
  std::string p = *dir + "/sub/deeper";
  ASSERT_TRUE(MakeDirs(p, 0700));
  std::string f = p + "/t.json";
  // The second write replaces the first, and the check below confirms the file ends up with the
  // exact mode asked for.
  ASSERT_TRUE(WriteFileAtomic(f, "one", 0600));
  ASSERT_TRUE(WriteFileAtomic(f, "two", 0600));
  EXPECT_EQ(*ReadFile(f), "two");
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(RemoveAll(*dir));
  EXPECT_TRUE(RemoveAll(*dir)) << "missing is success";
}

TEST(SaturatingTest, ConversionsStopAtTheEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  EXPECT_EQ(DaysToSeconds(30), 30 * 86400);
  EXPECT_EQ(DaysToSeconds(kMax), kMax);
  // kMax / 86400 + 1 days overflows seconds, so the result clamps to kMax; -kMax days clamps to
  // kMin.
  EXPECT_EQ(DaysToSeconds(kMax / 86400 + 1), kMax);
  EXPECT_EQ(DaysToSeconds(-kMax), kMin);
  // 2^40 times 2^30 is 2^70, which is past int64, so the product clamps to kMax.
  EXPECT_EQ(SaturatingMul(int64_t{1} << 40, int64_t{1} << 30), kMax);
  EXPECT_EQ(SaturatingSub(1700000000, kMax), 1700000000 - kMax);
  // -2 - kMax is kMin - 1, so it clamps to kMin; 2 - kMin would be kMax + 1, so it clamps to kMax.
  EXPECT_EQ(SaturatingSub(-2, kMax), kMin);
  EXPECT_EQ(SaturatingSub(2, kMin), kMax);
  EXPECT_EQ(MinutesToWait(15), std::chrono::minutes(15));
  EXPECT_EQ(MinutesToWait(kMax), kLongestWait);
  EXPECT_EQ(MinutesToWait(-1), std::chrono::milliseconds(0));
  EXPECT_EQ(SecondsToWait(kMax), kLongestWait);
  // A wait that long still fits beside the steady clock's "now".
  EXPECT_GT(std::chrono::steady_clock::now() + kLongestWait, std::chrono::steady_clock::now());
}

TEST(FilesTest, PathsNest) {
  struct Case {
    const char* a;
    const char* b;
    bool nest;
  };
  // Argument order does not matter, and trailing slashes and .. are cleaned first. The root holds
  // every path, and a shared prefix without a slash boundary does not nest.
  for (const Case& c : std::initializer_list<Case>{{"/c", "/c/blobs", true},
                                                   {"/c/blobs/", "/c", true},
                                                   {"/c", "/c/", true},
                                                   {"/c/../c/x", "/c", true},
                                                   {"/", "/anything", true},
                                                   {"/c", "/cache", false},
                                                   {"/c-next", "/c", false}}) {
    EXPECT_EQ(PathsNest(c.a, c.b), c.nest) << c.a << " " << c.b;
  }
}

}  // namespace
}  // namespace halvora::base
