// The cleanup history with reinstall hints. A row can be reinstalled from
// here only when it was a project's artifact and its project folder is
// still there: the command runs in that folder.
#include <sys/stat.h>

#include "devclean/restore_command.h"
#include "server/dev/rebuild_runner.h"
#include "server/http/json_writer.h"

namespace halvora::server {

// Empty tasks and an empty log are written as null, not []. A task's error appears only when set,
// and finished_at only once it is nonzero.
nlohmann::ordered_json ToJSON(const RebuildJob& j) {
  nlohmann::ordered_json o;
  o["active"] = j.Active;
  if (j.Tasks.empty()) {
    o["tasks"] = nullptr;
  } else {
    o["tasks"] = nlohmann::ordered_json::array();
    for (const RebuildTask& t : j.Tasks) {
      nlohmann::ordered_json tj{{"id", t.ID},   {"project", t.Project}, {"rel_path", t.RelPath},
                                {"cmd", t.Cmd}, {"status", t.Status}};
      if (!t.Error.empty()) tj["error"] = t.Error;
      o["tasks"].push_back(std::move(tj));
    }
  }
  o["current"] = j.Current;
  o["log"] = j.Log.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(j.Log);
  o["started_at"] = j.StartedAt;
  if (j.FinishedAt != 0) o["finished_at"] = j.FinishedAt;
  return o;
}

// Every shown caller holds mu. The oldest lines are dropped past kLogLines, and dirty tells the
// publisher loop there is something new.
void Server::RebuildRunner::appendLog(std::string line) {
  job.Log.push_back(std::move(line));
  while (job.Log.size() > kLogLines) job.Log.pop_front();
  dirty = true;
}

RebuildJob Server::RebuildRunner::snapshot(size_t tail) {
  std::lock_guard lock(mu);
  RebuildJob copy;
  copy.Active = job.Active;
  copy.Tasks = job.Tasks;
  copy.Current = job.Current;
  copy.StartedAt = job.StartedAt;
  copy.FinishedAt = job.FinishedAt;
  // A tail of 0, or one at least the log's size, copies the whole log. For example, 100 lines with
  // tail 80 gives from = 20.
  size_t from = tail > 0 && tail < job.Log.size() ? job.Log.size() - tail : 0;
  copy.Log.assign(job.Log.begin() + static_cast<std::ptrdiff_t>(from), job.Log.end());
  return copy;
}

DevHistoryItem Enrich(const db::DevCleanup& row) {
  DevHistoryItem h{.row = row};
  struct stat st;
  // present only reflects whether the cleaned path exists again.
  h.present = ::stat(row.Path.c_str(), &st) == 0;
  if (row.Kind == "artifact" && !row.ProjectPath.empty()) {
    size_t slash = row.Path.rfind('/');
    // The parent of "/x" is "/", and a path with no slash gets "" and so no command.
    std::string parent = slash == std::string::npos ? "" : slash == 0 ? "/" : row.Path.substr(0, slash);
    if (!parent.empty() && ::stat(parent.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      h.restoreCmd = devclean::RestoreCommand(parent, row.Name);
      // canRun is true only when RestoreCommand returned text for that parent folder.
      h.canRun = !h.restoreCmd.empty();
    }
  }
  return h;
}

nlohmann::ordered_json ToJSON(const DevHistoryItem& h) {
  nlohmann::ordered_json j = db::ToJSON(h.row);
  j["restore_cmd"] = h.restoreCmd;
  j["present"] = h.present;
  j["can_run"] = h.canRun;
  return j;
}

void Server::handleDevHistory(const httplib::Request&, httplib::Response& res) {
  // Answers 500 without a store or when listing fails.
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  auto rows = deps_.store->ListDevCleanups();
  if (!rows) {
    writeError(res, 500, rows.error().message());
    return;
  }
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const db::DevCleanup& row : *rows) items.push_back(ToJSON(Enrich(row)));
  nlohmann::ordered_json out;
  out["items"] = std::move(items);
  // The job comes with the last 80 log lines.
  out["job"] = ToJSON(rebuild_->snapshot(80));
  writeJSON(res, 200, out);
}

}  // namespace halvora::server
