/*
 * Tests the setup window's state rules one transition at a time: the probe against the service
 * row, the status read against the driver row and flags, the app's own mount request, and the
 * buttons and footer each state yields. Status bodies go through StatusObject, so unreadable
 * bodies reach ApplyStatus as nullopt. A longer sequence replays a failed mount and the refreshes
 * after it to show which reads clear a failure.
 */
#include "Halvora/model/setup_steps.h"

#include <gtest/gtest.h>

namespace halvora::app {
namespace {

using nlohmann::json;
using K = StepState::Kind;

std::optional<json> Status(const char* text) { return StatusObject(text); }

TEST(SetupSteps, ProbeMovesOnlyTheServiceRow) {
  SetupState s;
  // The driver failure is set to prove that a probe never touches the driver row.
  s.driver = StepState::Failed("x");
  ApplyProbe(s, false);
  EXPECT_EQ(s.service, StepState::Working(kStartingStep));
  EXPECT_EQ(s.driver, StepState::Failed("x"));
  s.service = StepState::Working("something else");
  ApplyProbe(s, false);  // a working text already shown stays
  EXPECT_EQ(s.service, StepState::Working("something else"));
  ApplyProbe(s, true);
  EXPECT_EQ(s.service, StepState::Done());
  // After Done, a down probe shows Starting again rather than keeping Done.
  ApplyProbe(s, false);  // down again
  EXPECT_EQ(s.service, StepState::Working(kStartingStep));
}

TEST(SetupSteps, StatusDecidesTheDriverRow) {
  struct Case {
    const char* name;
    StepState before;
    const char* status;
    StepState after;
    bool mounted, connected;
  };
  const StepState mounting = StepState::Working(kMountingStep);
  const StepState ownRequest = StepState::Working("own request");
  // In the own-request case the working text survives even though last_error is set. In the last
  // case, gdrive_connected is still read from the top level when mount is not an object.
  const Case cases[] = {
      {"mounted wins over all", ownRequest, R"({"mount":{"mounted":true,"mounting":true,"last_error":"e"},"gdrive_connected":true})",
       StepState::Done(), true, true},
      {"mounting", StepState::Waiting(), R"({"mount":{"mounting":true}})", mounting, false, false},
      {"mounting replaces a failure", StepState::Failed("old"), R"({"mount":{"mounting":true}})", mounting, false, false},
      {"own request survives", ownRequest, R"({"mount":{"last_error":"busy"}})", ownRequest, false, false},
      {"daemon's error", StepState::Waiting(), R"({"mount":{"last_error":"port taken"}})", StepState::Failed("port taken"), false, false},
      {"newer error replaces", StepState::Failed("old"), R"({"mount":{"last_error":"new"}})", StepState::Failed("new"), false, false},
      {"nothing: waiting", StepState::Waiting(), R"({"mount":{"mounted":false}})", StepState::Waiting(), false, false},
      {"nothing: done falls back", StepState::Done(), R"({"mount":{}})", StepState::Waiting(), false, false},
      // A failure the app's own request showed is not wiped by a status
      // that simply has no error: only mounted or mounting clears it.
      {"shown failure stays", StepState::Failed(kMountFailed), R"({"mount":{"mounted":false,"last_error":""}})",
       StepState::Failed(kMountFailed), false, false},
      {"wrong types read as false", StepState::Waiting(), R"({"mount":{"mounted":"yes","mounting":1,"last_error":5},"gdrive_connected":"true"})",
       StepState::Waiting(), false, false},
      {"mount not an object", StepState::Waiting(), R"({"mount":true,"gdrive_connected":true})", StepState::Waiting(), false, true},
  };
  for (const auto& c : cases) {
    // Every case starts with the service row done and mounted true, so the checks show that the
    // read replaces the flags and leaves the service row alone.
    SetupState s;
    s.service = StepState::Done();
    s.driver = c.before;
    s.mounted = true;  // a previous read said mounted; the new one decides
    ApplyStatus(s, Status(c.status));
    EXPECT_EQ(s.driver, c.after) << c.name;
    EXPECT_EQ(s.mounted, c.mounted) << c.name;
    EXPECT_EQ(s.cloudConnected, c.connected) << c.name;
    EXPECT_EQ(s.service, StepState::Done()) << c.name;
  }
}

TEST(SetupSteps, UnreadableStatusChangesNothing) {
  // An empty body, plain text, an array, a string and null all fail StatusObject, and the nullopt
  // they give leaves the driver row, mounted and cloudConnected as they were.
  for (const char* body : {"", "not json", "[1,2]", "\"text\"", "null"}) {
    EXPECT_FALSE(StatusObject(body).has_value()) << body;
    SetupState s;
    s.driver = StepState::Failed("kept");
    s.mounted = true;
    s.cloudConnected = true;
    ApplyStatus(s, StatusObject(body));
    EXPECT_EQ(s.driver, StepState::Failed("kept")) << body;
    EXPECT_TRUE(s.mounted && s.cloudConnected) << body;
  }
}

TEST(SetupSteps, MountRequestOutcome) {
  struct Case {
    const char* name;
    const char* reply;
    const char* status;
    StepState after;
  };
  // A mounted status gives Done whatever the reply says. Otherwise the reply's error is shown when
  // it is a string, and any other reply, including an empty body, gives kMountFailed.
  const Case cases[] = {
      {"mounted after all, whatever the reply", R"({"error":"timed out"})", R"({"mount":{"mounted":true}})", StepState::Done()},
      {"daemon's own message", R"({"error":"mount folder is not empty"})", R"({"mount":{}})",
       StepState::Failed("mount folder is not empty")},
      {"time-out: no body", "", R"({"mount":{}})", StepState::Failed(kMountFailed)},
      {"error not a text", R"({"error":{"code":1}})", R"({"mount":{}})", StepState::Failed(kMountFailed)},
      {"reply not an object", R"(["error"])", R"({"mount":{}})", StepState::Failed(kMountFailed)},
      {"ok reply but status unreadable", R"({"ok":true})", "garbage", StepState::Failed(kMountFailed)},
  };
  for (const auto& c : cases) {
    SetupState s;
    s.service = StepState::Done();
    BeginMount(s);
    EXPECT_EQ(s.driver, StepState::Working(kMountingStep));
    FinishMount(s, c.reply, StatusObject(c.status));
    EXPECT_EQ(s.driver, c.after) << c.name;
    // mounted follows the outcome: it is true only when the status said mounted.
    EXPECT_EQ(s.mounted, c.after.kind == K::kDone) << c.name;
  }
}

// A failed mount and the 2 s refresh after it: the failure stays on screen
// until the daemon reports progress, and a later mount clears it.
TEST(SetupSteps, FailureSurvivesRefreshesUntilTheDriveMoves) {
  SetupState s;
  ApplyProbe(s, true);
  BeginMount(s);
  // A refresh with an empty mount object while the request is out must not replace the working
  // row.
  ApplyStatus(s, Status(R"({"mount":{}})"));  // refresh while the request is out
  EXPECT_EQ(s.driver.kind, K::kWorking);
  FinishMount(s, "", Status(R"({"mount":{}})"));
  EXPECT_EQ(s.driver, StepState::Failed(kMountFailed));
  EXPECT_EQ(DriverButtonFor(s), DriverButton::kTryAgain);
  // A later status with no error keeps the failure; only mounting or mounted moves it.
  ApplyStatus(s, Status(R"({"mount":{}})"));
  EXPECT_EQ(s.driver, StepState::Failed(kMountFailed));
  ApplyStatus(s, Status(R"({"mount":{"mounting":true}})"));
  EXPECT_EQ(s.driver.kind, K::kWorking);
  ApplyStatus(s, Status(R"({"mount":{"mounted":true}})"));
  EXPECT_EQ(s.driver, StepState::Done());
  EXPECT_EQ(DriverDetail(s.mounted), "Mounted at ~/Halvora.");
}

TEST(SetupSteps, ButtonsFollowTheState) {
  struct Case {
    StepState service, driver;
    bool connected;
    DriverButton button;
    bool enabled;
    const char* footer;
    bool connectNow, isDefault;
  };
  const StepState up = StepState::Done(), down = StepState::Working(kStartingStep);
  // The first two cases differ only in the service row: Mount shows in both but is enabled only
  // once the service is done. The last two differ only in cloudConnected, which picks between
  // Connect and Done.
  const Case cases[] = {
      {down, StepState::Waiting(), false, DriverButton::kMount, false, "Skip for Now", false, false},
      {up, StepState::Waiting(), false, DriverButton::kMount, true, "Skip for Now", false, false},
      {up, StepState::Working(kMountingStep), false, DriverButton::kNone, false, "Skip for Now", false, false},
      {up, StepState::Failed("x"), true, DriverButton::kTryAgain, true, "Skip for Now", false, false},
      {up, StepState::Done(), false, DriverButton::kNone, false, "Connect Google Drive", true, true},
      {up, StepState::Done(), true, DriverButton::kNone, false, "Done", false, true},
  };
  for (const auto& c : cases) {
    // mounted is set from the driver row being done, so the flag agrees with the row.
    SetupState s{c.service, c.driver, c.driver.kind == K::kDone, c.connected};
    EXPECT_EQ(DriverButtonFor(s), c.button) << c.footer;
    EXPECT_EQ(DriverButtonEnabled(s), c.enabled) << c.footer;
    const FooterButton f = FooterFor(s);
    EXPECT_EQ(f.title, c.footer);
    EXPECT_EQ(f.connectNow, c.connectNow) << c.footer;
    EXPECT_EQ(f.isDefault, c.isDefault) << c.footer;
  }
}

}  // namespace
}  // namespace halvora::app
