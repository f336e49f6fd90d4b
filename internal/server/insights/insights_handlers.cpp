// /api/insights, /api/recommendations and the daily disk snapshots.
//
// The recommendations only glance at each area's last result (one record's
// mutex at a time, just long enough to take the result) and start the
// scans that are missing or stale; they never wait for one, so the desktop
// app's menu stays quick and the next refresh shows the new results.
#include <optional>
#include <string_view>

#include "base/log.h"
#include "base/sync/sleep.h"
#include "server/cloud_name.h"
#include "server/forecast.h"
#include "server/http/json_writer.h"
#include "server/insights/recommendations.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// This is how many days of snapshots and freed bytes are read back for the charts and the
// forecast.
constexpr int64_t kSnapshotDays = 30;
// A developer, app or tool scan result counts as stale after six hours, given in seconds.
// Duplicate scans get a day.
constexpr int64_t kScanStaleAfter = 6 * 3600;
constexpr int64_t kDupeStaleAfter = 24 * 3600;

// A missing result counts as stale, so the first request starts every scan. For example, a result
// scanned at 1000 is 21601 s old at 22601, which is past 21600, so it is rescanned.
template <class T>
bool Stale(const std::shared_ptr<const T>& r, int64_t now, int64_t maxAge) {
  return !r || now - r->ScannedAt > maxAge;
}

}  // namespace

// Adds the disk bytes saved by moves to the developer clean-up counter. Returns 0 when there is no
// store.
int64_t Server::freedTotal() const {
  if (!deps_.store) return 0;
  // Files moved to a cloud on this disk gave the disk nothing back, so only
  // the clean-ups count then.
  const bool movesFree = !deps_.status.movesFreeNothing || deps_.status.movesFreeNothing().empty();
  int64_t saved = 0;
  // A failed Stats read also leaves saved at 0, so only the counter is returned.
  if (auto s = deps_.store->Stats(); s && movesFree) saved = s->SavedDiskBytes;
  return saved + deps_.store->GetCounter("dev_cleanup_freed_bytes");
}

void Server::recordSnapshot() {
  if (!deps_.store) return;
  macos::DiskUsageInfo d = cacheDisk();
  // A zero total marks a failed disk reading. Skipping it keeps the day's earlier row, so the test
  // still sees 100 GiB after setting its disk reading to {}.
  if (d.TotalBytes == 0) return;
  if (auto s = deps_.store->RecordDiskSnapshot(static_cast<int64_t>(d.FreeBytes), static_cast<int64_t>(d.TotalBytes),
                                               freedTotal());
      !s) {
    base::Logf("disk snapshot: %s", s.error().message().c_str());
  }
}

void Server::snapshotLoop(std::stop_token stop) {
  // A snapshot is recorded before the first sleep. The loop ends when SleepFor returns false under
  // the stop token.
  do {
    recordSnapshot();
  } while (base::SleepFor(stop, opts_.snapshotPeriod));
}

void Server::handleInsights(const httplib::Request&, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "no store");
    return;
  }
  // Recording first puts today's reading in the snapshots returned, so even the first call returns
  // one.
  recordSnapshot();
  auto snaps = deps_.store->DiskSnapshots(kSnapshotDays);
  if (!snaps) {
    writeError(res, 500, snaps.error().message());
    return;
  }
  auto freed = deps_.store->FreedByDay(kSnapshotDays);
  if (!freed) {
    writeError(res, 500, freed.error().message());
    return;
  }
  // A fresh disk reading supplies the forecast's current free bytes.
  macos::DiskUsageInfo d = cacheDisk();
  nlohmann::ordered_json j;
  j["snapshots"] = nlohmann::ordered_json::array();
  for (const auto& s : *snaps) j["snapshots"].push_back(db::ToJSON(s));
  j["freed_by_day"] = nlohmann::ordered_json::array();
  for (const auto& f : *freed) j["freed_by_day"].push_back(db::ToJSON(f));
  j["forecast"] = ToJSON(forecast(*snaps, static_cast<int64_t>(d.FreeBytes), unixNow()));
  writeJSON(res, 200, j);
}

void Server::handleRecommendations(const httplib::Request&, httplib::Response& res) {
  const int64_t now = unixNow();
  RecommendationSources src;
  src.now = now;

  // Each glance returns the last result and whether a scan is running. A missing or stale result
  // starts a scan only when none is running, and the answer still carries the old result.
  auto dev = devScanGlance();
  if (!dev.scanning && Stale(dev.result, now, kScanStaleAfter)) startDevScan();
  auto apps = appScanGlance();
  if (!apps.scanning && Stale(apps.result, now, kScanStaleAfter)) startAppScan();
  // This reflects only the developer and app scans as they were before this request started any. A
  // scan started here shows on the next request, which is why the test's first answer is false.
  const bool scanning = dev.scanning || apps.scanning;
  src.dev = dev.result;
  src.apps = apps.result;

  src.junk = systemJunk();

  for (const char* name : {"xcode", "docker"}) {
    auto t = toolGlance(name);
    if (!t.scanning && Stale(t.result, now, kScanStaleAfter)) startToolScan(name);
    (std::string_view(name) == "xcode" ? src.xcode : src.docker) = t.result;
  }

  DupeGlance dupes = dupeGlance();
  // Duplicate scans use their own has and scannedAt fields and the day-long limit.
  if (!dupes.scanning && (!dupes.has || now - dupes.scannedAt > kDupeStaleAfter)) startDupeScan();
  // src.dupes stays unset while the glance has no result.
  if (dupes.has) src.dupes = std::make_pair(dupes.wasted, dupes.extraCopies);

  if (deps_.store) {
    if (auto s = deps_.store->Stats()) src.stats = *s;
  }

  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const Recommendation& r : Recommend(src)) items.push_back(ToJSON(r));

  macos::DiskUsageInfo d = cacheDisk();
  nlohmann::ordered_json fc;  // null when the readings cannot be read
  if (deps_.store) {
    // A failed snapshot read leaves fc null instead of failing the request, so this route still
    // answers 200 when the store is closed.
    if (auto snaps = deps_.store->DiskSnapshots(kSnapshotDays))
      fc = ToJSON(forecast(*snaps, static_cast<int64_t>(d.FreeBytes), now));
  }
  std::string cloudName;
  if (auto p = ActiveProvider()) cloudName = CloudDisplayName(p->Name(), p->IsAuthenticated());
  int64_t cloudTotal = 0, cloudFree = 0;
  if (deps_.cloudQuota) {
    // A quota with no positive limit reports 0 total and 0 free, the same as having no quota.
    if (auto q = deps_.cloudQuota(); q && q->LimitBytes > 0) {
      cloudTotal = q->LimitBytes;
      cloudFree = q->FreeBytes;
    }
  }

  nlohmann::ordered_json j;
  j["free_bytes"] = d.FreeBytes;
  j["total_bytes"] = d.TotalBytes;
  j["cloud_total_bytes"] = cloudTotal;
  j["cloud_free_bytes"] = cloudFree;
  j["cloud_name"] = cloudName;
  j["freed_total"] = freedTotal();
  j["scanning"] = scanning;
  j["items"] = std::move(items);
  j["forecast"] = std::move(fc);
  writeJSON(res, 200, j);
}

}  // namespace halvora::server
