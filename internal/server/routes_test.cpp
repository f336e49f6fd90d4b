// The route table is the one list of the dashboard's routes: every row is
// registered, in the table's order, each pattern once, with the web app's
// catch-all last so that no API route hides behind it.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/server.h"

namespace halvora::server {
namespace {

TEST(Routes, EveryRowIsRegisteredOnceInTableOrder) {
  auto routes = Server::Routes();
  ASSERT_FALSE(routes.empty());

  std::vector<std::string> table;
  std::set<std::string> seen;
  for (const auto& row : routes) {
    ASSERT_NE(row.pattern, nullptr);
    EXPECT_NE(row.handler, nullptr) << row.pattern;
    EXPECT_TRUE(seen.insert(row.pattern).second) << "registered twice: " << row.pattern;
    table.emplace_back(row.pattern);
  }
  EXPECT_EQ(table.back(), "/");
  for (size_t i = 0; i + 1 < table.size(); ++i) {
    EXPECT_TRUE(table[i].starts_with("/api/")) << table[i];
  }

  config::Config cfg = config::DefaultConfig();
  cfg.ListenAddr = "127.0.0.1:0";
  Server::Deps deps;
  deps.cfg = std::make_shared<config::Live>(cfg);
  deps.bus = std::make_shared<events::Bus>();
  Server srv(std::move(deps));
  EXPECT_EQ(srv.registeredPatterns(), table);
}

}  // namespace
}  // namespace halvora::server
