// The forecast on a fixed time zone with daylight saving (US Eastern, as a
// POSIX rule so no zone database is needed) and a fixed "now".
#include "server/forecast.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace halvora::server {
namespace {

constexpr int64_t kMiB = 1 << 20;

class ForecastTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    tzset();
  }
  void TearDown() override {
    if (oldTZ_) {
      setenv("TZ", oldTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  // Local noon of y-m-d.
  static int64_t LocalNoon(int y, int m, int d) {
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
  }
  static std::string Day(int64_t t) {
    time_t tt = static_cast<time_t>(t);
    struct tm tm {};
    localtime_r(&tt, &tm);
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return buf;
  }
  // One reading a day ending on the day before `last`, free bytes as given.
  static std::vector<db::DiskSnapshot> Days(int64_t lastNoon, const std::vector<int64_t>& free) {
    std::vector<db::DiskSnapshot> out;
    for (size_t i = 0; i < free.size(); ++i) {
      int64_t t = lastNoon - static_cast<int64_t>(free.size() - 1 - i) * 86400;
      out.push_back({Day(t), free[i], 500LL << 30, 0});
    }
    return out;
  }

  std::optional<std::string> oldTZ_;
};

TEST_F(ForecastTest, Cases) {
  const int64_t now = LocalNoon(2026, 6, 15);
  std::vector<int64_t> falling100, falling40, growing, slopes, twentyFive;
  for (int i = 0; i < 3; ++i) falling100.push_back((50LL << 30) - i * 100 * kMiB);
  for (int i = 0; i < 3; ++i) falling40.push_back((50LL << 30) - i * 40 * kMiB);
  for (int i = 0; i < 4; ++i) growing.push_back((50LL << 30) + i * 10 * kMiB);
  // Losses of 1, 2, 100 and 200 MiB on four successive days.
  slopes = {50LL << 30};
  for (int64_t loss : {1, 2, 100, 200}) slopes.push_back(slopes.back() - loss * kMiB);
  // Four early days losing 1 GiB each, then ten losing 60 MiB and ten
  // losing nothing: counted whole the median is 60 MiB (filling), the last
  // 21 readings alone give 30 MiB (stable).
  for (int i = 0; i < 5; ++i) twentyFive.push_back((60LL << 30) - i * (1LL << 30));
  for (int i = 0; i < 10; ++i) twentyFive.push_back(twentyFive.back() - 60 * kMiB);
  for (int i = 0; i < 10; ++i) twentyFive.push_back(twentyFive.back());

  struct Case {
    const char* name;
    std::vector<db::DiskSnapshot> snaps;
    int64_t free;
    const char* status;
    int days;
    int64_t perDay;
    double daysLeft;
  };
  const Case cases[] = {
      {"two points", Days(now, {100, 50}), 1LL << 30, "learning", 2, 0, 0},
      {"losing 100 MiB a day", Days(now, falling100), 1LL << 30, "filling", 3, 100 * kMiB, 10.2},
      {"losing 40 MiB a day", Days(now, falling40), 1LL << 30, "stable", 3, 40 * kMiB, 0},
      {"growing", Days(now, growing), 1LL << 30, "stable", 4, -10 * kMiB, 0},
      {"even count takes the mean of the middle two", Days(now, slopes), 102LL * kMiB, "filling", 5, 51 * kMiB, 2.0},
      {"25 days keep the last 21", Days(now, twentyFive), 600LL * kMiB, "stable", 21, 30 * kMiB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Forecast f = forecast(c.snaps, c.free, now);
    nlohmann::ordered_json j = ToJSON(f);
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["days_of_data"].get<int>(), c.days);
    EXPECT_EQ(j["per_day"].get<int64_t>(), c.perDay);
    EXPECT_DOUBLE_EQ(j["days_left"].get<double>(), c.daysLeft);
    EXPECT_EQ(j["free_bytes"].get<int64_t>(), c.free);
    if (std::string(c.status) == "filling") {
      // A local date, days_left × 24 h from now.
      EXPECT_EQ(j["full_on"], Day(now + static_cast<int64_t>(c.daysLeft * 86400)));
    } else {
      EXPECT_FALSE(j.contains("full_on"));
    }
  }
}

TEST_F(ForecastTest, FullOnIsTheLocalDateAndUnreadableDaysAreSkipped) {
  // 10.2 days after noon on 15 June is the evening of the 25th.
  const int64_t now = LocalNoon(2026, 6, 15);
  auto snaps = Days(now, {(50LL << 30), (50LL << 30) - 100 * kMiB, (50LL << 30) - 200 * kMiB});
  snaps.insert(snaps.begin() + 1, db::DiskSnapshot{"2026-06-13x", 1, 500LL << 30, 0});
  snaps.insert(snaps.begin() + 2, db::DiskSnapshot{"2026-02-31", 1, 500LL << 30, 0});
  snaps.push_back({Day(now + 86400), 1, 0, 0});  // total 0: the reading failed
  Forecast f = forecast(snaps, 1LL << 30, now);
  EXPECT_EQ(f.Status, "filling");
  EXPECT_EQ(f.DaysOfData, 3);
  EXPECT_EQ(f.FullOn, "2026-06-25");
}

TEST_F(ForecastTest, ThreeDaysAcrossSpringForwardAreStillLearning) {
  // Clocks go forward on 8 March 2026: midnight of the 8th to midnight of
  // the 10th is 47 hours.
  std::vector<db::DiskSnapshot> snaps{
      {"2026-03-08", 50LL << 30, 500LL << 30, 0},
      {"2026-03-09", (50LL << 30) - 500 * kMiB, 500LL << 30, 0},
      {"2026-03-10", (50LL << 30) - 1000 * kMiB, 500LL << 30, 0},
  };
  Forecast f = forecast(snaps, 1LL << 30, LocalNoon(2026, 3, 10));
  EXPECT_EQ(f.Status, "learning");
  EXPECT_EQ(f.DaysOfData, 3);
  EXPECT_EQ(f.PerDay, 0);

  // The same three days in autumn (25-hour day) span more than two days.
  snaps[0].Day = "2026-11-01";
  snaps[1].Day = "2026-11-02";
  snaps[2].Day = "2026-11-03";
  EXPECT_EQ(forecast(snaps, 1LL << 30, LocalNoon(2026, 11, 3)).Status, "filling");
}

}  // namespace
}  // namespace halvora::server
