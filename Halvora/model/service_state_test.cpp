/*
 * Tests the shared service state and the helpers beside it: the daemon's reason cut from its log,
 * the silence limit read from the heartbeat header, and the log's tail since an offset.
 * SharedServiceState is driven only through its public calls, so each starting phase is reached
 * the way the app reaches it. The last test renders every phase twice, as the setup window's
 * service row and as the head of the tray menu up to its first separator, and checks that the two
 * say the same thing.
 */
#include "Halvora/model/service_state.h"

#include "Halvora/model/setup_steps.h"
#include "Halvora/model/status_menu.h"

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
  // In the third case the blank line is not counted as one of the three: the four written lines
  // give their last three, two to four.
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

TEST(SilenceLimit, IsThreeHeartbeatsOfTheDaemonsPeriodElseOfTheDefault) {
  using std::chrono::milliseconds;
  // The limit is kSilentBeats times the period, so "1000" gives 3000 ms and " 250\r" gives 750,
  // which shows that spaces and a trailing carriage return are tolerated. Empty, zero, negative,
  // non-numeric and out-of-range values all fall back to the 10 s default, giving 30000 ms.
  const std::pair<const char*, milliseconds> cases[] = {
      {"1000", milliseconds(3000)}, {" 250\r", milliseconds(750)}, {"", milliseconds(30000)},
      {"0", milliseconds(30000)},   {"-5", milliseconds(30000)},    {"soon", milliseconds(30000)},
      {"99999999999999999", milliseconds(30000)},
  };
  for (const auto& [header, limit] : cases) EXPECT_EQ(SilenceLimit(header), limit) << header;
}

TEST(LogSince, GivesWhatWasAppendedSinceTheOffset) {
  auto dir = base::MakeTempDir("app-log-since");
  ASSERT_TRUE(dir);
  const std::string path = *dir + "/daemon.err.log";
  // A file that does not exist yet has size 0, and reading it yields no text.
  EXPECT_EQ(LogSize(path), 0);
  EXPECT_EQ(LogSince(path, 0), "");
  { std::ofstream(path) << "an earlier run\n"; }
  // The offset marks the end of the earlier run's text, so only what is appended after it comes
  // back.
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
  // The second, identical Started call must reach no listener because Set drops a state equal to
  // the current one, so each list holds three entries, not four.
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
    // Each case starts fresh and reaches its before-phase through public calls: Started(true) for
    // running, then Heard(false) for unreachable, and Started(false, reason) for failed; starting
    // is the default. The ASSERT checks that this setup landed where the case says before Heard
    // itself is tested.
    if (c.before.phase == Phase::kRunning || c.before.phase == Phase::kUnreachable) s.Started(true, "");
    if (c.before.phase == Phase::kUnreachable) s.Heard(false);
    if (c.before.phase == Phase::kFailed) s.Started(false, c.before.reason);
    ASSERT_EQ(s.Get().phase, c.before.phase) << c.name;
    s.Heard(c.alive);
    EXPECT_EQ(s.Get().phase, c.after) << c.name;
  }
}

// The setup window's service row and the tray menu's head say the same of
// each state: the daemon's reason after a failed start, in both.
TEST(ServiceState, SetupRowAndTrayMenuTellTheSameState) {
  struct Case {
    ServiceState state;
    StepState row;
    std::vector<std::string> menuHead;  // up to the first separator
  };
  // The failed row shows kNotStartedShort, followed by ": " and the reason when there is one.
  const std::string failed = kNotStartedShort;
  // A multi-line reason stays whole in the row text but appears in the menu as one entry per line.
  // Running has an empty head because the head is only collected when ServiceNotice reports
  // something.
  const Case cases[] = {
      {{Phase::kRunning, ""}, StepState::Done(), {}},
      {{Phase::kStarting, ""}, StepState::Working(kStartingStep), {"Starting Halvora\u2026"}},
      {{Phase::kUnreachable, ""},
       StepState::Working(std::string(kUnreachableShort) + " \u2014 retrying\u2026"),
       {kUnreachableShort}},
      {{Phase::kFailed, "port 8787 is in use\nby pid 7"},
       StepState::Failed(failed + ": port 8787 is in use\nby pid 7"),
       {failed, "port 8787 is in use", "by pid 7", "Open Log", "Try Again"}},
      {{Phase::kFailed, ""}, StepState::Failed(failed), {failed, "Open Log", "Try Again"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceStep(c.state), c.row) << c.row.text;
    MenuState ms;
    ms.service = c.state;
    // The menu gets no disk data, and its disk header is built from none, leaving the service
    // state as the only thing that differs between cases.
    const auto menu = BuildMenu(std::nullopt, BuildDiskHeader(std::nullopt, "Disk", false), ms);
    std::vector<std::string> head;
    if (ServiceNotice(c.state)) {
      for (const auto& e : menu) {
        if (e.kind == MenuEntry::Kind::Separator) break;
        head.push_back(e.label);
      }
    }
    EXPECT_EQ(head, c.menuHead) << c.row.text;
    // Open Log and Try Again must be enabled in every state where they appear.
    for (const auto& e : menu) {
      if (e.action == MenuAction::OpenLog || e.action == MenuAction::TryAgain) EXPECT_TRUE(e.enabled) << e.label;
    }
  }
}

}  // namespace
}  // namespace halvora::app
