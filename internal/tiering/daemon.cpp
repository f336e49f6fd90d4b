// The engine's frame: construction, the three wake-up triggers, the loops
// that turn tickers and triggers into passes, and the small helpers every
// pass uses (events, disk figures, the provider). The passes themselves live
// in upload.cpp, cloud_ops.cpp, evict.cpp and remote_sync.cpp.
#include "tiering/daemon.h"


#include "base/log.h"
#include "base/sync/sleep.h"
#include "macos/platform.h"
#include "tiering/internal.h"
#include "base/saturating.h"

namespace halvora::tiering {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A ticker in the Go sense: fires every period, and a tick missed while a
// pass ran is not made up later.
struct Ticker {
  // How long one tick lasts; every Advance moves the next tick on by this much.
  std::chrono::milliseconds period;
  // When the next tick is due.
  SteadyClock::time_point next;

  // The first tick comes one whole period after construction, not at once, so a loop does not run
  // a timed pass the moment it starts.
  explicit Ticker(std::chrono::milliseconds p) : period(p), next(SteadyClock::now() + p) {}
  bool Due(SteadyClock::time_point now) const { return now >= next; }
  // Stepping from next, not from now, keeps ticks on their schedule. When a pass outlasted whole
  // periods, the schedule restarts from now instead. Example: a 10 s period with next at 100 s and
  // a pass ending at 135 s gives 110 s, which is past, so next becomes 145 s rather than three
  // catch-up ticks.
  void Advance(SteadyClock::time_point now) {
    next += period;
    if (next <= now) next = now + period;
  }
};

// A non-positive setting falls back: an EvictIntervalMins of 0 waits the 15-minute fallback.
std::chrono::milliseconds Minutes(int64_t mins, int64_t fallback) {
  return base::MinutesToWait(mins > 0 ? mins : fallback);
}

}  // namespace

Daemon::Daemon(std::shared_ptr<db::Store> store, std::shared_ptr<DriveFiles> files,
               std::shared_ptr<config::Live> cfg, std::shared_ptr<events::Bus> bus,
               gdrive::ProviderGetter providerFn, Options opts)
    : store_(std::move(store)),
      fs_(std::move(files)),
      cfg_(std::move(cfg)),
      bus_(std::move(bus)),
      providerFn_(std::move(providerFn)),
      opts_(std::move(opts)) {
  // Filled here so diskUsage() can call opts_.diskUsage without testing it.
  if (!opts_.diskUsage) opts_.diskUsage = macos::CurrentPlatform()->disk_usage;
  wakeGate_->engine = this;
  if (fs_) {
    // The callback holds the gate, not this, so it may run after the engine is gone. Under the
    // gate's lock it reaches the engine only while the gate names one.
    fs_->SetOnWriteClose([gate = wakeGate_] {
      std::lock_guard lock(gate->mu);
      if (gate->engine) gate->engine->TriggerUpload();
    });
  }
}

Daemon::~Daemon() {
  {
    // The gate is closed first, under its lock. A callback already inside finishes before teardown
    // goes on, and any later one finds no engine.
    std::lock_guard lock(wakeGate_->mu);
    wakeGate_->engine = nullptr;
  }
  if (fs_) fs_->SetOnWriteClose({});
  // Joins the loops only after no filesystem callback can trigger into them.
  Stop();
}

std::unique_ptr<Daemon> NewDaemon(std::shared_ptr<db::Store> store, std::shared_ptr<DriveFiles> files,
                                  std::shared_ptr<config::Live> cfg, std::shared_ptr<events::Bus> bus,
                                  gdrive::ProviderGetter providerFn, Options opts) {
  return std::make_unique<Daemon>(std::move(store), std::move(files), std::move(cfg), std::move(bus),
                                  std::move(providerFn), std::move(opts));
}

void Daemon::SetMountStatusFunc(MountStatusFn fn) {
  std::lock_guard lock(hookMu_);
  mountStatusFn_ = std::move(fn);
}

void Daemon::SetAutoOffloadHook(AutoOffloadFn fn) {
  std::lock_guard lock(hookMu_);
  autoOffloadFn_ = std::move(fn);
}

// The triggers hold one value. A request made while one is pending is dropped, so a pending
// TriggerEvict's forceAll is kept over a later one's.
void Daemon::TriggerUpload() { uploadTrigger_.TrySend(true); }
void Daemon::TriggerEvict(bool forceAll) { evictTrigger_.TrySend(forceAll); }
void Daemon::TriggerSync() { syncTrigger_.TrySend(true); }

void Daemon::ResetRootCache() {
  {
    std::lock_guard lock(mu_);
    rootFolder_.clear();
  }
  {
    // A sign-in or a switch is the moment to try again what failed before
    // it, rather than after the rest of its wait.
    std::lock_guard lock(opMu_);
    opNextTry_.clear();
  }
  NoteProviderChange();
}

