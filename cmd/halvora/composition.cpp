#include "cmd/halvora/composition.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/heap.h"
#include "base/log.h"
#include "base/sync/sleep.h"
#include "cmd/halvora/environment.h"
#include "cmd/halvora/instance.h"
#include "cmd/halvora/saved_settings.h"
#include "cmd/halvora/unified_fs_files.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/google_client.h"
#include "gdrive/router.h"
#include "gdrive/same_disk.h"
#include "gdrive/simulated.h"
#include "macos/disk_usage.h"
#include "macos/launch_agent.h"
#include "macos/opener.h"
#include "macos/platform.h"
#include "server/server.h"
#include "tiering/daemon.h"
#include "vfs/drive_identity.h"
#include "vfs/mount_manager.h"
#include "vfs/unified_fs.h"

namespace halvora::cmd {

using base::Logf;

namespace {
constexpr auto kAutoMountPeriod = std::chrono::seconds(20);
constexpr auto kSignInLoadLimit = std::chrono::seconds(3);
// How many of the changes waiting for Google the status names one by one.
constexpr int64_t kPendingShown = 20;

// The dashboard spools upload parts as ".upload-*" files in the cache
// folder, and a copy moving between clouds passes through ".move-*"; both
// are removed when their work ends, but a crash leaves them for ever. Run
// under the instance lock, before anything starts, so no such work of this
// daemon can be in progress.
void RemoveBrokenUploads(const std::string& cacheDir) {
  DIR* d = ::opendir(cacheDir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name.starts_with(".upload-") || name.starts_with(".move-")) (void)::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

}  // namespace

void ReportAlreadyRunning(const config::Config& cfg, const EntryFlags& flags, const std::string& lock_path) {
  std::string running = RecordedDashboard(lock_path);
  std::string url = "http://" + (running.empty() ? cfg.ListenAddr : running);
  Logf("Halvora is already running (dashboard: %s).", url.c_str());
  if (macos::IsLaunchAgentInstalled()) {
    Logf("It is managed by the launchd agent, which restarts it automatically. Logs: %s/daemon.err.log",
         cfg.CacheDir.c_str());
    base::Log("To run it in this terminal instead: make agent-stop && ./build/cmd/halvora/halvora   "
              "(re-enable later with: make agent-start)");
  }
  if (!flags.no_browser) (void)macos::OpenURL(url);
}

struct Composition::Impl {
  EntryFlags flags;
  std::shared_ptr<config::Live> cfg;
  std::shared_ptr<db::Store> store;
  std::shared_ptr<events::Bus> bus;
  std::shared_ptr<gdrive::Client> gclient;
  std::shared_ptr<gdrive::SimulatedProvider> sim;
  gdrive::ProviderGetter provider;
  // Why a move to the active cloud gives the disk nothing back ("" when it
  // frees space); the engine and the dashboard ask it as they go, since
  // the active cloud changes with Setup.
  std::function<std::string()> movesFreeNothing;
  std::shared_ptr<vfs::UnifiedFS> fs;
  std::shared_ptr<UnifiedFSFiles> files;
  std::shared_ptr<vfs::MountManager> mounts;
  std::unique_ptr<tiering::Daemon> tier;
  std::unique_ptr<server::Server> srv;

  std::stop_source root;
  std::jthread browser;
  std::jthread autoMount;
  std::jthread memoryTrim;
  std::thread serving;

  // Start's steps, in order; each uses only what the ones before made.
  base::Status openStore(const config::Config& c);
  void loadSettings(config::Config& c);
  void makeProviders(const config::Config& c);
  void makeDrive(const config::Config& c);
  void makeEngine();
  void followMountPath();
  base::Status makeServer();
  void startTasks(const config::Config& c);

