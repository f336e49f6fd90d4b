// The dashboard's route table. Rows are kept in the order the API is
// documented in; each group of handlers registers its rows here when it is
// built, and "/" stays last as the catch-all for the web app.
#include <cstdint>

#include "server/server.h"

namespace halvora::server {

std::span<const Server::RouteRow> Server::Routes() {
  // The status and the setup routes answer from a reserve of their own, so
  // the user can see and fix the daemon's state however busy the rest is.
  static constexpr RouteTraits kReserved{.lane = Lane::kReserved};
  static constexpr RouteTraits kStream{.lane = Lane::kStream};
  // The upload streams its parts to disk as they arrive, so neither the
  // JSON body limit nor the whole-request time limit applies; it waits for
  // places of its own.
  static constexpr RouteTraits kStreamedBody{.lane = Lane::kUpload, .maxBody = SIZE_MAX, .streamsBody = true};
  static constexpr RouteRow kRoutes[] = {
      {"/api/status", &Server::handleStatus, kReserved},
      {"/api/events", &Server::handleSSE, kStream},
      {"/api/files", &Server::handleFiles},
      {"/api/files/mkdir", &Server::handleMkdir},
      {"/api/files/upload", &Server::handleUpload, kStreamedBody},
      {"/api/files/demo-seed", &Server::handleDemoSeed},
      {"/api/files/download", &Server::handleDownload},
      {"/api/files/", &Server::handleFileAction},
      {"/api/actions/sync", &Server::handleSyncNow},
      {"/api/actions/evict", &Server::handleEvictNow},
      {"/api/mac/scan", &Server::handleMacScan},
      {"/api/mac/offload", &Server::handleMacOffload},
      {"/api/mac/offload/status", &Server::handleMacOffloadStatus},
      {"/api/mount", &Server::handleMount, kReserved},
      {"/api/unmount", &Server::handleUnmount, kReserved},
      {"/api/open-finder", &Server::handleOpenFinder, kReserved},
      {"/api/activity", &Server::handleActivity, kReserved},
      {"/api/settings", &Server::handleSettings, kReserved},
      {"/api/launchd", &Server::handleLaunchd, kReserved},
      {"/api/oauth/credentials", &Server::handleUploadCredentials, kReserved},
      {"/api/oauth/quick-connect", &Server::handleOAuthQuickConnect, kReserved},
      {"/api/oauth/auto-detect", &Server::handleOAuthAutoDetect, kReserved},
      {"/api/oauth/test", &Server::handleOAuthTest, kReserved},
      {"/api/oauth/start", &Server::handleOAuthStart, kReserved},
      {"/api/oauth/callback", &Server::handleOAuthCallback, kReserved},
      {"/api/oauth/disconnect", &Server::handleOAuthDisconnect, kReserved},
      {"/api/oauth/use-builtin", &Server::handleOAuthUseBuiltIn, kReserved},
      {"/api/provider", &Server::handleSwitchProvider, kReserved},
      {"/api/dev/scan", &Server::handleDevScan},
      {"/api/dev/clean", &Server::handleDevClean},
      {"/api/dev/archive", &Server::handleDevArchive},
      {"/api/dev/restore", &Server::handleDevRestore},
      {"/api/dev/job", &Server::handleDevJob},
      {"/api/dev/archives", &Server::handleDevArchives},
      {"/api/dev/auto", &Server::handleDevAuto},
      {"/api/dev/auto/run", &Server::handleDevAutoRun},
      {"/api/dev/history", &Server::handleDevHistory},
      {"/api/dev/rebuild", &Server::handleDevRebuild},
      {"/api/dev/rebuild/job", &Server::handleDevRebuildJob},
      {"/api/dev/rebuild/cancel", &Server::handleDevRebuildCancel},
      {"/api/apps/scan", &Server::handleAppScan},
      {"/api/apps/remove", &Server::handleAppRemove},
      {"/api/apps/caches/clean", &Server::handleAppCacheClean},
      {"/api/apps/archive", &Server::handleAppArchive},
      {"/api/apps/icon", &Server::handleAppIcon},
      {"/api/apps/leftovers/remove", &Server::handleLeftoverRemove},
      {"/api/system/scan", &Server::handleSystemScan},
      {"/api/system/clean", &Server::handleSystemClean},
      {"/api/system/permission", &Server::handleSystemPermission},
      {"/api/system/auto", &Server::handleSystemAuto},
      {"/api/dupes/scan", &Server::handleDupeScan},
      {"/api/dupes/remove", &Server::handleDupeRemove},
      {"/api/spacemap", &Server::handleSpaceMap},
      {"/api/reveal", &Server::handleReveal},
      {"/api/deleted", &Server::handleDeletedList},
      {"/api/deleted/restore", &Server::handleDeletedRestore},
      {"/api/deleted/purge", &Server::handleDeletedPurge},
      {"/api/share", &Server::handleShare},
      {"/api/devtools/", &Server::handleDevTool},
      {"/api/clean/progress", &Server::handleCleanProgress},
      {"/api/startup", &Server::handleStartup},
      {"/api/startup/toggle", &Server::handleStartupToggle},
      {"/api/startup/remove", &Server::handleStartupRemove},
      {"/api/autopilot", &Server::handleAutopilot},
      {"/api/autopilot/run", &Server::handleAutopilotRun},
      {"/api/insights", &Server::handleInsights},
      {"/api/recommendations", &Server::handleRecommendations},
      {"/", &Server::handleWebApp},
  };
  return kRoutes;
}

void Server::registerRoutes() {
  for (const RouteRow& row : Routes()) route(row.pattern, row.handler, row.traits);
}

// The five loops (developer auto-clean, weekly system clean, Recently
// Deleted expiry, autopilot, disk snapshots) start here, in that order,
// through startBackground, as their handlers are built.
void Server::startBackgroundLoops() {
  startBackground([this](std::stop_token stop) { devAutoLoop(stop); });
  startBackground([this](std::stop_token stop) { systemAutoLoop(stop); });
  startBackground([this](std::stop_token stop) { deletedLoop(stop); });
  startBackground([this](std::stop_token stop) { autopilotLoop(stop); });
  startBackground([this](std::stop_token stop) { snapshotLoop(stop); });
}

}  // namespace halvora::server
