// The recommendations: the latest result of each cleanup scan turned into
// one line the user can act on, with what acting on it would free. Built
// from copies of the results, so it runs without any area's lock and does
// no file-system work of its own (the desktop app asks on every menu
// refresh).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appclean/records.h"
#include "db/store.h"
#include "devclean/dev_scan.h"
#include "devtools/devtools.h"
#include "sysclean/sysclean.h"

namespace halvora::server {

struct Recommendation {
  std::string ID;
  std::string Title;
  std::string Body;
  int64_t Bytes = 0;
  std::string Tab;
};

nlohmann::ordered_json ToJSON(const Recommendation& r);

// What the recommendations are made from; a missing piece leaves its
// recommendations out.
struct RecommendationSources {
  int64_t now = 0;  // Unix seconds, for the age of the apps' last use
  std::shared_ptr<const devclean::Result> dev;
  std::shared_ptr<const appclean::Result> apps;
  std::shared_ptr<const sysclean::Result> junk;
  std::shared_ptr<const devtools::Report> xcode;
  std::shared_ptr<const devtools::Report> docker;
  // The duplicate finder's wasted bytes and extra copies, when it has a result.
  std::optional<std::pair<int64_t, int64_t>> dupes;
  std::optional<db::StorageStats> stats;
};

// Largest first.
std::vector<Recommendation> Recommend(const RecommendationSources& src);

}  // namespace halvora::server
