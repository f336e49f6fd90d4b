#include "Halvora/model/service_state.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/files.h"

namespace halvora::app {
namespace {

using Phase = ServiceState::Phase;

TEST(DaemonReason, IsTheDaemonsLastLinesWithoutTimesNorTheServiceManagersOwn) {
  struct Case {
    const char* name;
    std::string log;
    std::string reason;
  };
  const Case cases[] = {
      {"nothing written", "", ""},
      {"one line",
       "2026/12/16 01:00:00 cache folder /h/.halvora is writable by others; run chmod go-w /h/.halvora\n",
       "cache folder /h/.halvora is writable by others; run chmod go-w /h/.halvora"},
      {"the last three of more",
       "2026/12/16 01:00:00 one\n2026/12/16 01:00:00 two\n\n2026/12/16 01:00:01 three\n2026/12/16 01:00:01 four\n",
       "two\nthree\nfour"},
      {"a restart line of the service manager",
       "2026/12/16 01:00:00 HTTP server error: port 8787 is in use\n"
       "2026/12/16 01:00:10 halvora-launchctl: com.halvora.daemon ended (exit status 1); starting it again\n",
       "HTTP server error: port 8787 is in use"},
      {"a line without the logger's prefix stays whole", "usage: halvora [flags]\n", "usage: halvora [flags]"},
      {"no final line break", "2026/12/16 01:00:00 cut short", "cut short"},
  };
  for (const Case& c : cases) EXPECT_EQ(DaemonReason(c.log), c.reason) << c.name;
}

TEST(LogSince, GivesWhatWasAppendedSinceTheOffset) {
  auto dir = base::MakeTempDir("app-log-since");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/daemon.err.log";
  EXPECT_EQ(LogSize(path), 0);
  EXPECT_EQ(LogSince(path, 0), "");
  { std::ofstream(path) << "an earlier run\n"; }
  const long long before = LogSize(path);
  { std::ofstream(path, std::ios::app) << "this start\n"; }
  EXPECT_EQ(LogSince(path, before), "this start\n");
  // Cut shorter since the offset was taken (rotated, emptied): all of it is new.
  { std::ofstream(path) << "new\n"; }
  EXPECT_EQ(LogSince(path, before), "new\n");
  (void)base::RemoveAll(*dir);
}

TEST(SharedServiceState, EveryListenerHearsEachChangeOnceInOrder) {
  SharedServiceState s;
  std::vector<ServiceState> a, b;
  s.Listen([&](const ServiceState& st) { a.push_back(st); });
  s.Listen([&](const ServiceState& st) { b.push_back(st); });
  s.Started(false, "port taken");
  s.Started(false, "port taken");  // the same: no news
  s.Starting();
  s.Started(true, "");
  const std::vector<ServiceState> want = {
      {Phase::kFailed, "port taken"}, {Phase::kStarting, ""}, {Phase::kRunning, ""}};
  EXPECT_EQ(a, want);
  EXPECT_EQ(b, want);
}

TEST(SharedServiceState, TheLivenessWatchMovesOnlyAServiceThatRan) {
  struct Case {
    const char* name;
    ServiceState before;
    bool alive;
    Phase after;
  };
  const Case cases[] = {
      {"running, lost", {Phase::kRunning, ""}, false, Phase::kUnreachable},
      {"unreachable, heard again", {Phase::kUnreachable, ""}, true, Phase::kRunning},
      {"unreachable, still lost", {Phase::kUnreachable, ""}, false, Phase::kUnreachable},
      {"starting, nothing yet", {Phase::kStarting, ""}, false, Phase::kStarting},
      {"starting, heard", {Phase::kStarting, ""}, true, Phase::kRunning},
      {"failed, nothing", {Phase::kFailed, "why"}, false, Phase::kFailed},
      {"failed, then started by hand", {Phase::kFailed, "why"}, true, Phase::kRunning},
  };
  for (const Case& c : cases) {
    SharedServiceState s;
    if (c.before.phase == Phase::kRunning || c.before.phase == Phase::kUnreachable) s.Started(true, "");
    if (c.before.phase == Phase::kUnreachable) s.Heard(false);
    if (c.before.phase == Phase::kFailed) s.Started(false, c.before.reason);
    ASSERT_EQ(s.Get().phase, c.before.phase) << c.name;
    s.Heard(c.alive);
    EXPECT_EQ(s.Get().phase, c.after) << c.name;
  }
}

}  // namespace
}  // namespace halvora::app
