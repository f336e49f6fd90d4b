// The developer cleaner's scan: build and dependency folders inside project
// folders under a few well-known roots, and the developer tools' caches in
// the home folder. The server runs it in the background and deletes what
// the user picks; the scan itself only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cmdrun/runner.h"

namespace halvora::devclean {

// One removable folder: an artifact of a project, or a tool cache.
struct Item {
  std::string Path;
  std::string Name;
  std::string Kind;         // "artifact" or "cache"
  std::string Project;      // the project's name, or the cache's label
  std::string ProjectPath;  // "" for a cache
  std::string RelPath;      // within the project, or "~/" + the cache's place
  int64_t Bytes = 0;        // allocated
  int64_t LastUsed = 0;     // the project's; 0 for a cache
  std::string Rebuild;
  std::string Warning;
};

// One folder directly under a root.
struct Project {
  std::string Name;
  std::string Path;
  std::string Root;
  int64_t Bytes = 0;          // everything counted in the project
  int64_t ArtifactBytes = 0;  // the offered artifacts
  int64_t SourceBytes = 0;    // Bytes - ArtifactBytes
  int64_t LastUsed = 0;       // newest modification of its own files
  bool Git = false;
};

struct Result {
  std::vector<Item> Items;        // largest first
  std::vector<Project> Projects;  // largest first
  int64_t TotalBytes = 0;
  std::vector<std::string> Roots;  // as given
  int64_t ScannedAt = 0;           // Unix seconds
  int64_t DurationMs = 0;
};

// "project_path", "rel_path", "last_used" and "warning" are left out when
// empty or 0; "roots" is null when there were none.
void to_json(nlohmann::ordered_json& j, const Item& it);
void to_json(nlohmann::ordered_json& j, const Project& p);
void to_json(nlohmann::ordered_json& j, const Result& r);

struct ScanOptions {
  // Unix seconds; the system clock when unset.
  std::function<int64_t()> now;
  // Runs git for the tracked test; the default runner when unset.
  std::shared_ptr<cmdrun::Runner> runner;
};

// The project roots that exist under the user's home folder (asked of the
// system, not of the test hook), in a fixed order; empty when none.
std::vector<std::string> DefaultRoots();

// Scans roots and the tool caches. The only error is the context's: a
// cancelled or expired scan gives no result.
base::Result<Result> Scan(const base::Context& ctx, const std::vector<std::string>& roots,
                          const ScanOptions& opts = {});

}  // namespace halvora::devclean
