// The dashboard's route table. Rows are kept in the order the API is
// documented in; each group of handlers registers its rows here when it is
// built, and "/" stays last as the catch-all for the web app.
#include "server/server.h"

namespace halvora::server {

std::span<const Server::RouteRow> Server::Routes() {
  static constexpr RouteRow kRoutes[] = {
      {"/api/status", &Server::handleStatus},
      {"/api/events", &Server::handleSSE},
      {"/api/mount", &Server::handleMount},
      {"/api/unmount", &Server::handleUnmount},
      {"/api/open-finder", &Server::handleOpenFinder},
      {"/api/activity", &Server::handleActivity},
      {"/api/settings", &Server::handleSettings},
      {"/api/launchd", &Server::handleLaunchd},
      {"/api/oauth/credentials", &Server::handleUploadCredentials},
      {"/api/oauth/quick-connect", &Server::handleOAuthQuickConnect},
      {"/api/oauth/auto-detect", &Server::handleOAuthAutoDetect},
      {"/api/oauth/test", &Server::handleOAuthTest},
      {"/api/oauth/start", &Server::handleOAuthStart},
      {"/api/oauth/callback", &Server::handleOAuthCallback},
      {"/api/oauth/disconnect", &Server::handleOAuthDisconnect},
      {"/api/oauth/use-builtin", &Server::handleOAuthUseBuiltIn},
      {"/api/provider", &Server::handleSwitchProvider},
      {"/", &Server::handleWebApp},
  };
  return kRoutes;
}

void Server::registerRoutes() {
  for (const RouteRow& row : Routes()) route(row.pattern, row.handler);
}

// The five loops (developer auto-clean, weekly system clean, Recently
// Deleted expiry, autopilot, disk snapshots) start here, in that order,
// through startBackground, as their handlers are built.
void Server::startBackgroundLoops() {}

}  // namespace halvora::server
