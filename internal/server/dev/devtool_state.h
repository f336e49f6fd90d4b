// The Docker and Xcode panels' records: the latest report of each tool and
// whether a scan or a clean of it runs. Each mutex guards only its record,
// and a snapshot is written to the client with it held.
#pragma once

#include <memory>
#include <mutex>

#include "devtools/devtools.h"

namespace halvora::server {

struct toolState {
  std::mutex mu;
  bool scanning = false;
  bool busy = false;  // a clean runs
  std::shared_ptr<devtools::Report> result;
};

}  // namespace halvora::server
