// Stand-ins for the mount manager and the tiering engine in the dashboard's
// handler tests: a mount state the test sets and hooks that run inside
// Mount and Unmount, and counters of the engine's wake-ups.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/setup/mounter.h"
#include "server/tiering_control.h"

namespace halvora::server::testing {

// Keeps mounted, mounting and the path under one mutex. A test sets the state with Set, scripts
// Mount and Unmount through hooks, and reads back call counts and every requested path.
class FakeMounter : public Mounter {
 public:
  explicit FakeMounter(std::string path) : path_(std::move(path)) {}

  // Counts the call and returns the same three values both as fields and as the JSON view, so the
  // two forms agree.
  MountView Status() override {
    std::lock_guard l(mu_);
    ++statusCalls_;
    nlohmann::ordered_json j;
    j["mounted"] = mounted_;
    j["mounting"] = mounting_;
    j["mount_path"] = path_;
    return {mounted_, mounting_, path_, j};
  }
  base::Status Mount() override {
    std::function<base::Status()> hook;
    {
      std::lock_guard l(mu_);
      ++mountCalls_;
      hook = onMount;
    }
    // The hook was copied under the lock and runs without it, so a hook may call Set or Status
    // without deadlocking.
    base::Status st = hook ? hook() : base::Status{};
    std::lock_guard l(mu_);
    // Only a successful status marks the drive mounted; mounting_ is left as it was.
    if (st) mounted_ = true;
    return st;
  }
  base::Status Unmount() override {
    std::function<base::Status()> hook;
    {
      std::lock_guard l(mu_);
      ++unmountCalls_;
      hook = onUnmount;
    }
    base::Status st = hook ? hook() : base::Status{};
    std::lock_guard l(mu_);
    // A successful unmount clears both flags; a failed one leaves them unchanged.
    if (st) mounted_ = mounting_ = false;
    return st;
  }
  bool SetMountPath(const std::string& p) override {
    std::lock_guard l(mu_);
    // Each request is recorded before the checks, so refused requests show up in pathRequests too.
    pathRequests_.push_back(p);
    // Refused while mounted, while mounting, or while RefuseSetPath is on. In those cases the path
    // stays as it was and false is returned.
    if (mounted_ || mounting_ || refuseSetPath_) return false;
    path_ = p;
    return true;
  }

  // Changes the state directly, without running a hook or counting a Mount or Unmount call.
  void Set(bool mounted, bool mounting) {
    std::lock_guard l(mu_);
    mounted_ = mounted;
    mounting_ = mounting;
  }
  // Refuses the next path changes as a manager that a mount just reached
  // would, while Status still says idle.
  void RefuseSetPath(bool v) {
    std::lock_guard l(mu_);
    refuseSetPath_ = v;
  }
  std::string path() {
    std::lock_guard l(mu_);
    return path_;
  }
  std::vector<std::string> pathRequests() {
    std::lock_guard l(mu_);
    return pathRequests_;
  }
  int mountCalls() {
    std::lock_guard l(mu_);
    return mountCalls_;
  }
  int unmountCalls() {
    std::lock_guard l(mu_);
    return unmountCalls_;
  }
  int statusCalls() {
    std::lock_guard l(mu_);
    return statusCalls_;
  }

  // Run inside Mount / Unmount; their status decides the outcome.
  std::function<base::Status()> onMount;
  std::function<base::Status()> onUnmount;

