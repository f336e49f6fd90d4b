// Daily disk readings and the bytes freed per day: the space forecast's
// inputs.
#include <algorithm>
#include <ctime>

#include "db/store.h"
#include "db/store_internal.h"

namespace halvora::db {

namespace {

// The Unix second n calendar days before t in local time (same wall-clock
// time; a day across a daylight-saving change is 23 or 25 hours).
int64_t DaysBefore(int64_t t, int64_t n) {
  // Works through local calendar fields so that mktime can normalise the day and choose the
  // daylight-saving offset for the target date.
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  localtime_r(&tt, &tm);
  // tm_mday may drop below 1; mktime normalises it, so March 3 minus 5 days becomes February 26,
  // or 27 in a leap year.
  tm.tm_mday -= static_cast<int>(n);
  // -1 makes mktime work out whether daylight saving applies on the target date, which keeps the
  // same wall-clock time.
  tm.tm_isdst = -1;
  time_t out = mktime(&tm);
  // If mktime fails, the code falls back to fixed 86400-second days.
  if (out == static_cast<time_t>(-1)) return t - n * 86400;
  return static_cast<int64_t>(out);
}

}  // namespace

// One row per local day: later readings on the same day overwrite the earlier one, so the last
// reading wins.
Status Store::RecordDiskSnapshot(int64_t free_bytes, int64_t total_bytes, int64_t freed_total) {
  int64_t now = Now();
  return internal::ExecOne(*pool_,
                           "INSERT INTO disk_snapshots (day, free_bytes, total_bytes, freed_total, updated_at)"
                           " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (day) DO UPDATE SET"
                           " free_bytes = excluded.free_bytes, total_bytes = excluded.total_bytes,"
                           " freed_total = excluded.freed_total, updated_at = excluded.updated_at",
                           LocalDay(now), free_bytes, total_bytes, freed_total, now);
}

// Fetches the latest n days newest first so LIMIT keeps the most recent ones, then reverses them
// so callers get oldest first.
Result<std::vector<DiskSnapshot>> Store::DiskSnapshots(int64_t n) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  auto s = (*c)->Query(
      "SELECT day, free_bytes, total_bytes, freed_total FROM disk_snapshots ORDER BY day DESC LIMIT ?1", n);
  if (!s) return std::unexpected(s.error());
  auto out = internal::ReadAll<DiskSnapshot>(*s, [](const sqlite::Stmt& r) {
    return DiskSnapshot{r.Text(0), r.Int(1), r.Int(2), r.Int(3)};
  });
  if (out) std::reverse(out->begin(), out->end());
  return out;
}

Result<std::vector<DayBytes>> Store::FreedByDay(int64_t n) {
  auto c = pool_->Acquire();
  if (!c) return std::unexpected(c.error());
  // Only dev cleanups and evictions with positive bytes count. The cutoff keeps the current time
  // of day, so the first day is partial (n=7 at 15:00 counts from 15:00 seven days earlier), and
  // days with nothing freed are absent.
  auto s = (*c)->Query(
      "SELECT date(created_at, 'unixepoch', 'localtime') AS day, SUM(bytes) FROM activity_log"
      " WHERE created_at >= ?1 AND bytes > 0 AND event_type IN ('devclean', 'evict')"
      " GROUP BY day ORDER BY day ASC",
      DaysBefore(Now(), n));
  if (!s) return std::unexpected(s.error());
  return internal::ReadAll<DayBytes>(*s, [](const sqlite::Stmt& r) { return DayBytes{r.Text(0), r.Int(1)}; });
}

}  // namespace halvora::db
