#include "Halvora/model/notify_rules.h"

#include <gtest/gtest.h>

#include "base/files.h"

namespace halvora::app {
namespace {

using nlohmann::json;

constexpr int64_t kGiB = 1073741824;
constexpr double kHour = 3600, kDay = 86400;
constexpr double kT0 = 1700000000;

RecSnapshot Roomy() {
  RecSnapshot s;
  s.total_bytes = 1000 * kGiB;
  s.free_bytes = 500 * kGiB;
  return s;
}

RecSnapshot Low() {
  auto s = Roomy();
  s.free_bytes = 50 * kGiB;  // 5 %
  return s;
}

RecSnapshot Filling() {
  auto s = Roomy();
  s.forecast = Forecast{"filling", 3 * kGiB, 9.6};
  return s;
}

Recommendation Rec(std::string id, int64_t bytes, std::string tab = "dev/caches") {
  return {std::move(id), "Clear developer caches", "They come back when needed.", bytes, std::move(tab)};
}

// Applies a decision's saves the way the defaults file would.
void Apply(json& saved, const NotifyDecision& d) {
  for (const auto& [k, v] : d.save) saved[k] = v;
}

TEST(NotifyRules, LowSpaceTextsWithAndWithoutItems) {
  auto s = Low();
  auto d = NotifyIfUseful(s, json::object(), kT0, "Data");
  ASSERT_TRUE(d.post);
  EXPECT_EQ(d.post->title, "Data is running low on space");
  EXPECT_EQ(d.post->body, "50.0 GB left.");
  EXPECT_FALSE(d.post->tab);  // nothing to clean: a click just opens the dashboard
  json saved = json::object();
  Apply(saved, d);
  EXPECT_EQ(saved, json({{"lastLowDisk", kT0}, {"lastNotification", kT0}}));

  s.items = {Rec("dev-caches", 1536 * 1024 * 1024LL), Rec("docker", 5 * kGiB, "dev/docker")};
  d = NotifyIfUseful(s, json::object(), kT0, "This computer");
  ASSERT_TRUE(d.post);
  EXPECT_EQ(d.post->title, "This computer is running low on space");
  EXPECT_EQ(d.post->body, "50.0 GB left. Clear developer caches to get back 1.5 GB.");
  EXPECT_EQ(d.post->tab, "dev/caches");
}

TEST(NotifyRules, FillingUpText) {
  auto d = NotifyIfUseful(Filling(), json::object(), kT0, "Data");
  ASSERT_TRUE(d.post);
  EXPECT_EQ(d.post->title, "Data is filling up");
  EXPECT_EQ(d.post->body,
            "At this rate, full in about 10 days, losing about 3.0 GB a day. See what\u2019s using the space.");
  EXPECT_EQ(d.post->tab, "space");
  json saved = json::object();
  Apply(saved, d);
  EXPECT_EQ(saved, json({{"lastForecast", kT0}, {"lastNotification", kT0}}));
}

TEST(NotifyRules, LargeRecommendationThreshold) {
  auto s = Roomy();
  s.items = {Rec("small", kGiB - 1), Rec("docker", kGiB, "dev/docker")};
  auto d = NotifyIfUseful(s, json::object(), kT0, "Data");
  ASSERT_TRUE(d.post);
  EXPECT_EQ(d.post->title, "You can free 1.0 GB");
  EXPECT_EQ(d.post->body, "Clear developer caches: They come back when needed.");
  EXPECT_EQ(d.post->tab, "dev/docker");
  json saved = json::object();
  Apply(saved, d);
  EXPECT_EQ(saved["notifiedRecs"], json({{"docker", {kT0, static_cast<double>(kGiB)}}}));

  s.items = {Rec("small", kGiB - 1)};
  d = NotifyIfUseful(s, json::object(), kT0, "Data");
  EXPECT_FALSE(d.post);
  EXPECT_TRUE(d.save.empty());  // a snapshot that posts nothing changes nothing
}

// One app's life as a script of snapshots at times; each step says what, if
// anything, is posted, and the saved state carries over as it would in the
// defaults file.
TEST(NotifyRules, ScriptOfSnapshotsOverTime) {
  struct Step {
    const char* what;
    double at;
    RecSnapshot snapshot;
    const char* title;  // nullptr: nothing posted
  };
  auto low_filling = Low();
  low_filling.forecast = Forecast{"filling", kGiB, 5};
  auto big = [](double size) {
    auto s = Roomy();
    s.items = {Rec("dev-caches", static_cast<int64_t>(size))};
    return s;
  };
  const std::vector<Step> steps = {
      {"low space is posted", kT0, Low(), "Data is running low on space"},
      {"within 6 h nothing at all", kT0 + 6 * kHour, low_filling, nullptr},
      {"low held back by its day, filling goes instead", kT0 + 6 * kHour + 1, low_filling, "Data is filling up"},
      {"low not again at exactly a day", kT0 + kDay, Low(), nullptr},
      {"low after its day and 6 h", kT0 + kDay + 7 * kHour, Low(), "Data is running low on space"},
      {"filling within 3 days is held back", kT0 + 2 * kDay, Filling(), nullptr},
      {"a big item is announced", kT0 + 2 * kDay + 1, big(4.0 * kGiB), "You can free 4.0 GB"},
      {"2 days later at 1.4x: not again", kT0 + 4 * kDay + 1, big(5.6 * kGiB), nullptr},
      {"2 days later at 1.6x: again", kT0 + 4 * kDay + 2, big(6.4 * kGiB), "You can free 6.4 GB"},
      {"3 days after that at the same size: again", kT0 + 7 * kDay + 2, big(6.4 * kGiB), "You can free 6.4 GB"},
      {"filling once its 3 days passed", kT0 + 8 * kDay, Filling(), "Data is filling up"},
  };
  json saved = json::object();
  for (const auto& step : steps) {
    auto d = NotifyIfUseful(step.snapshot, saved, step.at, "Data");
    if (step.title) {
      ASSERT_TRUE(d.post) << step.what;
      EXPECT_EQ(d.post->title, step.title) << step.what;
      EXPECT_EQ(d.save.back(), (std::pair<std::string, json>("lastNotification", step.at))) << step.what;
    } else {
      EXPECT_FALSE(d.post) << step.what << ": " << d.post->title;
      EXPECT_TRUE(d.save.empty()) << step.what;
    }
    Apply(saved, d);
  }
}

TEST(NotifyRules, SwitchOffAndMalformedSavedValues) {
  auto s = Roomy();
  s.items = {Rec("dev-caches", 2 * kGiB)};

  EXPECT_FALSE(NotifyIfUseful(s, json({{"notifyRecommendations", false}}), kT0, "Data").post);
  // Anything but a Boolean false leaves the switch on.
  for (const json& on : {json(true), json("no"), json(0), json(nullptr)}) {
    EXPECT_TRUE(NotifyIfUseful(s, json({{"notifyRecommendations", on}}), kT0, "Data").post) << on;
  }

  // Saved values of another shape read as absent and get overwritten.
  const json recent = {kT0 - kHour, static_cast<double>(2 * kGiB)};
  for (const json& bad : {json("x"), json(3), json({{"dev-caches", "yesterday"}}), json({{"dev-caches", {kT0}}}),
                          json({{"dev-caches", {kT0, "big"}}}), json({{"dev-caches", {kT0, 1.0, 2.0}}})}) {
    json saved = {{"lastNotification", "today"}, {"notifiedRecs", bad}};
    auto d = NotifyIfUseful(s, saved, kT0, "Data");
    ASSERT_TRUE(d.post) << bad;
    Apply(saved, d);
    EXPECT_EQ(saved["notifiedRecs"]["dev-caches"], json({kT0, static_cast<double>(2 * kGiB)})) << bad;
  }
  // A well-formed recent entry holds the same item back, and other entries
  // are kept when a new one is added.
  s.items.push_back(Rec("docker", 3 * kGiB, "dev/docker"));
  json saved = {{"notifiedRecs", {{"dev-caches", recent}, {"old", {1.0, 2.0}}}}};
  auto d = NotifyIfUseful(s, saved, kT0, "Data");
  ASSERT_TRUE(d.post);
  EXPECT_EQ(d.post->tab, "dev/docker");
  Apply(saved, d);
  EXPECT_EQ(saved["notifiedRecs"].size(), 3u);
  EXPECT_EQ(saved["notifiedRecs"]["dev-caches"], recent);
}

TEST(NotifyRules, ThroughTheDefaultsFile) {
  auto dir = base::MakeTempDir("app-notify");
  ASSERT_TRUE(dir);
  UserDefaults defaults(*dir + "/defaults.json");
  ASSERT_TRUE(defaults.Set("theme", "dark"));
  EXPECT_TRUE(NotifyEnabled(defaults));
  auto n = NotifyIfUseful(Low(), defaults, kT0, "Data");
  ASSERT_TRUE(n);
  EXPECT_EQ(defaults.Double("lastLowDisk"), kT0);
  EXPECT_EQ(defaults.Double("lastNotification"), kT0);
  EXPECT_EQ(defaults.String("theme"), "dark");
  EXPECT_FALSE(NotifyIfUseful(Low(), defaults, kT0 + kHour, "Data"));  // the 6 h gap holds across reads
  ASSERT_TRUE(defaults.Set(kNotifyKey, false));
  EXPECT_FALSE(NotifyEnabled(defaults));
  EXPECT_FALSE(NotifyIfUseful(Low(), defaults, kT0 + 10 * kDay, "Data"));
  EXPECT_EQ(defaults.Double("lastNotification"), kT0);  // turning it off clears nothing
  (void)base::RemoveAll(*dir);
}

}  // namespace
}  // namespace halvora::app