 private:
  std::mutex mu_;
  std::string path_;
  bool mounted_ = false;
  bool mounting_ = false;
  bool refuseSetPath_ = false;
  std::vector<std::string> pathRequests_;
  int mountCalls_ = 0;
  int unmountCalls_ = 0;
  int statusCalls_ = 0;
};

// Records nudges in atomic counters and lets a test script passes and single-file actions through
// hooks. With no hook, a pass returns an empty PassCount and a single-file action succeeds.
class FakeTiering : public TieringControl {
 public:
  void TriggerUpload() override { ++uploads; }
  // The ignoreDebounce flag is not looked at; every call counts the same.
  PassCount RunUploadPass(const base::Context& ctx, bool) override {
    ++uploadPasses;
    std::function<PassCount(const base::Context&)> fn;
    {
      std::lock_guard l(mu_);
      fn = onUploadPass;
    }
    return fn ? fn(ctx) : PassCount{};
  }
  // The counters are bumped before the lock is taken, and the scripted evictResult is returned as
  // it stands.
  EvictCount RunEvictionPass(bool forceAll) override {
    ++evictionPasses;
    if (forceAll) ++forcedEvictionPasses;
    std::lock_guard l(mu_);
    return evictResult;
  }
  base::Status EvictNode(int64_t inode) override {
    std::function<base::Status(int64_t)> fn;
    {
      std::lock_guard l(mu_);
      // The inode is recorded before the hook runs, so evictions the hook fails are listed too.
      evicted.push_back(inode);
      fn = onEvictNode;
    }
    return fn ? fn(inode) : base::Status{};
  }
  PassCount RunDriftSync(const base::Context& ctx) override {
    ++driftSyncs;
    std::function<PassCount(const base::Context&)> fn;
    {
      std::lock_guard l(mu_);
      fn = onDriftSync;
    }
    return fn ? fn(ctx) : PassCount{};
  }
  base::Status RestoreMacFile(const base::Context& ctx, int64_t inode) override {
    std::function<base::Status(const base::Context&, int64_t)> fn;
    {
      std::lock_guard l(mu_);
      fn = onRestoreMacFile;
    }
    return fn ? fn(ctx, inode) : base::Status{};
  }
  // Each call counted: a settings change re-points the links only when
  // the mount path really moved.
  RepointCount RepointOffloadLinks() override {
    // Reports nothing repointed and nothing failed; the counter is what the tests check.
    ++repoints;
    return {};
  }
  std::atomic<int> repoints{0};
  std::vector<int64_t> Evicted() {
    std::lock_guard l(mu_);
    return evicted;
  }
  // Set before the server starts.
  std::function<PassCount(const base::Context&)> onUploadPass, onDriftSync;
  std::function<base::Status(int64_t)> onEvictNode;
  std::function<base::Status(const base::Context&, int64_t)> onRestoreMacFile;
  EvictCount evictResult;
  // These are atomic because server threads bump them while the test thread reads them.
  std::atomic<int> uploads{0}, uploadPasses{0}, evictionPasses{0}, forcedEvictionPasses{0}, driftSyncs{0};

  void TriggerEvict(bool forceAll) override {
    ++evicts;
    if (forceAll) ++forcedEvicts;
  }
  void TriggerSync() override { ++syncs; }
  void ResetRootCache() override { ++rootResets; }
  base::Result<db::Node> OffloadMacFile(const base::Context& ctx, const scanner::Candidate& c,
                                        const std::string& mountPath, bool mounted) override {
    std::function<base::Result<db::Node>(const base::Context&, const scanner::Candidate&, const std::string&, bool)>
        fn;
    {
      std::lock_guard l(mu_);
      // The candidate's path is recorded before the hook runs, so failed offloads appear in
      // Offloaded as well.
      offloaded.push_back(c.Path);
      fn = onOffload;
    }
    if (fn) return fn(ctx, c, mountPath, mounted);
    // By default only Size and OriginPath are filled from the candidate; every other field of the
    // node keeps its default.
    db::Node n;
    n.Size = c.Size;
    n.OriginPath = c.Path;
    return n;
  }
  std::vector<std::string> Offloaded() {
    std::lock_guard l(mu_);
    return offloaded;
  }

  std::atomic<int> evicts{0}, forcedEvicts{0}, syncs{0}, rootResets{0};
  // What an offload does; by default it succeeds with the candidate's size.
  std::function<base::Result<db::Node>(const base::Context&, const scanner::Candidate&, const std::string&, bool)>
      onOffload;

 private:
  std::mutex mu_;
  std::vector<std::string> offloaded;
  std::vector<int64_t> evicted;
};

}  // namespace halvora::server::testing
