// The folder archive as the handler tests script it: each call is recorded,
// may wait on a gate, and answers what the test set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/gate.h"
#include "server/archive_control.h"

namespace halvora::server::testing {

class FakeArchive : public ArchiveControl {
 public:
  struct Call {
    std::string kind;  // "project", "app" or "restore"
    std::string path;
    int64_t expected = 0;
    int64_t inode = 0;
  };

  ArchiveOutcome ArchiveProject(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                                const ArchiveProgress& progress) override {
    record({"project", path, expectedBytes, 0});
    progress(46, "Verifying archive…");
    if (hold) (void)hold->Wait(ctx);
    return outcome;
  }
  ArchiveOutcome ArchiveApp(const base::Context& ctx, const std::string& path, int64_t expectedBytes,
                            const ArchiveProgress& progress, const ArchiveRemover& remove) override {
    record({"app", path, expectedBytes, 0});
    progress(46, "Verifying archive…");
    if (hold) (void)hold->Wait(ctx);
    if (!outcome.error && remove) {
      if (auto s = remove(path); !s) return {outcome.node, s.error()};
    }
    return outcome;
  }
  base::Result<RestoreOutcome> RestoreProject(const base::Context& ctx, int64_t inode,
                                              const ArchiveProgress& progress) override {
    record({"restore", "", 0, inode});
    progress(60, "Unpacking…");
    if (hold) (void)hold->Wait(ctx);
    if (outcome.error) return base::Fail(*outcome.error);
    return RestoreOutcome{restored, outcome.skipped};
  }

  std::vector<Call> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }

  // When set, every call waits for it: a test holds a job in the slot.
  std::shared_ptr<base::testing::Gate> hold;
  ArchiveOutcome outcome;
  std::string restored;

 private:
  void record(Call c) {
    std::lock_guard l(mu_);
    calls_.push_back(std::move(c));
  }
  std::mutex mu_;
  std::vector<Call> calls_;
};

}  // namespace halvora::server::testing
