// The dev job slot: one background archive or restore at a time, shared by
// the developer page (a project) and the app cleaner (an application). Its
// record is what both areas answer and what the "dev_job" event carries.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace halvora::server {

// An entry an archive could not hold or a restore did not bring back.
struct ArchiveSkip {
  std::string Path;    // below the folder
  std::string Reason;  // "FIFO", "socket", "device node", ...
  bool operator==(const ArchiveSkip&) const = default;
};

struct DevJob {
  bool Active = false;
  std::string Kind;     // "archive" or "restore"
  std::string Project;  // the display name
  int Progress = 0;     // percent
  std::string Message;
  std::string Error;
  int64_t Bytes = 0;
  std::vector<ArchiveSkip> Skipped;
  int64_t StartedAt = 0;   // Unix seconds
  int64_t FinishedAt = 0;  // Unix seconds
};

// {"active","kind","project","progress","message","error"?,"bytes"?,"skipped"?,"started_at","finished_at"?};
// "skipped" is a list of {"path","reason"}.
nlohmann::ordered_json ToJSON(const DevJob& j);

// Reports a step: percent (0 to 100) and its text.
using DevJobProgress = std::function<void(int percent, const std::string& message)>;
// What a job that succeeded shows: its bytes (0 shows none) and the entries
// it left behind. A plain byte count converts, for jobs that skip nothing.
struct DevJobDone {
  DevJobDone(int64_t bytes = 0) : Bytes(bytes) {}  // NOLINT: implicit on purpose
  int64_t Bytes = 0;
  std::vector<ArchiveSkip> Skipped;
};
// The job's work, on the server's background context. It answers what it
// did or the failure.
using DevJobRun = std::function<base::Result<DevJobDone>(const base::Context& ctx, const DevJobProgress& progress)>;

}  // namespace halvora::server
