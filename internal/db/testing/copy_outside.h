// A copy of a live database file made by another process. A test sharing
// the store's process must not open the store's files itself: closing any
// descriptor of this process on them drops the locks SQLite holds there.
#pragma once

#include <chrono>
#include <string>

#include "cmdrun/runner.h"

namespace halvora::db::testing {

inline bool CopyFromOutside(const std::string& from, const std::string& to) {
  auto out = cmdrun::SystemRunner().Run(
      cmdrun::Command{.argv = {"cp", "-f", "--", from, to}, .timeout = std::chrono::seconds(30)});
  return out && out->ok();
}

}  // namespace halvora::db::testing
