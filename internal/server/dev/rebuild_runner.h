// The reinstall job's record: the tasks, one per selected cleaned folder,
// and a bounded log of what the commands printed. The run task appends and
// a publisher sends what is new every so often; handlers only take
// snapshots.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmdrun/runner.h"
#include "db/store.h"
#include "server/server.h"

namespace halvora::server {

struct RebuildTask {
  int64_t ID = 0;  // the cleanup row
  std::string Project;
  std::string RelPath;
  std::string Cmd;
  std::string Status;  // "queued", "running", "ok", "error", "cancelled"
  std::string Error;
};

struct RebuildJob {
  bool Active = false;
  std::vector<RebuildTask> Tasks;
  int Current = 0;
  std::deque<std::string> Log;
  int64_t StartedAt = 0;
  int64_t FinishedAt = 0;
};

// "tasks" and "log" are null when empty; "finished_at" is left out at 0.
nlohmann::ordered_json ToJSON(const RebuildJob& j);

struct Server::RebuildRunner {
  static constexpr size_t kLogLines = 400;

  std::mutex mu;
  RebuildJob job;
  // Stops the running job; empty when none runs.
  std::optional<std::stop_source> cancel;
  bool dirty = false;

  // Under mu: the newest kLogLines lines stay.
  void appendLog(std::string line);
  // A copy with only the last tail lines of the log (0: all of it).
  RebuildJob snapshot(size_t tail);
};

// Whom a reinstall's command runs as: the home's owner, in that user's
// login shell, and only in a folder of that user's.
struct RebuildShell {
  std::string shell;
  std::optional<cmdrun::Identity> as;  // unset: the daemon's own user
  uid_t owner = 0;                     // whom the folder must belong to: the home's owner
  std::vector<std::string> env;        // HOME, USER, LOGNAME and SHELL when switching
};

// A cleanup row as the history shows it, with what a reinstall would run.
struct DevHistoryItem {
  db::DevCleanup row;
  std::string restoreCmd;
  bool present = false;
  bool canRun = false;
};
DevHistoryItem Enrich(const db::DevCleanup& row);
nlohmann::ordered_json ToJSON(const DevHistoryItem& h);

}  // namespace halvora::server
