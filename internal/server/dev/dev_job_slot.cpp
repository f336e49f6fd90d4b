// The dev job slot: one archive or restore at a time, run on a task of its
// own while the page polls GET /api/dev/job or follows "dev_job" events.
// Events come once per percentage step, not per message, so a chatty
// archive does not flood the event stream.
#include "server/dev/dev_state.h"
#include "server/http/json_writer.h"

namespace halvora::server {
namespace {

events::Event DevJobEvent(const DevJob& j) {
  return {.Type = "dev_job", .Message = j.Message, .Progress = j.Progress, .Data = ToJSON(j)};
}

}  // namespace

bool Server::startDevJob(std::string kind, std::string project, DevJobRun run) {
  {
    std::lock_guard lock(dev_->mu);
    if (dev_->job.Active) return false;
    dev_->job = DevJob{.Active = true,
                       .Kind = std::move(kind),
                       .Project = std::move(project),
                       .Message = "Starting…",
                       .StartedAt = unixNow()};
  }
  startBackground([this, run = std::move(run)](std::stop_token stop) {
    int lastPublished = -1;  // this task's alone
    DevJobProgress progress = [&](int percent, const std::string& message) {
      DevJob snap;
      {
        std::lock_guard lock(dev_->mu);
        dev_->job.Progress = percent;
        dev_->job.Message = message;
        snap = dev_->job;
      }
      if (percent != lastPublished) {
        lastPublished = percent;
        deps_.bus->Publish(DevJobEvent(snap));
      }
    };
    auto r = run(base::Context{stop, std::nullopt}, progress);
    DevJob snap;
    {
      std::lock_guard lock(dev_->mu);
      dev_->job.Active = false;
      dev_->job.FinishedAt = unixNow();
      if (r) {
        dev_->job.Progress = 100;
        dev_->job.Bytes = r->Bytes;
        dev_->job.Skipped = std::move(r->Skipped);
      } else {
        dev_->job.Error = r.error().message();
        dev_->job.Message = r.error().message();
      }
      snap = dev_->job;
    }
    deps_.bus->Publish(DevJobEvent(snap));
    startDevScan();
  });
  return true;
}

DevJob Server::devJobSnapshot() const {
  std::lock_guard lock(dev_->mu);
  return dev_->job;
}

void Server::handleDevJob(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, ToJSON(devJobSnapshot()));
}

}  // namespace halvora::server
