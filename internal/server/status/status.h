// The status object of GET /api/status: one JSON object with 22 keys that
// the web app polls, the desktop app uses as its health probe, and the setup
// window reads for "mount" and "gdrive_connected".
//
// Most of its facts belong to objects the daemon's composition owns (the
// store, the mount manager, the Google client's sign-in files, the launch
// agent), so they arrive through StatusSources, one small callback each; an
// unset callback gives null, 0, false or "" so a server built with only some
// pieces still answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "config/config.h"
#include "gdrive/provider.h"

namespace halvora::server {

struct StatusSources {
  // The store's statistics as JSON, or null when the query fails.
  std::function<nlohmann::ordered_json()> stats;
  // The "dev_cleanup_freed_bytes" counter.
  std::function<int64_t()> devFreedBytes;
  // Disk usage of the volume that holds the cache directory.
  std::function<nlohmann::ordered_json()> disk;
  // The mount manager's status.
  std::function<nlohmann::ordered_json()> mount;
  // The Google client's facts.
  std::function<bool()> gdriveHasCreds;
  std::function<bool()> gdriveBuiltin;
  // Google refused the saved sign-in: the user must connect again.
  std::function<bool()> gdriveNeedsReconnect;
  // Removals and moves queued for copies in Google Drive: how many, and the
  // oldest of them as {"op", "path", "attempts", "last_error"} records.
  // They wait while Google is signed out and run once it is back.
  std::function<int64_t()> gdrivePendingOps;
  std::function<nlohmann::ordered_json()> gdrivePending;
  std::function<bool()> launchdInstalled;
  // Why a move to the active cloud frees no space ("" when it does): the
  // automatic eviction and offload stand still and the pages say why, and
  // "saved_disk_bytes" counts nothing.
  std::function<std::string()> movesFreeNothing;
};

// What the status object is built from besides the sources.
struct StatusInputs {
  const config::Config* cfg = nullptr;     // a copy taken for this request
  gdrive::Provider* active = nullptr;      // the provider in use
  gdrive::Provider* gdriveClient = nullptr;  // the Google client, whether in use or not
  std::chrono::milliseconds quotaTimeout{5000};
};

// The whole object. The quota is asked only of a signed-in provider, within
// quotaTimeout counted from ctx; its failure fills "quota_error" and never
// fails the report.
nlohmann::ordered_json BuildStatusReport(const base::Context& ctx, const StatusSources& src,
                                         const StatusInputs& in);

}  // namespace halvora::server
