// Recently Deleted: the list, restore and purge of a selection, and the
// loop that drops entries past the keep period. The work itself is the
// unified drive's; these only walk the selection and report each outcome.
#include <string>
#include <vector>

#include <httplib.h>

#include "base/sync/sleep.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/plural.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// Here the number only feeds the list's "keep_days" field; the expiry loop below passes no period
// to the drive.
constexpr int kKeepDays = 30;

// The "ids" of a restore or purge; nothing, with the request answered,
// when the method is wrong or nothing usable was selected.
std::optional<std::vector<int64_t>> decodeIDs(const httplib::Request& req, httplib::Response& res) {
  // RequireMethod answers a wrong method itself, with 405 "POST required", so the caller only has
  // to return.
  if (!RequireMethod(req, res, "POST")) return std::nullopt;
  // Parsing does not throw: a body that is not JSON, such as "nope", yields a value that is not an
  // object and ends as 400 "nothing selected".
  auto j = nlohmann::json::parse(req.body, nullptr, false);
  std::vector<int64_t> ids;
  bool ok = j.is_object();
  if (ok) {
    auto it = j.find("ids");
    // A missing or null "ids" leaves the list empty, so {} is refused as nothing selected.
    if (it != j.end() && !it->is_null()) {
      ok = it->is_array();
      for (size_t i = 0; ok && i < it->size(); ++i) {
        const auto& v = (*it)[i];
        // One entry that is not an integer, such as the string "5", rejects the whole selection
        // rather than dropping that entry.
        ok = v.is_number_integer();
        if (ok) ids.push_back(v.get<int64_t>());
      }
    }
  }
  if (!ok || ids.empty()) {
    writeError(res, 400, "nothing selected");
    return std::nullopt;
  }
  return ids;
}

}  // namespace

// Any method is answered here; the total is the sum of every row's Size, e.g. 10 + 32 = 42.
void Server::handleDeletedList(const httplib::Request&, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  auto rows = deps_.store->ListDeleted(0);
  if (!rows) {
    writeError(res, 500, rows.error().message());
    return;
  }
  auto files = nlohmann::ordered_json::array();
  int64_t total = 0;
  for (const auto& d : *rows) {
    files.push_back(db::ToJSON(d));
    total += d.Size;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"files", files}, {"total_bytes", total}, {"keep_days", kKeepDays}});
}

void Server::handleDeletedRestore(const httplib::Request& req, httplib::Response& res) {
  auto ids = decodeIDs(req, res);
  if (!ids) return;
  auto restored = nlohmann::ordered_json::array();
  auto errors = nlohmann::ordered_json::array();
  // Each id is tried on its own: a failure is added to "errors" and the loop goes on, and the
  // answer stays 200 even when every id fails.
  for (int64_t id : *ids) {
    if (!deps_.drive) {
      errors.push_back("the drive is not available");
      continue;
    }
    auto n = deps_.drive->RestoreDeleted(requestContext(), id);
    if (n) {
      restored.push_back(n->Path);
    } else {
      errors.push_back(n.error().message());
    }
  }
  // Only a restore that brought something back nudges the upload and sends a single files_changed
  // event for the whole batch, e.g. "Restored 1 file".
  if (!restored.empty()) {
    triggerUpload();
    deps_.bus->Publish(events::Event{.Type = "files_changed",
                                     .Message = "Restored " + plural(static_cast<int64_t>(restored.size()), "file")});
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"restored", restored}, {"errors", errors}});
}

void Server::handleDeletedPurge(const httplib::Request& req, httplib::Response& res) {
  auto ids = decodeIDs(req, res);
  if (!ids) return;
  int64_t purged = 0;
  auto errors = nlohmann::ordered_json::array();
  for (int64_t id : *ids) {
    if (!deps_.drive) {
      errors.push_back("the drive is not available");
      continue;
    }
    if (auto s = deps_.drive->PurgeDeleted(requestContext(), id); s) {
      ++purged;
    } else {
      errors.push_back(s.error().message());
    }
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"purged", purged}, {"errors", errors}});
}

// The first expiry runs at once, then one after each period; SleepFor returning false on stop ends
// the loop, and a failed expiry just waits for the next round.
void Server::deletedLoop(std::stop_token stop) {
  if (!deps_.drive) return;
  do {
    (void)deps_.drive->ExpireDeleted();
  } while (base::SleepFor(stop, opts_.deletedExpiryPeriod));
}

}  // namespace halvora::server