// A second Start while loops run does nothing. A fresh stop source is needed because one that was
// stopped stays stopped.
void Daemon::Start(const base::Context& ctx) {
  std::lock_guard lock(runMu_);
  if (!tasks_.empty()) return;
  stopSource_ = std::stop_source();
  if (ctx.stop.stop_possible()) {
    // Cancelling the caller's context requests our stop; the callback copy shares the source's
    // state.
    parentStop_.emplace(ctx.stop, std::function<void()>([src = stopSource_]() mutable { src.request_stop(); }));
  }
  auto token = stopSource_.get_token();
  // All four loops watch the same token, so one request ends them all.
  tasks_.emplace_back([this, token] { uploadLoop(token); });
  tasks_.emplace_back([this, token] { evictLoop(token); });
  tasks_.emplace_back([this, token] { syncLoop(token); });
  tasks_.emplace_back([this, token] { moveLoop(token); });
}

// runMu_ is held across the joins, so a Start cannot add loops while they end. Clearing tasks_
// lets a later Start run again.
void Daemon::Stop() {
  std::lock_guard lock(runMu_);
  stopSource_.request_stop();
  for (auto& t : tasks_) {
    if (t.joinable()) t.join();
  }
  tasks_.clear();
  parentStop_.reset();
}

void Daemon::uploadLoop(std::stop_token stop) {
  Ticker tick(opts_.uploadPeriod);
  base::Context ctx = base::Context::Background().WithStop(stop);
  while (!stop.stop_requested()) {
    auto next = tick.next;
    // drainRetryAt_ holds steady-clock ticks since the epoch. An early retry pulls the wait in
    // when it is sooner than the tick.
    if (auto retry = drainRetryAt_.load(); retry != 0) {
      next = std::min(next, SteadyClock::time_point(SteadyClock::duration(retry)));
    }
    // A deadline already past gives a zero wait.
    auto wait = std::max(next - SteadyClock::now(), SteadyClock::duration::zero());
    auto woken = uploadTrigger_.ReceiveFor(wait, stop);
    if (stop.stop_requested()) break;
    // A triggered pass ignores the debounce and leaves the ticker alone.
    if (woken) {
      (void)uploadPass(ctx, true, true);
      continue;
    }
    auto now = SteadyClock::now();
    if (auto retry = drainRetryAt_.load();
        retry != 0 && SteadyClock::time_point(SteadyClock::duration(retry)) <= now) {
      // Cloud operations that a busy cloud turned away are due again (the
      // timed pass, when due too, takes them).
      drainRetryAt_.store(0);
      // When the tick is due as well, control falls through so one pass serves both.
      if (!tick.Due(now)) {
        (void)uploadPass(ctx, false, true);
        continue;
      }
    }
    if (tick.Due(now)) {
      tick.Advance(now);
      (void)uploadPass(ctx, false, true);
    }
  }
}

// The hooks are copied under hookMu_ and called after it is released, so a long offload never
// holds the lock the setters take.
void Daemon::afterEviction(const base::Context& ctx, bool checkPressure) {
  MountStatusFn status;
  AutoOffloadFn offload;
  {
    std::lock_guard lock(hookMu_);
    status = mountStatusFn_;
    offload = autoOffloadFn_;
  }
  if (!status) return;
  if (checkPressure && !isUnderDiskPressure()) return;
  auto [path, mounted] = status();
  // With no mount-status hook nothing is offloaded. checkPressure, true only for triggered
  // eviction, limits the offload to disk pressure.
  if (offload) offload(ctx, path, mounted, kAutoOffloadBatch);
}

void Daemon::evictLoop(std::stop_token stop) {
  // Read once when the loop starts, so a later settings change takes effect only at the next
  // Start.
  auto agePeriod = opts_.evictPeriod > 0ms ? opts_.evictPeriod : Minutes(cfg_->Get()->EvictIntervalMins, 15);
  Ticker age(agePeriod);
  Ticker pressure(opts_.pressurePeriod);
  // Shares the loop's stop token; the jthread joins when the loop returns.
  std::jthread probe([this, stop] { startupProbe(stop); });
  base::Context ctx = base::Context::Background().WithStop(stop);
  while (!stop.stop_requested()) {
    // The loop sleeps until the sooner of its two tickers, or until a trigger.
    auto wait = std::max(std::min(age.next, pressure.next) - SteadyClock::now(), SteadyClock::duration::zero());
    auto woken = evictTrigger_.ReceiveFor(wait, stop);
    if (stop.stop_requested()) break;
    if (woken) {
      automaticEviction(ctx, *woken, true);
      continue;
    }
    auto now = SteadyClock::now();
    // A pressure tick evicts only under pressure, while an age tick always does. Both may run in
    // one wake.
    if (pressure.Due(now)) {
      pressure.Advance(now);
      if (isUnderDiskPressure()) automaticEviction(ctx, false, false);
    }
    if (age.Due(now)) {
      age.Advance(now);
      automaticEviction(ctx, false, false);
    }
  }
}

