// The duplicate finder's endpoints: a background scan of the everyday
// folders that also knows the drive's copies, and the removal of selected
// local copies.
//
// A drive copy counts as a surviving copy only while the drive holds that
// very content in the cloud: the node at its path has the group's MD5 and a
// cloud id, and is not waiting for an upload (its cloud copy would be older
// than what the drive shows).
#include <algorithm>
#include <cctype>
#include <shared_mutex>

#include "base/log.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/plural.h"
#include "server/server.h"
#include "server/tools/tool_state.h"

namespace halvora::server {
namespace {

// Compares two hex strings without regard to letter case, so "ab12" matches "AB12", while strings
// of different lengths never match. Each char is cast to unsigned char before tolower, because
// passing a negative char value to tolower is undefined.
bool SameHex(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The caller must hold s.mu. A null result is written as JSON null, meaning no scan has finished
// yet, and error is an empty string after a scan that succeeded.
void WriteSnapshot(httplib::Response& res, const dupeState& s) {
  nlohmann::ordered_json j;
  j["scanning"] = s.scanning;
  j["busy"] = s.busy;
  j["progress"] = s.progress;
  j["result"] = s.result ? nlohmann::ordered_json(*s.result) : nlohmann::ordered_json();
  j["error"] = s.err;
  writeJSON(res, 200, j);
}

}  // namespace

std::shared_ptr<dupeState> Server::newDupeState() { return std::make_shared<dupeState>(); }

// Returns at once while a scan or a removal runs, so only one worker ever replaces result. The
// flags are set under the lock before the worker starts, so a second request already sees scanning
// as true.
void Server::startDupeScan() {
  {
    std::lock_guard lock(dupes_->mu);
    if (dupes_->scanning || dupes_->busy) return;
    dupes_->scanning = true;
    dupes_->err.clear();
    dupes_->progress = dupes::Progress{"listing", 0, 0};
  }
  // The mount and the configured cache folder are skipped so that the drive's own files are not
  // counted as local copies. The vector is captured by value because the worker outlives this
  // call.
  std::vector<std::string> skip{mountPath(), deps_.cfg->Get()->CacheDir};
  startBackground([this, skip](std::stop_token stop) {
    std::vector<dupes::CloudFile> cloud;
    // Without a store the scan runs with no drive copies. A failed listing is only logged, and the
    // scan goes on as if the drive held none.
    if (deps_.store) {
      if (auto nodes = deps_.store->ListHashedFiles(dupes::kMinBytes)) {
        for (const db::Node& n : *nodes) cloud.push_back({n.Path, n.MD5Hash, n.Size, n.Mtime});
      } else {
        base::Logf("duplicate scan: drive files: %s", nodes.error().message().c_str());
      }
    }
    // Each progress report takes the lock, so a snapshot never shows a half-written progress
    // record.
    auto r = dupes::Scan(base::Context{stop, std::nullopt}, dupes::DefaultRoots(), skip, cloud,
                         [this](const dupes::Progress& p) {
                           std::lock_guard lock(dupes_->mu);
                           dupes_->progress = p;
                         });
    // Stays 0 when the scan fails, so the event still fires, with zero bytes.
    int64_t wasted = 0;
    {
      std::lock_guard lock(dupes_->mu);
      dupes_->scanning = false;
      if (r) {
        dupes_->result = *r;
        wasted = (*r)->Wasted;
      } else {
        dupes_->err = r.error().message();
      }
    }
    deps_.bus->Publish(events::Event{.Type = "dupe_scan", .Message = "Duplicate scan finished", .Bytes = wasted});
  });
}

void Server::handleDupeScan(const httplib::Request& req, httplib::Response& res) {
  // Only the exact value "1" forces a rescan.
  bool refresh = req.get_param_value("refresh") == "1";
  bool start;
  {
    std::lock_guard lock(dupes_->mu);
    // A plain GET starts a scan only when there is no result and none is running. A failed scan
    // leaves result null, so the next GET tries again.
    start = refresh || (!dupes_->result && !dupes_->scanning);
  }
  // Called without the lock held, because startDupeScan takes the same non-recursive mutex itself.
  if (start) startDupeScan();
  // The snapshot is taken after the start, so the first answer already shows scanning as true with
  // "listing" progress.
  std::lock_guard lock(dupes_->mu);
  WriteSnapshot(res, *dupes_);
}

void Server::handleDupeRemove(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "no files selected");
  if (!body) return;
  std::vector<std::string> paths;
  auto it = body->find("paths");
  if (it != body->end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) {
        // A single non-string entry empties the list, so the whole request is refused with 400
        // rather than acting on only part of the selection.
        paths.clear();
        break;
      }
      paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) {
    writeError(res, 400, "no files selected");
    return;
  }

  std::shared_ptr<dupes::Result> result;
  {
    std::lock_guard lock(dupes_->mu);
    if (dupes_->busy || dupes_->scanning) {
      writeError(res, 409, "wait for the scan to finish");
      return;
    }
    // Sets busy and copies the result pointer under the lock, then runs the removal unlocked. busy
    // keeps scans and other removals out until the prune below, and the shared_ptr keeps the
    // result alive meanwhile.
    dupes_->busy = true;
    result = dupes_->result;
  }
  dupes::CloudCheck check;
  if (deps_.store) {
    check = [store = deps_.store](const std::string& path, const std::string& md5) {
      auto n = store->GetNodeByPath(path);
      // A failed lookup, for example of a node that was deleted, makes the check false.
      return n && !n->IsDir && SameHex(n->MD5Hash, md5) && !n->GDriveID.empty() && n->State != "DIRTY";
    };
  }
  dupes::Report rep = dupes::Remove(result.get(), paths, check);

  // The activity row and the counter are written only when bytes were freed. A failed log is only
  // logged, and a failed counter update is ignored.
  if (rep.Freed > 0 && deps_.store) {
    if (auto st = deps_.store->LogActivity("devclean", "/duplicates",
                                           "Removed " + plural(rep.Removed, "duplicate file"), rep.Freed);
        !st) {
      base::Logf("duplicate removal: activity: %s", st.error().message().c_str());
    }
    (void)deps_.store->AddCounter("dev_cleanup_freed_bytes", rep.Freed);
  }
  {
    std::lock_guard lock(dupes_->mu);
    // Drops the paths in rep.Done from the kept result under the lock, so the next GET no longer
    // lists them.
    dupes::Prune(result.get(), rep.Done);
    dupes_->busy = false;
  }
  writeJSON(res, 200, nlohmann::ordered_json(rep));
}

}  // namespace halvora::server

namespace halvora::server {

Server::DupeGlance Server::dupeGlance() {
  std::lock_guard lock(dupes_->mu);
  DupeGlance g;
  g.scanning = dupes_->scanning;
  if (const auto& r = dupes_->result) {
    g.has = true;
    g.scannedAt = r->ScannedAt;
    g.wasted = r->Wasted;
    for (const dupes::Group& grp : r->Groups)
      if (grp.Bytes > 0) g.extraCopies += grp.Wasted / grp.Bytes;
  }
  return g;
}

}  // namespace halvora::server
