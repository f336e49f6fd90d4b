// The autopilot's plan and run, and the loop that runs it once a day.
//
// A run holds the autopilot lock from its plan to its save, so a manual run
// and the loop's never overlap and the second plans afresh. Installers are
// deleted permanently; each is looked at again right before, and kept when
// the path no longer names the file that was planned or that file has been
// touched since. A run that could not do part of its work says so in the
// last note rather than passing for a success.
#include <set>

#include "base/files.h"
#include "base/log.h"
#include "base/sync/sleep.h"
#include "devclean/installer_kinds.h"
#include "devclean/removal.h"
#include "macos/platform.h"
#include "server/autopilot/autopilot.h"
#include "server/forecast.h"
#include "server/plural.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// Passed as the scan's limit.
constexpr int kScanLimit = 500;
// Low space is declared when the forecast says the disk is filling with at most 14 days left, or
// when free space is under 10% of the total. For example, 40 GB free of 500 GB is 0.08.
constexpr double kLowSpaceDays = 14.0;
constexpr double kLowSpaceFraction = 0.1;
// 1 << 20 is 1048576 bytes; smaller downloads are never planned for moving.
constexpr int64_t kMinDownload = 1 << 20;
constexpr char kKey[] = "autopilot";

}  // namespace

// A missing, empty or unparseable record becomes null and so yields the defaults.
apSettings Server::apLoad() {
  nlohmann::json stored;
  if (deps_.store) {
    if (auto v = deps_.store->GetKV(kKey); v && !v->empty()) {
      stored = nlohmann::json::parse(*v, nullptr, false);
      if (stored.is_discarded()) stored = nullptr;
    }
  }
  return apSettingsFrom(stored);
}

// All four lists are built whatever rules are enabled, so the preview can show each one; apRun
// chooses by Enabled.
apPlan Server::apPlanNow(const apSettings& st) {
  apPlan plan;
  const int64_t now = unixNow();
  const std::string home = macos::CurrentPlatform()->home_dir();
  auto cfg = deps_.cfg->Get();

  // apDownloads returns nothing on its own for an empty home.
  if (!home.empty())
    plan.Screenshots = apScreenshots(screenshotDirs(home), daysBefore(now, st.Screenshots.Days), now);

  const apKeepOut keepOut{mountPath(), cfg->CacheDir};
  const int64_t installerCutoff = daysBefore(now, st.Installers.Days);
  // An installer qualifies by name and by an mtime strictly before the cutoff.
  plan.Installers = apDownloads(home, keepOut, now, [&](const std::string& name, const struct stat& s) {
    return devclean::IsInstallerName(name) && s.st_mtim.tv_sec < installerCutoff;
  });
  const int64_t downloadCutoff = daysBefore(now, st.Downloads.Days);
  // A download qualifies at 1 MiB or more, last touched before the cutoff. Installers are excluded
  // only while their rule is on, so with it off an old installer can be moved as a download.
  for (auto& d : apDownloads(home, keepOut, now, [&](const std::string& name, const struct stat& s) {
         return s.st_size >= kMinDownload && lastTouched(s) < downloadCutoff &&
                !(st.Installers.Enabled && devclean::IsInstallerName(name));
       }))
    plan.Downloads.push_back(std::move(d.c));

  macos::DiskUsageInfo disk = cacheDisk();
  if (deps_.store) {
    if (auto snaps = deps_.store->DiskSnapshots(30)) {
      Forecast f = forecast(*snaps, static_cast<int64_t>(disk.FreeBytes), now);
      if (f.Status == "filling" && f.DaysLeft <= kLowSpaceDays) plan.LowSpaceNow = true;
    }
  }
  if (disk.TotalBytes > 0 &&
      static_cast<double>(disk.FreeBytes) / static_cast<double>(disk.TotalBytes) < kLowSpaceFraction)
    plan.LowSpaceNow = true;

  // The scan gets a private copy, taken under the shared lock, so setting StaleDays to the
  // low-space rule's days leaves the live config untouched.
  config::Config c;
  {
    std::shared_lock lock(mu_);
    c = *deps_.cfg->Get();
  }
  c.StaleDays = st.LowSpace.Days;
  plan.LowSpace = apLowSpacePick(scanner::ScanWatchedFolders(c, true, kScanLimit).Candidates);
  return plan;
}