  void autoMountTask(std::stop_token stop);
};

Composition::Composition(config::Config cfg, EntryFlags flags) : impl_(std::make_unique<Impl>()) {
  impl_->flags = std::move(flags);
  impl_->cfg = std::make_shared<config::Live>(std::move(cfg));
}

Composition::~Composition() = default;

base::Status Composition::Start() {
  Impl& m = *impl_;
  config::Config cfg = *m.cfg->Get();
  ApplyToolOverrideFromEnv();
  ApplySystemRootFromEnv();
  if (auto r = m.openStore(cfg); !r) return r;
  RemoveBrokenUploads(cfg.CacheDir);
  m.loadSettings(cfg);
  m.makeProviders(cfg);
  m.makeDrive(cfg);
  m.makeEngine();
  m.followMountPath();
  if (auto r = m.makeServer(); !r) return r;
  m.startTasks(cfg);
  return {};
}

base::Status Composition::Impl::openStore(const config::Config& c) {
  auto opened = db::Open(c.DBPath(), c.BlobsDir());
  if (!opened) {
    Logf("Failed to open SQLite metadata store: %s", opened.error().what());
    return base::Fail(opened.error());
  }
  store = std::shared_ptr<db::Store>(std::move(*opened));
  store->BackfillDevFreed();
  store->BackfillDevCleanups();
  return {};
}

// The settings saved from the dashboard go over the defaults and flags (an
// explicit -mount wins over the saved mount path).
void Composition::Impl::loadSettings(config::Config& c) {
  nlohmann::json saved_json;
  if (auto r = store->LoadJSON("user_config", &saved_json); r.found && !r.error) {
    config::Config saved;
    if (config::FromJSON(saved_json, &saved)) ApplySavedSettings(c, saved, flags.mount_given);
  }
  cfg->Set(c);
}

void Composition::Impl::makeProviders(const config::Config& c) {
  gclient = std::make_shared<gdrive::Client>(c.CredentialsPath(), c.TokenPath(), GoogleSettingsFromEnv());
  // A saved sign-in is checked against Google; an unreachable network must
  // not hold the daemon's start for long.
  (void)gclient->TryLoadSavedAuth(base::Context{}.WithTimeout(kSignInLoadLimit));
  (void)base::MakeDirs(c.SimulatedCloudDir(), 0700);
  sim = gdrive::NewSimulatedProvider(c);
  const std::string home = macos::CurrentPlatform()->home_dir();
  sim->SetRoom([cloudDir = c.SimulatedCloudDir(), cacheDir = c.CacheDir, home] {
    return gdrive::RoomBeside(cloudDir, {cacheDir, home});
  });
  std::string chosen;
  if (auto v = store->GetKV(config::kProviderChosenKey)) chosen = *v;
  if (std::string mode = StartupProviderMode(c.ProviderMode, gclient->IsAuthenticated(), chosen);
      mode != c.ProviderMode) {
    cfg->Update([&](config::Config& u) { u.ProviderMode = mode; });
  }
  provider = [live = cfg, google = gclient, simulated = sim]() -> std::shared_ptr<gdrive::Provider> {
    return gdrive::ActiveProvider(live->Get()->ProviderMode, google, simulated);
  };
  movesFreeNothing = [active = provider, cloudDir = c.SimulatedCloudDir(), cacheDir = c.CacheDir,
                      home]() -> std::string {
    auto p = active();
    return gdrive::WhyMovesFreeNothing(p ? p->Name() : std::string(), cloudDir, {cacheDir, home});
  };
}

void Composition::Impl::makeDrive(const config::Config& c) {
  bus = std::make_shared<events::Bus>();
  fs = std::make_shared<vfs::UnifiedFS>(store, cfg, bus, provider);
  vfs::MountManager::Options mountOpts;
  mountOpts.cacheDir = c.CacheDir;
  // A port file lies in its daemon's cache folder.
  mountOpts.daemonOfPortFile = [](const std::string& portFile) {
    const auto slash = portFile.rfind('/');
    return slash == std::string::npos ? std::string() : RunningDaemonOf(portFile.substr(0, slash));
  };
  if (auto id = vfs::LoadDriveIdentity(c.CacheDir)) {
    mountOpts.driveIdentity = *id;
  } else {
    Logf("Drive identity unavailable: %s", id.error().what());
  }
  mounts = vfs::NewMountManager(fs, bus, c.MountPath, std::move(mountOpts));
}

void Composition::Impl::makeEngine() {
  files = std::make_shared<UnifiedFSFiles>(*fs);
  tiering::Options opts;
  opts.movesFreeNothing = movesFreeNothing;
  tier = tiering::NewDaemon(store, files, cfg, bus, provider, std::move(opts));
  tier->SetMountStatusFunc([m = mounts]() -> std::pair<std::string, bool> {
    auto s = m->Status();
    return {s.MountPath, s.Mounted};
  });
  tier->SetAutoOffloadHook([t = tier.get()](const base::Context& ctx, const std::string& mountPath, bool mounted,
                                            int most) { (void)t->AutoOffloadMacFoldersUnderPressure(ctx, mountPath, mounted, most); });
}

// A start at another mount path (the -mount flag, or settings saved by an
// earlier version) moves the offloaded files' links before anything can
// open them or make new ones.
void Composition::Impl::followMountPath() {
  tiering::RepointTotals r = tier->RepointOffloadLinks();
  if (r.repointed > 0) {
    Logf("Re-pointed %lld offloaded links to %s", static_cast<long long>(r.repointed), cfg->Get()->MountPath.c_str());
  }
}

base::Status Composition::Impl::makeServer() {
  server::Server::Deps deps;
  deps.cfg = cfg;
  deps.bus = bus;
  deps.gdriveClient = gclient;
  deps.simProvider = sim;
  deps.store = store;
  deps.googleClient = gclient;
  auto mounter = std::make_shared<server::MounterOf<vfs::MountManager>>(mounts);
  deps.mounter = mounter;
  deps.tiering = std::make_shared<server::TieringOf<tiering::Daemon>>(tier.get());
  deps.drive = std::make_shared<server::DriveOf<vfs::UnifiedFS>>(fs.get());
  deps.archive = std::make_shared<server::ArchiveOf<tiering::Daemon>>(tier.get());
  deps.status.mount = [mounter] { return mounter->Status().json; };
  auto st = store;
  auto gc = gclient;
  auto live = cfg;
  deps.status.stats = [st]() -> nlohmann::ordered_json {
    auto s = st->Stats();
    if (!s) return nullptr;
    return db::ToJSON(*s);
  };
  deps.status.devFreedBytes = [st] { return st->GetCounter("dev_cleanup_freed_bytes"); };
  deps.status.disk = [live] { return macos::ToJSON(macos::CurrentPlatform()->disk_usage(live->Get()->CacheDir)); };
  deps.status.gdriveHasCreds = [gc] { return gc->HasCredentials(); };
  deps.status.gdriveBuiltin = [gc] { return gc->HasBuiltInClient(); };
  deps.status.gdriveNeedsReconnect = [gc] { return gc->NeedsReconnect(); };
  deps.status.gdrivePendingOps = [st]() -> int64_t {
    auto n = st->CountCloudOpsOutside(gdrive::kSandboxIDPrefix);
    return n ? *n : 0;
  };
  deps.status.gdrivePending = [st] {
    auto list = nlohmann::ordered_json::array();
    auto ops = st->ListCloudOpsOutside(gdrive::kSandboxIDPrefix, kPendingShown);
    if (!ops) return list;
    for (const auto& op : *ops) {
      list.push_back({{"op", op.OpType},
                      {"path", op.DstPath.empty() ? op.SrcPath : op.DstPath},
                      {"attempts", op.Attempts},
                      {"last_error", op.LastError}});
    }
    return list;
  };
  deps.status.launchdInstalled = [] { return macos::IsLaunchAgentInstalled(); };
  deps.status.movesFreeNothing = movesFreeNothing;
  deps.cloudQuota = [f = fs] { return f->CachedQuota(); };
  server::Server::Options srvOpts;
  srvOpts.eventPing = std::chrono::milliseconds(flags.heartbeat_ms);
  srv = std::make_unique<server::Server>(std::move(deps), std::move(srvOpts));

  if (auto b = srv->Bind(); !b) {
    std::string why = ListenInUseText(cfg->Get()->ListenAddr);
    Logf("HTTP server error: %s", why.empty() ? b.error().what() : why.c_str());
    return base::Fail(b.error());
  }
  return {};
}

void Composition::Impl::startTasks(const config::Config& c) {
  tier->Start(base::Context{root.get_token(), std::nullopt});

  auto wanted = store->GetKV("mount_wanted");
  bool userUnmounted = wanted && *wanted == "0";
  if (!(userUnmounted && !cfg->Get()->AutoMountOnStart)) {
    autoMount = std::jthread([this](std::stop_token stop) { autoMountTask(stop); });
  }

  memoryTrim = std::jthread([](std::stop_token stop) { base::TrimFreedMemoryEvery(stop); });

  std::string url = "http://" + c.ListenAddr;
  Logf("Halvora running — Dashboard: %s | Mount: %s | Cache: %s", url.c_str(), c.MountPath.c_str(),
       c.CacheDir.c_str());
  if (!flags.no_browser) {
    browser = std::jthread([url](std::stop_token stop) {
      if (base::SleepFor(stop, std::chrono::milliseconds(400))) (void)macos::OpenURL(url);
    });
  }
  serving = std::thread([s = srv.get()] {
    auto r = s->Serve();
    if (!r && !r.error().Is(server::ErrServerClosed)) {
      Logf("HTTP server error: %s", r.error().what());
      std::_Exit(1);
    }
  });
}

void Composition::Impl::autoMountTask(std::stop_token stop) {
  // A machine that cannot mount at all (no /dev/fuse) fails the same way at
  // every tick: say so once, and again only when the failure changes.
  std::string lastLogged;
  if (auto r = mounts->Mount(); r) {
    Logf("Auto-mounted unified drive at %s", cfg->Get()->MountPath.c_str());
  } else {
    lastLogged = r.error().message();
    Logf("Auto-mount skipped: %s", lastLogged.c_str());
  }
  const auto period = AutoMountPeriodFromEnv(kAutoMountPeriod);
  while (base::SleepFor(stop, period)) {
    mounts->RecordPort();
    // Status first, then the user's wish: an unmount stores "0" before it
    // starts, so a drive being taken down is never mounted again here.
    auto s = mounts->Status();
    if (s.Mounted || s.Mounting || !s.FuseTInstalled || !s.FuseTBuilt) continue;
    auto wanted = store->GetKV("mount_wanted");
    if (wanted && *wanted == "0") continue;
    if (auto r = mounts->Mount(); r) {
      Logf("Re-mounted unified drive at %s", mounts->Status().MountPath.c_str());
      lastLogged.clear();
    } else if (r.error().message() != lastLogged) {
      lastLogged = r.error().message();
      Logf("Re-mount failed: %s", lastLogged.c_str());
    }
  }
}

void Composition::Stop() {
  Impl& m = *impl_;
  m.root.request_stop();
  if (m.browser.joinable()) {
    m.browser.request_stop();
    m.browser.join();
  }
  if (m.autoMount.joinable()) {
    m.autoMount.request_stop();
    m.autoMount.join();
  }
  if (m.memoryTrim.joinable()) {
    m.memoryTrim.request_stop();
    m.memoryTrim.join();
  }
  if (m.tier) m.tier->Stop();
  if (m.mounts) {
    if (auto r = m.mounts->Unmount(); !r) Logf("Unmount warning: %s", r.error().what());
  }
  if (m.srv) (void)m.srv->Shutdown(base::Context{}.WithTimeout(std::chrono::seconds(5)));
  if (m.serving.joinable()) m.serving.join();
}

void Composition::Release() {
  Impl& m = *impl_;
  // Everything that may touch the store goes before it closes.
  m.srv.reset();
  m.tier.reset();
  m.mounts.reset();
  m.files.reset();
  m.fs.reset();
  if (m.store) (void)m.store->Close();
  m.store.reset();
}

}  // namespace halvora::cmd
