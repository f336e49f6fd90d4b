// The system cleaner's record in the server: one background scan at a time,
// one clean at a time (a request's or the weekly one's), and the last scan.
// Its mutex guards these three fields only and is never held across a scan,
// a clean or a store call.
#pragma once

#include <memory>
#include <mutex>

#include "sysclean/sysclean.h"

namespace halvora::server {

struct sysState {
  std::mutex mu;
  bool scanning = false;
  bool cleaning = false;
  // Replaced whole, never edited, so an answer being written keeps its own.
  std::shared_ptr<const sysclean::Result> result;
};

}  // namespace halvora::server
