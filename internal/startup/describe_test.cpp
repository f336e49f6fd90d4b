// The display texts and launchctl's answers, as tables of cases.
#include "startup/describe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/launchctl_text.h"
#include "startup/startup.h"

namespace halvora::startup {
namespace {

using nlohmann::json;

// The rules are tried in a fixed order, and the first that fits gives the text: KeepAlive true or
// an object, a finite positive StartInterval, any StartCalendarInterval, RunAtLoad true, any
// WatchPaths, and otherwise "When needed". A value of the wrong type counts as absent, so the next
// rule is tried.
TEST(StartupWhen, FirstRuleThatAppliesWins) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // Intervals under 120 are shown in seconds, under 7200 in whole minutes, and otherwise in whole
  // hours, each truncated: 7199 / 60 = 119.98 gives 119 min, 90.9 gives 90 s, and 1e300 / 3600 is
  // still past 2^63, so Whole clamps it to INT64_MAX.
  const std::vector<Case> cases = {
      {R"({"KeepAlive":true,"RunAtLoad":true})", "Always running"},
      {R"({"KeepAlive":{"SuccessfulExit":false},"StartInterval":90})", "Kept running"},
      {R"({"KeepAlive":false,"StartInterval":90})", "Every 90 s"},
      {R"({"KeepAlive":"yes","RunAtLoad":true})", "At login"},  // a string is no KeepAlive
      {R"({"StartInterval":600})", "Every 10 min"},
      {R"({"StartInterval":86400})", "Every 24 h"},
      {R"({"StartInterval":119})", "Every 119 s"},
      {R"({"StartInterval":120})", "Every 2 min"},
      {R"({"StartInterval":7199})", "Every 119 min"},
      {R"({"StartInterval":7200})", "Every 2 h"},
      {R"({"StartInterval":90.9})", "Every 90 s"},
      {R"({"StartInterval":1e300})", "Every 9223372036854775807 h"},
      {R"({"StartInterval":0,"RunAtLoad":true})", "At login"},
      {R"({"StartInterval":-5,"WatchPaths":["/x"]})", "When files change"},
      {R"({"StartInterval":"600","StartCalendarInterval":{"Hour":3}})", "On a schedule"},
      {R"({"StartCalendarInterval":[]})", "On a schedule"},
      {R"({"RunAtLoad":1})", "When needed"},
      {R"({})", "When needed"},
  };
  for (const Case& c : cases) EXPECT_EQ(when(json::parse(c.doc)), c.want) << c.doc;

