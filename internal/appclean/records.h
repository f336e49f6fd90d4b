// The app cleaner's records as the dashboard receives them: the installed
// apps, the large app caches and the leftovers of deleted apps, gathered by
// one scan. Plain values; the server keeps the last Result and edits it after
// removals.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvora::appclean {

struct App {
  std::string Name;      // bundle folder name without ".app"
  std::string Path;      // absolute bundle path
  std::string BundleID;  // CFBundleIdentifier, or empty
  std::string Version;   // CFBundleShortVersionString, or empty
  int64_t Bytes = 0;     // allocated size of the bundle
  int64_t DataBytes = 0;
  std::vector<std::string> DataPaths;
  int64_t LastUsed = 0;   // Unix seconds; 0 when unknown
  int64_t Installed = 0;  // birth time, Unix seconds; 0 when unknown
  bool AppStore = false;
  bool Running = false;
  bool NeedsAdmin = false;
  std::string Blocked;

  bool operator==(const App&) const = default;
};

struct Cache {
  std::string Path;
  std::string Name;
  std::string Label;
  int64_t Bytes = 0;
  int64_t LastUsed = 0;
  std::string Warning;

  bool operator==(const Cache&) const = default;
};

struct LeftoverItem {
  std::string Path;
  std::string Kind;  // support, cache, settings, state, web, logs, agent
  int64_t Bytes = 0;

  bool operator==(const LeftoverItem&) const = default;
};

struct Leftover {
  std::string ID;
  std::string Name;
  std::vector<std::string> Bundles;
  int64_t Bytes = 0;
  int64_t Modified = 0;
  std::vector<LeftoverItem> Items;

  bool operator==(const Leftover&) const = default;
};

struct Result {
  std::vector<App> Apps;        // largest bundle first
  std::vector<Cache> Caches;    // largest first
  int64_t AppBytes = 0;
  int64_t CacheBytes = 0;
  std::vector<Leftover> Leftovers;
  int64_t LeftoverBytes = 0;
  int64_t ScannedAt = 0;
};

void to_json(nlohmann::ordered_json& j, const App& a);
void to_json(nlohmann::ordered_json& j, const Cache& c);
void to_json(nlohmann::ordered_json& j, const LeftoverItem& i);
void to_json(nlohmann::ordered_json& j, const Leftover& l);
// The three lists are always arrays, never null.
void to_json(nlohmann::ordered_json& j, const Result& r);

}  // namespace halvora::appclean
