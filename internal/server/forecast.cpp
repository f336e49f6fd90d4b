// Points are placed at each day's local midnight rather than at the
// reading's hour, so a day with a reading late in the evening does not look
// longer than one read in the morning. A day across a daylight-saving change
// is 23 or 25 hours, which is why three readings across a spring-forward
// still span less than two days and keep the forecast learning.
//
// The median of the day-to-day slopes, not a fitted line, decides: one day
// with a large download or a big cleanup should not swing the prediction.
#include "server/forecast.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace halvora::server {
namespace {

constexpr size_t kMaxPoints = 21;
constexpr double kMinSpanDays = 2.0;
constexpr int64_t kStableBelow = 50LL << 20;  // bytes lost a day

struct Point {
  double x;  // local midnight of the day, in days since the epoch
  double y;  // free bytes
};

// Local midnight of "YYYY-MM-DD" in Unix seconds; false when the text is
// not such a date.
bool LocalMidnight(const std::string& day, int64_t* out) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (day.size() != 10 || std::sscanf(day.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  if (m < 1 || m > 12 || d < 1 || d > 31) return false;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  if (t == static_cast<time_t>(-1)) return false;
  // mktime normalises 2026-02-31 into March; such a text is not a date.
  if (tm.tm_mday != d || tm.tm_mon != m - 1) return false;
  *out = static_cast<int64_t>(t);
  return true;
}

std::string LocalDate(int64_t unix) {
  time_t t = static_cast<time_t>(unix);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Forecast& f) {
  nlohmann::ordered_json j;
  j["status"] = f.Status;
  j["days_of_data"] = f.DaysOfData;
  j["per_day"] = f.PerDay;
  j["days_left"] = f.DaysLeft;
  if (!f.FullOn.empty()) j["full_on"] = f.FullOn;
  j["free_bytes"] = f.FreeBytes;
  return j;
}

Forecast forecast(const std::vector<db::DiskSnapshot>& snapshots, int64_t freeBytes, int64_t now) {
  Forecast f;
  f.FreeBytes = freeBytes;

  std::vector<Point> pts;
  for (const db::DiskSnapshot& s : snapshots) {
    int64_t midnight = 0;
    if (s.TotalBytes == 0 || !LocalMidnight(s.Day, &midnight)) continue;
    pts.push_back({static_cast<double>(midnight) / 86400.0, static_cast<double>(s.FreeBytes)});
  }
  if (pts.size() > kMaxPoints) pts.erase(pts.begin(), pts.end() - kMaxPoints);
  f.DaysOfData = static_cast<int>(pts.size());
  if (pts.size() < 3 || pts.back().x - pts.front().x < kMinSpanDays) return f;

  std::vector<double> slopes;
  for (size_t i = 1; i < pts.size(); ++i) {
    double dx = pts[i].x - pts[i - 1].x;
    if (dx > 0) slopes.push_back((pts[i].y - pts[i - 1].y) / dx);
  }
  if (slopes.empty()) return f;
  std::sort(slopes.begin(), slopes.end());
  size_t n = slopes.size();
  double median = n % 2 == 1 ? slopes[n / 2] : (slopes[n / 2 - 1] + slopes[n / 2]) / 2;

  f.PerDay = std::llround(-median);
  if (f.PerDay < kStableBelow) {
    f.Status = "stable";
    return f;
  }
  f.Status = "filling";
  f.DaysLeft = std::round(static_cast<double>(freeBytes) / static_cast<double>(f.PerDay) * 10) / 10;
  f.FullOn = LocalDate(now + static_cast<int64_t>(std::llround(f.DaysLeft * 86400)));
  return f;
}

}  // namespace halvora::server
