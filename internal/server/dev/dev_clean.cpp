// Deleting the developer folders the user picked, and what both a manual
// clean and the auto-clean do per folder. Only folders of the latest scan
// can be named, and each is checked again just before it goes: a folder
// swapped for a link or a file since the scan is left alone.
#include <sys/stat.h>

#include <unordered_map>

#include "base/files.h"
#include "devclean/removal.h"
#include "macos/processes.h"
#include "server/dev/dev_state.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"

namespace halvora::server {

// Per folder: check it still exists as a real folder, skip it if a process uses it, then remove
// it; bytes released are counted even when removal fails partway.
Server::DevRemoval Server::removeDevItems(const std::vector<devclean::Item>& items, const std::string& reason,
                                          const devclean::Job& job) {
  DevRemoval out;
  // An empty list returns before the costly read of files in use.
  if (items.empty()) return out;
  // A virtual environment a program runs from, a build folder a compiler
  // works in: removing it under the program breaks the program.
  const macos::FilesInUse use = macos::ReadFilesInUse();
  for (const devclean::Item& it : items) {
    std::string label = DevItemLabel(it);
    // Begun before the checks, so the progress moves on for folders that are then skipped.
    job.Begin(label, it.Bytes);
    struct stat st;
    // lstat does not follow links, so a link now standing where a folder was reads as not a folder
    // and is skipped.
    if (::lstat(it.Path.c_str(), &st) != 0) continue;  // already gone
    if (!S_ISDIR(st.st_mode)) {
      out.errors.push_back(it.Path + ": not a regular folder, skipped");
      continue;
    }
    if (const macos::ProcessUse* p = use.UserOf(it.Path)) {
      out.errors.push_back(it.Path + ": in use by " + p->name + ", pid " + std::to_string(p->pid) + ", kept");
      continue;
    }
    devclean::Released got;
    auto r = devclean::RemoveTracked(it.Path, job, &got, &use.held);
    // Added before the result is checked: a removal that failed partway still reports what it
    // released.
    out.freed += got.freed;
    out.pending += got.pending;
    if (!r) {
      // A skip is reported with its own generic message instead of the error's text.
      bool skipped = r.error().Is(devclean::ErrSkipped);
      out.errors.push_back(it.Path + ": " + (skipped ? devclean::ErrSkipped.message() : r.error().message()));
      continue;
    }
    out.removed.push_back(it.Path);
    // Without a store the removal still counts but leaves no activity, counter or cleanup record.
    if (!deps_.store) continue;
    // An empty reason marks a manual clean; the auto-clean's reads e.g. "Auto-cleaned X (untouched
    // 90+ days)".
    std::string msg = reason.empty() ? "Deleted " + label + " (regenerable)"
                                     : "Auto-cleaned " + label + " (" + reason + ")";
    (void)deps_.store->LogActivity("devclean", it.Path, msg, got.freed);
    (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", got.freed);
    (void)deps_.store->InsertDevCleanup({.Path = it.Path,
                                         .Kind = it.Kind,
                                         .Name = it.Name,
                                         .Project = it.Project,
                                         .ProjectPath = it.ProjectPath,
                                         .RelPath = it.RelPath,
                                         .Bytes = it.Bytes});
  }
  return out;
}

// Builds a changed copy and swaps the pointer, so whoever still holds the old result keeps an
// unchanged one.
void Server::pruneDevResult(const std::vector<std::string>& removed) {
  if (removed.empty()) return;
  std::lock_guard lock(dev_->mu);
  if (!dev_->result) return;
  auto next = std::make_shared<devclean::Result>(*dev_->result);
  std::erase_if(next->Items, [&](const devclean::Item& it) {
    return std::find(removed.begin(), removed.end(), it.Path) != removed.end();
  });
  // Totals are recomputed from what remains, not reduced by what was removed.
  next->TotalBytes = 0;
  std::unordered_map<std::string, int64_t> kept;
  for (const devclean::Item& it : next->Items) {
    next->TotalBytes += it.Bytes;
    kept[it.ProjectPath] += it.Bytes;
  }
  for (devclean::Project& p : next->Projects) {
    auto f = kept.find(p.Path);
    int64_t a = f == kept.end() ? 0 : f->second;
    // Only the folder part changes: Bytes 500 with ArtifactBytes 300 and 100 left gives Bytes 300
    // and ArtifactBytes 100.
    p.Bytes = a + p.Bytes - p.ArtifactBytes;
    p.ArtifactBytes = a;
  }
  dev_->result = std::move(next);
}

void Server::handleDevClean(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "no folders selected");
  if (!body) return;
  std::vector<std::string> paths;
  auto list = body->find("paths");
  bool ok = list != body->end() && list->is_array();
  if (ok) {
    for (const auto& p : *list) {
      // One entry that is not a string rejects the whole selection.
      if (!p.is_string()) {
        ok = false;
        break;
      }
      paths.push_back(p.get<std::string>());
    }
  }
  if (!ok || paths.empty()) {
    writeError(res, 400, "no folders selected");
    return;
  }

  std::unordered_map<std::string, devclean::Item> byPath;
  {
    std::lock_guard lock(dev_->mu);
    // Checked and set under one lock, so two cleans, or a clean and an auto-clean, cannot both
    // start.
    if (dev_->cleaning) {
      writeError(res, 409, "a cleanup is already running");
      return;
    }
    // A copy of the scan's folders taken under the lock; the shared result may be replaced while
    // this clean runs.
    if (dev_->result)
      for (const devclean::Item& it : dev_->result->Items) byPath.emplace(it.Path, it);
    dev_->cleaning = true;
  }
  struct Done {
    DevState& d;
    ~Done() {
      std::lock_guard lock(d.mu);
      d.cleaning = false;
    }
  } done{*dev_};

  std::vector<devclean::Item> items;
  std::vector<std::string> errors;
  int64_t planned = 0;
  for (const std::string& p : paths) {
    // The given path is cleaned and must then equal a scan item's path exactly; anything else is
    // reported, not removed.
    auto f = byPath.find(base::CleanPath(p));
    if (f == byPath.end()) {
      errors.push_back(p + ": not in the latest scan — rescan first");
      continue;
    }
    items.push_back(f->second);
    planned += f->second.Bytes;
  }
  devclean::Job job = deps_.progress->Start("dev", "Deleting developer files");
  // The plan counts only the folders found in the scan.
  job.Plan(static_cast<int64_t>(items.size()), planned);
  DevRemoval r = removeDevItems(items, "", job);
  job.Finish();
  errors.insert(errors.end(), r.errors.begin(), r.errors.end());
  pruneDevResult(r.removed);
  // The event is sent only when at least one folder went.
  if (!r.removed.empty()) {
    deps_.bus->Publish({.Type = "sync",
                        .Message = "Developer files: " + devclean::ReleasedText({r.freed, r.pending}),
                        .Bytes = r.freed});
  }
  nlohmann::ordered_json out;
  out["removed"] = r.removed.size();
  out["freed_bytes"] = r.freed;
  out["pending_bytes"] = r.pending;
  out["message"] = devclean::ReleasedText({r.freed, r.pending});
  // Null rather than an empty list when nothing failed.
  out["errors"] = errors.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(errors);
  job.Record(out);
  writeJSON(res, 200, out);
}

}  // namespace halvora::server