void Daemon::automaticEviction(const base::Context& ctx, bool forceAll, bool checkPressure) {
  // A non-empty reason skips both the eviction pass and the offload.
  if (!automaticMovesOff().empty()) return;
  (void)RunEvictionPass(forceAll);
  afterEviction(ctx, checkPressure);
}

std::string Daemon::whyMovesFreeNothing() {
  return opts_.movesFreeNothing ? opts_.movesFreeNothing() : std::string();
}

std::string Daemon::automaticMovesOff() {
  std::string why = whyMovesFreeNothing();
  std::lock_guard lock(offReasonMu_);
  // Logs only when the reason changes. Going back to "" resets it, so the same reason is logged
  // again when it returns.
  if (why != offReasonLogged_) {
    if (!why.empty()) base::Logf("Automatic eviction and offload are off: %s", why.c_str());
    offReasonLogged_ = why;
  }
  return why;
}

void Daemon::startupProbe(std::stop_token stop) {
  if (!base::SleepFor(stop, opts_.startupProbeDelay)) return;
  // One check shortly after start, so pressure present at launch does not wait for the first
  // pressure tick.
  if (isUnderDiskPressure()) TriggerEvict(false);
}

void Daemon::syncLoop(std::stop_token stop) {
  auto period = opts_.changesPeriod > 0ms ? opts_.changesPeriod : Minutes(cfg_->Get()->ChangesPollMins, 3);
  Ticker tick(period);
  base::Context ctx = base::Context::Background().WithStop(stop);
  while (!stop.stop_requested()) {
    auto wait = std::max(tick.next - SteadyClock::now(), SteadyClock::duration::zero());
    auto woken = syncTrigger_.ReceiveFor(wait, stop);
    if (stop.stop_requested()) break;
    // A triggered sync uploads before reading remote changes, while a timed tick only reads
    // changes.
    if (woken) {
      (void)uploadPass(ctx, true, true);
      (void)RunDriftSync(ctx);
      continue;
    }
    auto now = SteadyClock::now();
    if (tick.Due(now)) {
      tick.Advance(now);
      (void)RunDriftSync(ctx);
    }
  }
}

void Daemon::report(const std::string& type, const std::string& path, const std::string& message, int64_t bytes,
                    bool activity, int progress) {
  // Only activity reports become store rows; every report is published on the bus.
  if (activity) (void)store_->LogActivity(type, path, message, bytes);
  events::Event e;
  e.Type = type;
  e.Path = path;
  e.Message = message;
  e.Progress = progress;
  e.Bytes = bytes;
  bus_->Publish(std::move(e));
}

macos::DiskUsageInfo Daemon::diskUsage(const config::Config& cfg) { return opts_.diskUsage(cfg.CacheDir); }

// Null when there is no getter, it gives none, or the provider is not signed in.
std::shared_ptr<gdrive::Provider> Daemon::connectedProvider() {
  auto p = providerFn_ ? providerFn_() : nullptr;
  if (!p || !p->IsAuthenticated()) return nullptr;
  return p;
}

bool Daemon::isUnderDiskPressure() { return isUnderDiskPressure(*cfg_->Get()); }

bool Daemon::isUnderDiskPressure(const config::Config& cfg) {
  auto du = diskUsage(cfg);
  // The free-space test applies only when the volume reported a size, so a failed reading counts
  // as no pressure.
  if (du.TotalBytes > 0 && du.FreePercent < static_cast<double>(cfg.MinFreeDiskPercent)) return true;
  auto stats = store_->Stats();
  if (!stats) return false;
  // Example: a CacheCapGB of 10 gives 10737418240 bytes; SaturatingMul keeps a huge setting from
  // wrapping. A cap of 0 or less disables this test.
  int64_t cap = base::SaturatingMul(cfg.CacheCapGB, int64_t{1} << 30);
  return cap > 0 && stats->LocalCacheBytes > cap;
}

std::optional<std::string> Daemon::cloudParentOf(int64_t parentInode, const std::string& rootID) {
  // A parent that cannot be read falls back to the root id. A parent with no cloud id yet gives
  // none, so the child waits.
  if (parentInode == db::RootInode) return rootID;
  auto parent = store_->GetNodeByInode(parentInode);
  if (!parent) return rootID;
  if (!parent->GDriveID.empty()) return parent->GDriveID;
  return std::nullopt;
}

std::optional<std::string> Daemon::cloudParentOf(gdrive::Provider& p, int64_t parentInode,
                                                 const std::string& rootID) {
  auto id = cloudParentOf(parentInode, rootID);
  // A parent still in the other cloud counts as not made yet, and the move pass is woken to make
  // it.
  if (id && isForeign(p, *id)) {
    NoteProviderChange();  // the folder's new one is made by the move pass
    return std::nullopt;
  }
  return id;
}

std::string SafeRemoteName(const std::string& name) {
  std::string out = name;
  // Example: "a/b" becomes "a_b", ".." becomes "_..", and "" becomes "_".
  for (char& c : out) {
    if (c == '/' || c == '\0') c = '_';
  }
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

}  // namespace halvora::tiering
