// The offload runner and its progress mirror. The tiering engine publishes
// a file's stages (5 and 96) and its upload percentages on the bus; the
// mirror turns those into the record's per-file progress, capped at 95
// until the engine says the file is verified, and never moving backwards
// within a file. Other uploads (the drive's own upload pass) run at the
// same time and are not the batch's business.
#include "server/offload/offload_job.h"

#include "base/log.h"

namespace halvora::server {

nlohmann::ordered_json ToJSON(const offloadJob& j) {
  nlohmann::ordered_json o;
  o["active"] = j.Active;
  o["current_index"] = j.CurrentIndex;
  o["total_files"] = j.TotalFiles;
  o["file_name"] = j.FileName;
  o["file_path"] = j.FilePath;
  o["file_bytes"] = j.FileBytes;
  o["file_progress"] = j.FileProgress;
  o["completed_bytes"] = j.CompletedBytes;
  o["total_bytes"] = j.TotalBytes;
  o["speed_bps"] = j.SpeedBps;
  o["eta_seconds"] = j.EtaSeconds;
  o["stage_message"] = j.StageMessage;
  o["offloaded"] = j.Offloaded;
  if (!j.Errors.empty()) o["errors"] = j.Errors;
  o["started_at"] = j.StartedAt;
  if (j.FinishedAt != 0) o["finished_at"] = j.FinishedAt;
  return o;
}

offloadJob offloadRunner::snapshot() const {
  std::lock_guard lock(mu_);
  return job_;
}

void offloadRunner::update(const std::function<void(offloadJob&)>& change) {
  std::lock_guard lock(mu_);
  change(job_);
}

bool offloadRunner::tryStart(int targets, int64_t totalBytes, int64_t now) {
  std::lock_guard lock(mu_);
  if (job_.Active) return false;
  job_ = offloadJob{};
  job_.Active = true;
  job_.TotalFiles = targets;
  job_.TotalBytes = totalBytes;
  job_.StageMessage = base::Sprintf("Preparing to offload %d file(s)…", targets);
  job_.StartedAt = now;
  followMac_.clear();
  followDrive_.clear();
  return true;
}

void offloadRunner::follow(const std::string& macPath, const std::string& drivePath) {
  std::lock_guard lock(mu_);
  followMac_ = macPath;
  followDrive_ = drivePath;
}

void offloadRunner::mirror(const events::Event& e) {
  const bool upload = e.Type == "upload";
  if (!upload && e.Type != "offload_stage") return;
  std::lock_guard lock(mu_);
  if (!job_.Active) return;
  if (e.Path.empty() || e.Path != (upload ? followDrive_ : followMac_)) return;
  int p = e.Progress;
  if (upload && p > 95) p = 95;
  if (p > job_.FileProgress) job_.FileProgress = p;
  job_.StageMessage = e.Message;
  if (e.Data && e.Data->is_object()) {
    auto take = [&](const char* key, int64_t& field) {
      auto it = e.Data->find(key);
      if (it != e.Data->end() && it->is_number_integer()) field = it->get<int64_t>();
    };
    take("speed_bps", job_.SpeedBps);
    take("eta_seconds", job_.EtaSeconds);
  }
}

}  // namespace halvora::server
