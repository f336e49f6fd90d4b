// The Mac offload endpoints and the batch that moves the chosen files into
// the drive one at a time on the background context, announcing itself on
// the bus as "offload_batch" events and mirroring the engine's per-file
// progress into the record that /api/mac/offload/status answers.
//
// Targets always come from a fresh scan, never from the request's paths
// alone: a path the scan does not give any more (moved, already offloaded,
// now excluded) is left out, so the request can name only files the scan
// would offer.
#include <algorithm>
#include <chrono>
#include <shared_mutex>
#include <thread>

#include "macos/platform_words.h"
#include "base/log.h"
#include "db/paths.h"
#include "scanner/scanner.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/offload/offload_job.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// The size of the scan the UI lists.
constexpr int kScanLimit = 200;
// The offload request rescans up to this many candidates. Only paths within them can be picked.
constexpr int kBatchScanLimit = 500;
constexpr int kDefaultBatchFiles = 10;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A maxFiles of 0 or less means the default batch size.
struct OffloadRequest {
  std::vector<std::string> paths;
  int64_t maxFiles = 0;
};

// A body that cannot be read as {"paths": [...], "max_files": n} counts as
// an empty one.
OffloadRequest DecodeOffloadRequest(const std::string& body) {
  OffloadRequest r;
  // Parsing without exceptions turns bad JSON into a discarded value instead of a throw.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return {};
  auto max = GetInt(j, "max_files");
  // Any failure in decoding returns an empty request rather than a partial one, so a bad max_files
  // also discards the paths.
  if (!max) return {};
  r.maxFiles = *max;
  auto it = j.find("paths");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_array()) return {};
    for (const auto& p : *it) {
      if (!p.is_string()) return {};
      r.paths.push_back(p.get<std::string>());
    }
  }
  return r;
}

// Where the engine puts a candidate in the drive; its upload events name it.
std::string DrivePathOf(const scanner::Candidate& c) {
  // The engine's upload events name this drive path, so the batch follows it to match progress to
  // the file in work.
  return db::NormalizePath("/Mac/" + c.FolderName + "/" + c.RelPath);
}

}  // namespace

std::shared_ptr<offloadRunner> Server::makeOffloadRunner() { return std::make_shared<offloadRunner>(); }

void Server::handleMacScan(const httplib::Request& req, httplib::Response& res) {
  config::Config cfg;
  {
    // The config is copied under the shared lock so the scan runs without holding mu_.
    std::shared_lock lock(mu_);
    cfg = *deps_.cfg->Get();
  }
  // Only the exact value "true" limits the scan to stale files.
  const bool staleOnly = req.get_param_value("stale_only") == "true";
  writeJSON(res, 200, scanner::ToJSON(scanner::ScanWatchedFolders(cfg, staleOnly, kScanLimit)));
}

void Server::handleMacOffload(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  const OffloadRequest body = DecodeOffloadRequest(req.body);
  // A missing mounter counts the same as an unmounted drive.
  MountView mv = deps_.mounter ? deps_.mounter->Status() : MountView{};
  if (!mv.mounted) {
    const macos::PlatformWords& w = macos::Words();
    writeError(res, 412,
               "Mount Halvora " + w.inFileManager + " first so offloaded " + w.homeFiles +
                   " remain clickable via transparent symlinks.");
    return;
  }
  config::Config cfg;
  {
    std::shared_lock lock(mu_);
    cfg = *deps_.cfg->Get();
  }
  // This is a fresh scan, not the one the UI showed. What it no longer offers cannot be offloaded.
  scanner::ScanResult scan = scanner::ScanWatchedFolders(cfg, false, kBatchScanLimit);

  std::vector<scanner::Candidate> targets;
  if (body.paths.empty()) {
    // For example, with 25 candidates an empty body takes the first 10 and max_files 3 takes the
    // first 3, always in scan order.
    size_t n = body.maxFiles > 0 ? static_cast<size_t>(body.maxFiles) : kDefaultBatchFiles;
    n = std::min(n, scan.Candidates.size());
    targets.assign(scan.Candidates.begin(), scan.Candidates.begin() + static_cast<std::ptrdiff_t>(n));
  } else {
    // Walks the scan, not the request, so targets keep scan order. A path named twice is still
    // taken once, and a path missing from the scan is dropped.
    for (const auto& c : scan.Candidates) {
      if (std::find(body.paths.begin(), body.paths.end(), c.Path) != body.paths.end()) targets.push_back(c);
    }
  }
  if (targets.empty()) {
    writeError(res, 404, "None of the selected files are eligible any more — rescan and try again.");
    return;
  }
  // The mount path passed here comes from the mounter's status taken above.
  if (!startOffloadBatch(std::move(targets), mv.mountPath)) {
    writeError(res, 409, "An offload is already running — wait for it to finish.");
    return;
  }
  // 202 with the record tryStart has already marked as running.
  writeJSON(res, 202, ToJSON(offload_->snapshot()));
}

void Server::handleMacOffloadStatus(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, ToJSON(offload_->snapshot()));
}