  // Non-finite intervals are not above 0 and reach no integer conversion.
  for (double v : {NAN, INFINITY, -INFINITY}) {
    // A double NaN or infinity is stored as a JSON number, so the is_number check passes and only
    // isfinite keeps it from the integer conversion.
    json doc = {{"StartInterval", v}, {"RunAtLoad", true}};
    EXPECT_EQ(when(doc), "At login");
  }
}

// An app bundle in the program path wins over the label, and the leftmost "/name.app/" is taken,
// so an app nested inside another reports the outer one.
TEST(StartupOwner, AppThenHomebrewThenVendor) {
  struct Case {
    const char* label;
    const char* program;
    const char* doc;
    const char* want;
  };
  // A non-string first element or an empty array falls back to the label. The vendor is the text
  // between the first and second dots, left whole when that text is empty, with only an ASCII a-z
  // first letter upper-cased, so "9lives" and the two-byte "é" stay as they are.
  const std::vector<Case> cases = {
      {"com.vendor.helper", "/Applications/Foo.app/Contents/MacOS/foo", "{}", "Foo"},
      {"x", "/Applications/Outer.app/Contents/Inner.app/Contents/MacOS/i", "{}", "Outer"},
      {"homebrew.mxcl.postgresql", "/opt/homebrew/bin/postgres", "{}", "postgresql (Homebrew)"},
      {"com.vendor.updater", "/usr/local/bin/u", "{}", "Vendor"},
      {"com.vendor.updater", "", R"({"AssociatedBundleIdentifiers":["org.other.app"]})", "Other"},
      {"com.vendor.updater", "", R"({"AssociatedBundleIdentifiers":"net.third.app"})", "Third"},
      {"com.vendor.updater", "", R"({"AssociatedBundleIdentifiers":{"a":"b"}})", "Vendor"},
      {"com.vendor.updater", "", R"({"AssociatedBundleIdentifiers":[7,"org.x.y"]})", "Vendor"},
      {"com.vendor.updater", "", R"({"AssociatedBundleIdentifiers":[]})", "Vendor"},
      {"single", "", "{}", "single"},
      {"com..x", "", "{}", "com..x"},
      {"com.", "", "{}", "com."},
      {"com.9lives", "", "{}", "9lives"},
      {"com.\xc3\xa9lan.x", "", "{}", "\xc3\xa9lan"},
  };
  for (const Case& c : cases) EXPECT_EQ(owner(c.label, c.program, json::parse(c.doc)), c.want) << c.label;
}

TEST(StartupLaunchctlText, ListDisabledAndPid) {
  // A PID of "-" or one too large to fit yields 0, fields may be split by spaces as well as tabs,
  // and a line with more than three fields adds no label.
  auto running = ParseList(
      "PID\tStatus\tLabel\n"
      "123\t0\tcom.a.running\n"
      "-\t0\tcom.a.stopped\n"
      "99999999999999999999\t0\tcom.a.huge\n"
      "12 0 com.a.spaces\n"
      "7\t0\ttoo many fields\n");
  EXPECT_EQ(running["com.a.running"], 123);
  EXPECT_EQ(running["com.a.stopped"], 0);
  EXPECT_EQ(running["com.a.huge"], 0);
  EXPECT_EQ(running["com.a.spaces"], 12);
  EXPECT_EQ(running.count("too"), 0u);
  EXPECT_EQ(running.count("fields"), 0u);

  // Both the word forms and the older boolean forms are read; any other value leaves the label out
  // of the map.
  auto disabled = ParseDisabled(
      "disabled services = {\n"
      "\t\"com.a.off\" => disabled\n"
      "\t\"com.a.on\" => enabled\n"
      "\t\"com.a.old-off\" => true\n"
      "\t\"com.a.old-on\" => false\n"
      "\t\"com.a.bad\" => maybe\n"
      "}\n");
  EXPECT_EQ(disabled, (std::map<std::string, bool>{
                          {"com.a.off", true}, {"com.a.on", false}, {"com.a.old-off", true}, {"com.a.old-on", false}}));

  EXPECT_EQ(ParsePid("system/x = {\n\tactive count = 1\n\tpid = 4242\n\tstate = running\n}\n"), 4242);
  // Only a line whose text begins with "pid =" counts, so "parent pid" is not taken, and no match
  // gives 0.
  EXPECT_EQ(ParsePid("x = {\n\tparent pid = 1\n}\n"), 0);  // not at the start of a line
  EXPECT_EQ(ParsePid("x = {\n\tstate = not running\n}\n"), 0);
  EXPECT_EQ(ParsePid(""), 0);

  for (const char* ok : {"com.vendor.x", "a_b@c-d.1"}) EXPECT_TRUE(SafeLabel(ok)) << ok;
  // These labels are spliced into an administrator shell script, so spaces, quotes, semicolons,
  // slashes, newlines and the empty label are all refused.
  for (const char* bad : {"a b", "", "a;rm", "a'b", "a/b", "x\ny"}) EXPECT_FALSE(SafeLabel(bad)) << bad;
}

// pid is left out while it is 0, and locked while it is empty; the other keys keep the struct's
// order.
TEST(StartupItemJson, KeysInOrderWithPidAndLockedLeftOutWhenEmpty) {
  Item it{.label = "l",
          .plist = "/p",
          .program = "/b",
          .name = "N",
          .scope = "user",
          .when = "At login",
          .running = false,
          .pid = 0,
          .enabled = true,
          .missing = false,
          .locked = "",
          .admin = false,
          .modified = 5};
  EXPECT_EQ(nlohmann::ordered_json(it).dump(),
            R"({"label":"l","plist":"/p","program":"/b","name":"N","scope":"user","when":"At login",)"
            R"("running":false,"enabled":true,"missing":false,"admin":false,"modified":5})");
  it.pid = 12;
  it.running = true;
  it.locked = "why";
  EXPECT_EQ(nlohmann::ordered_json(it).dump(),
            R"({"label":"l","plist":"/p","program":"/b","name":"N","scope":"user","when":"At login",)"
            R"("running":true,"pid":12,"enabled":true,"missing":false,"locked":"why","admin":false,"modified":5})");
}

}  // namespace
}  // namespace halvora::startup
