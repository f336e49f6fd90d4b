// The insights, the recommendations and the autopilot through the real
// daemon on a scratch home: each answers, the day's disk snapshot is
// recorded, and a run of the autopilot with every rule off is still a run.
#include <gtest/gtest.h>

#include <string>

#include "running_daemon.h"

namespace halvora::testing {
namespace {

TEST(DaemonInsights, FourRoutesAnswerAndTheDayIsRecorded) {
  RunningDaemon d("hv-daemon-insights-");
  ASSERT_TRUE(d.Start({}, false));

  auto r = d.Call("GET", "/api/insights");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(r.json["snapshots"].size(), 1u) << r.body;
  EXPECT_GT(r.json["snapshots"][0]["total_bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(r.json["freed_by_day"].is_array());
  EXPECT_EQ(r.json["forecast"]["status"], "learning");

  r = d.Call("GET", "/api/recommendations");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* k : {"free_bytes", "total_bytes", "cloud_total_bytes", "cloud_free_bytes", "freed_total",
                        "scanning", "items", "forecast"})
    EXPECT_TRUE(r.json.contains(k)) << k;
  EXPECT_TRUE(r.json["items"].is_array());
  EXPECT_GT(r.json["total_bytes"].get<uint64_t>(), 0u);
  // The sandbox on this disk adds no room and is named as itself.
  EXPECT_EQ(r.json["cloud_total_bytes"], 0);
  EXPECT_EQ(r.json["cloud_name"], "Simulated cloud on this computer");

  r = d.Call("GET", "/api/autopilot");
  ASSERT_EQ(r.status, 200) << r.body;
  for (const char* k : {"screenshots", "downloads", "installers", "low_space"})
    EXPECT_EQ(r.json["settings"][k]["enabled"], false) << k;
  EXPECT_EQ(r.json["next_run"], 86400);

  r = d.Call("POST", "/api/autopilot/run");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_GT(r.json["last_run"].get<int64_t>(), 0);
  EXPECT_EQ(d.Call("GET", "/api/autopilot").json["next_run"], r.json["last_run"].get<int64_t>() + 86400);
}

}  // namespace
}  // namespace halvora::testing
