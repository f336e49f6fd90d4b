// The space map: where the space of the home volume goes, as a size tree for
// the dashboard's treemap. The home folder and /Applications are walked in
// parallel, every regular file counted once by its allocated size, and the
// tree trimmed to what is worth showing: each folder's largest children
// above a size relative to the used space, to a depth limit, with the rest
// folded into "Smaller items", and what the walk could not measure shown as
// one "macOS, system & protected" node. Private data folders, photo
// libraries, the drive's own mount and other file systems are never entered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"

namespace halvora::spacemap {

// What the minimum node size is a fraction of.
enum class Floor {
  kPlatform,  // this platform's choice: kMeasured on Linux, kUsed elsewhere
  kUsed,      // the space used on the whole volume
  // What the scan measured: on a disk the system fills, the home's folders
  // would all fall under a floor set by the whole volume and fold away.
  kMeasured,
};

struct Options {
  std::string Mount;       // the drive's mount path, never entered
  int MaxChildren = 0;     // 0 or less: 40
  double MinFraction = 0;  // 0 or less: 0.0005
  int MaxDepth = 0;        // 0 or less: 7
  Floor Against = Floor::kPlatform;
};

struct Node {
  std::string Name;
  std::string Path;  // empty for "Smaller items", "This Mac" and the remainder
  int64_t Bytes = 0;
  int64_t Files = 0;
  std::string Kind;  // "dir", "file", "rest" or "other"
  std::vector<Node> Children;
};

struct Result {
  Node Root;
  int64_t Total = 0, Used = 0, Free = 0;
  int64_t Measured = 0;
  // Folders that could not be opened or read in full, and other file
  // systems mounted inside the home (the drive's own mount aside): what
  // they hold is not measured and falls into the remainder.
  int64_t UnreadableFolders = 0;
  int64_t MountsSkipped = 0;
  int64_t ScannedAt = 0;
  double Seconds = 0;
};

struct Progress {
  int64_t Files = 0;
  int64_t Bytes = 0;
  std::string Path;
};

struct VolumeUsage {
  int64_t Total = 0, Used = 0, Free = 0;
};

// The home folder; replaced only by tests. Empty when unknown: then the
// home side of the map is empty.
extern std::function<std::string()> home;
// The size of the volume holding path; replaced by tests to choose "used".
extern std::function<base::Result<VolumeUsage>(const std::string& path)> volumeUsage;

// The only error is the context's own; then there is no result. progress,
// when given, is called every 400 ms from a thread of the scan, never after
// Scan returned.
base::Result<std::shared_ptr<Result>> Scan(const base::Context& ctx, const Options& opts,
                                           const std::function<void(const Progress&)>& progress);

// The paths never entered, for the given mount path.
std::vector<std::string> Protected(const std::string& mount);

void to_json(nlohmann::ordered_json& j, const Node& n);
void to_json(nlohmann::ordered_json& j, const Result& r);
void to_json(nlohmann::ordered_json& j, const Progress& p);

}  // namespace halvora::spacemap