base::Result<apSettings> Server::apRun() {
  // Held from the plan to the save, so a manual run and the loop's run are serialised, and the
  // second plans afresh.
  std::lock_guard lock(autopilotMu_);
  apSettings st = apLoad();
  apPlan plan = apPlanNow(st);
  const int64_t now = unixNow();
  st.LastRun = now;
  // The results describe only this run; the previous run's figures and note are cleared.
  st.LastMoved = 0;
  st.LastDeleted = 0;
  st.LastNote.clear();

  std::string deleteNote;
  if (st.Installers.Enabled) {
    const int64_t cutoff = daysBefore(now, st.Installers.Days);
    int removed = 0, failed = 0;
    std::string firstErr;
    for (const apInstaller& in : plan.Installers) {
      struct stat s {};
      // The cutoff is recomputed from this run's time. A file is kept if its path changed type,
      // now names another device or inode, or was modified since the cutoff.
      if (::lstat(in.c.Path.c_str(), &s) != 0 || !S_ISREG(s.st_mode) || s.st_dev != in.dev || s.st_ino != in.ino ||
          s.st_mtim.tv_sec >= cutoff)
        continue;
      if (auto r = devclean::Remove(in.c.Path); !r) {
        // Only the first failure's message is kept, alongside the count of failures.
        if (failed++ == 0) firstErr = r.error().message();
        continue;
      }
      ++removed;
      st.LastDeleted += in.c.Size;
    }
    // Failures to log the activity or add the counter are only logged; they do not fail the run.
    if (removed > 0 && deps_.store) {
      if (auto s = deps_.store->LogActivity(
              "devclean", "/autopilot", "Autopilot deleted " + plural(removed, "old installer") + " from Downloads",
              st.LastDeleted);
          !s)
        base::Logf("autopilot: activity: %s", s.error().message().c_str());
      if (auto s = deps_.store->AddCounter("dev_cleanup_freed_bytes", st.LastDeleted); !s)
        base::Logf("autopilot: counter: %s", s.error().message().c_str());
    }
    if (failed > 0)
      deleteNote = "Couldn\u2019t delete " + std::to_string(failed) + " old installer(s): " + firstErr;
  }

  // Merged in the order screenshots, downloads, low space. A path planned by two rules is moved
  // and counted once.
  std::vector<scanner::Candidate> moves;
  std::set<std::string> seen;
  auto add = [&](const std::vector<scanner::Candidate>& list) {
    for (const auto& c : list)
      if (seen.insert(c.Path).second) moves.push_back(c);
  };
  if (st.Screenshots.Enabled) add(plan.Screenshots);
  if (st.Downloads.Enabled) add(plan.Downloads);
  if (st.LowSpace.Enabled && plan.LowSpaceNow) add(plan.LowSpace);

  if (!moves.empty()) {
    MountView mv = deps_.mounter ? deps_.mounter->Status() : MountView{};
    auto provider = ActiveProvider();
    const std::string freesNothing = deps_.status.movesFreeNothing ? deps_.status.movesFreeNothing() : std::string();
    // Only the first blocking reason, in this order, becomes the note.
    if (!freesNothing.empty()) {
      st.LastNote = "Skipped moving files: " + freesNothing + ".";
    } else if (!mv.mounted) {
      st.LastNote = "Skipped moving files: the Halvora drive isn\u2019t mounted.";
    } else if (!provider || !provider->IsAuthenticated() || provider->Name() != "gdrive") {
      st.LastNote = "Skipped moving files: connect Google Drive first.";
    } else {
      int64_t total = 0;
      for (const auto& c : moves) total += c.Size;
      const int count = static_cast<int>(moves.size());
      // The total and count are taken before moves is moved into the batch. A false return means
      // another batch was running, and nothing is recorded as moved.
      if (!startOffloadBatch(std::move(moves), mv.mountPath)) {
        st.LastNote = "Skipped moving files: another move to the cloud was running.";
      } else {
        st.LastMoved = total;
        if (deps_.store) {
          if (auto s = deps_.store->LogActivity("offload", "/autopilot",
                                                "Autopilot is moving " + plural(count, "file") + " to the cloud", total);
              !s)
            base::Logf("autopilot: activity: %s", s.error().message().c_str());
        }
      }
    }
  }
  // The delete note follows any move note, separated by a space.
  if (!deleteNote.empty()) st.LastNote = st.LastNote.empty() ? deleteNote : st.LastNote + " " + deleteNote;

  base::Status saved;
  if (deps_.store) {
    saved = deps_.store->SetKV(kKey, ToJSON(st).dump());
  } else {
    saved = base::Fail("no store");
  }
  // Published even when the save fails; deletions done by then stay done, and the error is
  // returned.
  deps_.bus->Publish({.Type = "autopilot", .Message = "Autopilot ran"});
  if (!saved) return base::Fail("save autopilot settings: " + saved.error().message());
  return st;
}

// After the first wait, each period checks whether any rule is on and the interval has passed
// since LastRun. A manual run therefore pushes the loop's next run back. SleepFor returning false
// on a stop request ends the loop.
void Server::autopilotLoop(std::stop_token stop) {
  if (!base::SleepFor(stop, opts_.autopilotFirstWait)) return;
  do {
    apSettings st = apLoad();
    bool any = st.Screenshots.Enabled || st.Downloads.Enabled || st.Installers.Enabled || st.LowSpace.Enabled;
    if (any && unixNow() - st.LastRun >= opts_.autopilotInterval) {
      if (auto r = apRun(); !r) base::Logf("autopilot: %s", r.error().message().c_str());
    }
  } while (base::SleepFor(stop, opts_.autopilotPeriod));
}

}  // namespace halvora::server
