// The dev job slot: one background archive or restore at a time, shared by
// the developer page (a project) and the app cleaner (an application). Its
// record is what both areas answer and what the "dev_job" event carries.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace halvora::server {

struct DevJob {
  bool Active = false;
  std::string Kind;     // "archive" or "restore"
  std::string Project;  // the display name
  int Progress = 0;     // percent
  std::string Message;
  std::string Error;
  int64_t Bytes = 0;
  int64_t StartedAt = 0;   // Unix seconds
  int64_t FinishedAt = 0;  // Unix seconds
};

// {"active","kind","project","progress","message","error"?,"bytes"?,"started_at","finished_at"?}
nlohmann::ordered_json ToJSON(const DevJob& j);

// Reports a step: percent (0 to 100) and its text.
using DevJobProgress = std::function<void(int percent, const std::string& message)>;
// The job's work, on the server's background context. It answers the bytes
// to show on success (0 shows none) or the failure.
using DevJobRun = std::function<base::Result<int64_t>(const base::Context& ctx, const DevJobProgress& progress)>;

}  // namespace halvora::server
