// The folder archive as the dashboard uses it, as a small interface: the
// developer area archives and restores projects, the app cleaner archives
// applications, both in the dev job slot. Tests script the outcomes
// (testing/fake_archive.h) instead of running a real engine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "db/store.h"
#include "server/dev_job.h"

namespace halvora::server {

// A percentage and the current step's text.
using ArchiveProgress = std::function<void(int percent, const std::string& message)>;
// Deletes the archived folder once its archive is safe.
using ArchiveRemover = std::function<base::Status(const std::string& path)>;

// The archive node, once registered, comes back even with a later failure.
struct ArchiveOutcome {
  std::optional<db::Node> node;
  std::optional<base::Error> error;
  std::vector<ArchiveSkip> skipped;  // what the archive could not hold
};

// A restored folder and what its archive held that did not come back.
struct RestoreOutcome {
  std::string path;
  std::vector<ArchiveSkip> skipped;
};

// The archive's error; else what it saved (the folder's bytes less the
// archive's size) is added to what cleanups have freed, and the folder's
// bytes and what the archive left out are the job's result.
inline base::Result<DevJobDone> CountArchived(const ArchiveOutcome& out, int64_t folder_bytes, db::Store* store) {
  if (out.error) return base::Fail(*out.error);
  if (out.node && store && folder_bytes - out.node->Size > 0) {
    (void)store->AddCounter("dev_cleanup_freed_bytes", folder_bytes - out.node->Size);
  }
  DevJobDone done(folder_bytes);
  done.Skipped = out.skipped;
  return done;
}

class ArchiveControl {
 public:
  virtual ~ArchiveControl() = default;
  virtual ArchiveOutcome ArchiveProject(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                                        const ArchiveProgress& progress) = 0;
  virtual ArchiveOutcome ArchiveApp(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                                    const ArchiveProgress& progress, const ArchiveRemover& remove) = 0;
  virtual base::Result<RestoreOutcome> RestoreProject(const base::Context& ctx, int64_t inode,
                                                      const ArchiveProgress& progress) = 0;
};

// Adapts an engine with those methods. The engine must outlive the server
// (the composition destroys the server first).
template <class Engine>
class ArchiveOf : public ArchiveControl {
 public:
  explicit ArchiveOf(Engine* e) : e_(e) {}
  ArchiveOutcome ArchiveProject(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                                const ArchiveProgress& progress) override {
    auto r = e_->ArchiveProject(ctx, path, expectedBytes, progress);
    return {std::move(r.node), std::move(r.error), Skips(r.skipped)};
  }
  ArchiveOutcome ArchiveApp(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                            const ArchiveProgress& progress, const ArchiveRemover& remove) override {
    auto r = e_->ArchiveApp(ctx, path, expectedBytes, progress, remove);
    return {std::move(r.node), std::move(r.error), Skips(r.skipped)};
  }
  base::Result<RestoreOutcome> RestoreProject(const base::Context& ctx, int64_t inode,
                                              const ArchiveProgress& progress) override {
    auto r = e_->RestoreProject(ctx, inode, progress);
    if (!r) return base::Fail(r.error());
    return RestoreOutcome{std::move(r->path), Skips(r->skipped)};
  }

 private:
  // The engine's named entries; how many more there were, its message says.
  template <class List>
  static std::vector<ArchiveSkip> Skips(const List& list) {
    std::vector<ArchiveSkip> out;
    for (const auto& s : list.named) out.push_back({s.path, s.reason});
    return out;
  }

  Engine* e_;
};

}  // namespace halvora::server
