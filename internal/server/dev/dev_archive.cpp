// A project to the drive's archive and back, in the dev job slot. The
// project must be one of the latest scan: its size there is what the page
// showed the user, and what the job reports as saved.
#include "base/files.h"
#include "server/dev/dev_state.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/scan_lookup.h"

namespace halvora::server {
namespace {

// The body's member, or its fallback when the body cannot be read: these
// routes judge what they find rather than refuse the request.
nlohmann::json LenientBody(const httplib::Request& req) {
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  return body.is_object() ? body : nlohmann::json::object();
}

std::string LastElement(const std::string& path) {
  const std::string clean = base::CleanPath(path);
  return clean.substr(clean.rfind('/') + 1);
}

}  // namespace

void Server::handleDevArchive(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  const std::string path = base::CleanPath(GetString(LenientBody(req), "project_path").value_or(""));
  std::optional<devclean::Project> project = FindScanned(*dev_, &devclean::Result::Projects, path);
  if (!project) {
    writeError(res, 400, "project not found in the latest scan — rescan first");
    return;
  }
  startArchiveJob(res, "archive", project->Name,
                  [archive = deps_.archive, store = deps_.store, p = *project](
                      const base::Context& ctx, const DevJobProgress& progress) -> base::Result<DevJobDone> {
                    return CountArchived(archive->ArchiveProject(ctx, p.Path, p.SourceBytes, progress), p.Bytes,
                                         store.get());
                  });
}

void Server::handleDevRestore(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  const int64_t inode = GetInt(LenientBody(req), "inode").value_or(0);
  auto node = deps_.store ? deps_.store->GetNodeByInode(inode) : base::Result<db::Node>(base::Fail("no store"));
  if (!node) {
    writeError(res, 404, "archive not found");
    return;
  }
  startArchiveJob(res, "restore", LastElement(node->OriginPath),
                  [archive = deps_.archive, inode](const base::Context& ctx,
                                                   const DevJobProgress& progress) -> base::Result<DevJobDone> {
                    auto r = archive->RestoreProject(ctx, inode, progress);
                    if (!r) return base::Fail(r.error());
                    DevJobDone done;
                    done.Skipped = std::move(r->skipped);
                    return done;
                  });
}

// The archive is checked here, before the job starts: the runs dereference
// it without looking.
void Server::startArchiveJob(httplib::Response& res, std::string kind, std::string name, DevJobRun run) {
  if (!deps_.archive) {
    writeError(res, 503, "folder archive not available");
    return;
  }
  if (!startDevJob(std::move(kind), std::move(name), std::move(run))) {
    writeError(res, 409, "another archive or restore is already running");
    return;
  }
  writeJSON(res, 202, ToJSON(devJobSnapshot()));
}

}  // namespace halvora::server
