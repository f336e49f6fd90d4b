// The dashboard's route table. Rows are kept in the order the API is
// documented in; each group of handlers registers its rows here when it is
// built, and "/" stays last as the catch-all for the web app.
#include "server/server.h"

namespace halvora::server {

void Server::registerRoutes() {
  struct Row {
    const char* pattern;
    Handler handler;
  };
  static constexpr Row kRoutes[] = {
      {"/api/status", &Server::handleStatus},
      {"/api/events", &Server::handleSSE},
      {"/", &Server::handleWebApp},
  };
  for (const Row& row : kRoutes) route(row.pattern, row.handler);
}

// The five loops (developer auto-clean, weekly system clean, Recently
// Deleted expiry, autopilot, disk snapshots) start here, in that order,
// through startBackground, as their handlers are built.
void Server::startBackgroundLoops() {}

}  // namespace halvora::server
