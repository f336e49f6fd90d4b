// The tools area's records: the duplicate finder's and the space map's
// live progress and last result. Each mutex guards only its record, and a
// snapshot is written to the client with it held, so a scan's progress or a
// removal's prune waits for the answer rather than change it halfway.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dupes/dupes.h"
#include "spacemap/spacemap.h"

namespace halvora::server {

struct dupeState {
  std::mutex mu;
  bool scanning = false;
  bool busy = false;  // a removal runs
  dupes::Progress progress;
  std::shared_ptr<dupes::Result> result;
  std::string err;
};

struct spaceState {
  std::mutex mu;
  bool scanning = false;
  spacemap::Progress progress;
  std::shared_ptr<spacemap::Result> result;
  std::string err;
};

}  // namespace halvora::server