bool Server::startOffloadBatch(std::vector<scanner::Candidate> targets, std::string mountPath) {
  int64_t total = 0;
  for (const auto& c : targets) total += c.Size;
  // tryStart refuses while a batch is running, which is what makes a second POST answer 409.
  if (!offload_->tryStart(static_cast<int>(targets.size()), total, UnixNow())) return false;
  // The worker owns moved copies of the targets and the mount path. Its stop token becomes the
  // context, so shutdown ends the batch between files.
  startBackground([this, targets = std::move(targets), mountPath = std::move(mountPath), total](std::stop_token stop) {
    runOffloadBatch(base::Context{stop, std::nullopt}, targets, mountPath, total);
  });
  return true;
}

void Server::runOffloadBatch(const base::Context& ctx, const std::vector<scanner::Candidate>& targets,
                             const std::string& mountPath, int64_t totalBytes) {
  // Subscribing before any file starts means the engine's progress events for the first file are
  // not missed.
  auto sub = deps_.bus->Subscribe();
  // Relays every bus event to the record until stopped; this includes the batch's own
  // offload_batch events.
  std::jthread mirror([this, sub](std::stop_token stop) {
    while (auto e = sub->Receive(stop)) offload_->mirror(*e);
  });

  const int n = static_cast<int>(targets.size());
  int64_t done = 0;
  for (int i = 0; i < n; ++i) {
    // Shutdown is checked only between files, so a file already handed to the engine runs to its
    // end.
    if (ctx.Done()) break;
    const scanner::Candidate& c = targets[static_cast<size_t>(i)];
    const std::string stage = base::Sprintf("Offloading %d of %d: %s", i + 1, n, c.Name.c_str());
    // Tells the record which source and drive path the relayed events should be matched against
    // for this file.
    offload_->follow(c.Path, DrivePathOf(c));
    offload_->update([&](offloadJob& j) {
      j.CurrentIndex = i + 1;
      j.FileName = c.Name;
      j.FilePath = c.Path;
      j.FileBytes = c.Size;
      j.FileProgress = 0;
      j.SpeedBps = 0;
      j.EtaSeconds = 0;
      // CompletedBytes restarts from the bytes the batch has finished so far, not from the running
      // total of the previous file.
      j.CompletedBytes = done;
      j.StageMessage = stage;
    });
    events::Event e;
    e.Type = "offload_batch";
    e.Path = c.Path;
    e.Message = stage;
    // Whole percent of the batch by bytes: for example, 1 MiB done of 3 MiB gives 33. An empty
    // total gives 0 and avoids dividing by zero.
    e.Progress = totalBytes > 0 ? static_cast<int>(done * 100 / totalBytes) : 0;
    e.Bytes = done;
    e.Data = nlohmann::ordered_json{{"active", true},          {"current_index", i + 1}, {"total_files", n},
                                    {"file_name", c.Name},     {"file_path", c.Path},    {"file_bytes", c.Size},
                                    {"completed_bytes", done}, {"total_bytes", totalBytes}};
    deps_.bus->Publish(std::move(e));

    auto node = deps_.tiering ? deps_.tiering->OffloadMacFile(ctx, c, mountPath, true)
                              : base::Result<db::Node>(base::Fail("tiering engine unavailable"));
    if (node) {
      // Adds the size the engine reports for the node it made, not the candidate's scanned size.
      done += node->Size;
      offload_->update([&](offloadJob& j) {
        ++j.Offloaded;
        j.FileProgress = 100;
        j.CompletedBytes = done;
      });
    } else if (node.error().message().find("already offloaded") == std::string::npos) {
      std::string line = c.Name + ": " + node.error().message();
      offload_->update([&](offloadJob& j) { j.Errors.push_back(line); });
    }
  }

  // The relay is stopped and joined before the final update, so no relayed event can change the
  // record after it is marked finished.
  mirror.request_stop();
  mirror.join();
  deps_.bus->Unsubscribe(sub);

  offloadJob snap = offload_->snapshot();
  // The count comes from the snapshot taken before the final update, which is the same because the
  // relay has stopped.
  const std::string finalMsg = ctx.Done()
                                ? base::Sprintf("Offload interrupted by shutdown after %d of %d file(s)", snap.Offloaded, n)
                                : base::Sprintf("Moved %d of %d file(s) to the cloud", snap.Offloaded, n);
  offload_->update([&](offloadJob& j) {
    j.Active = false;
    j.FinishedAt = UnixNow();
    j.StageMessage = finalMsg;
    // snap picks up the finished record, errors included, for the closing event.
    snap = j;
  });
  events::Event e;
  e.Type = "offload_batch";
  e.Message = finalMsg;
  // The closing event always reports 100, even after an interruption.
  e.Progress = 100;
  e.Bytes = done;
  e.Data = nlohmann::ordered_json{{"active", false},
                                  {"current_index", n},
                                  {"total_files", n},
                                  {"completed_bytes", done},
                                  {"total_bytes", totalBytes},
                                  {"offloaded", snap.Offloaded},
                                  {"errors", snap.Errors.empty() ? nlohmann::ordered_json(nullptr)
                                                                 : nlohmann::ordered_json(snap.Errors)}};
  deps_.bus->Publish(std::move(e));
}

}  // namespace halvora::server
