/*
 * Turns a dev job record into the JSON that the API answers and the "dev_job" event carries. It
 * leaves out error, bytes and skipped while they are empty, and finished_at while it is 0.
 */
#include "server/dev_job.h"

namespace halvora::server {

nlohmann::ordered_json ToJSON(const DevJob& j) {
  nlohmann::ordered_json o;
  o["active"] = j.Active;
  o["kind"] = j.Kind;
  o["project"] = j.Project;
  o["progress"] = j.Progress;
  o["message"] = j.Message;
  if (!j.Error.empty()) o["error"] = j.Error;
  if (j.Bytes != 0) o["bytes"] = j.Bytes;
  if (!j.Skipped.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : j.Skipped) list.push_back({{"path", s.Path}, {"reason", s.Reason}});
    o["skipped"] = std::move(list);
  }
  o["started_at"] = j.StartedAt;
  if (j.FinishedAt != 0) o["finished_at"] = j.FinishedAt;
  return o;
}

}  // namespace halvora::server
