#include "cmd/halvora/composition.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/sync/sleep.h"
#include "base/log.h"
#include "base/heap.h"
#include "cmd/halvora/saved_settings.h"
#include "cmd/halvora/unified_fs_files.h"
#include "db/store.h"
#include "events/bus.h"
#include "gdrive/google_client.h"
#include "gdrive/simulated.h"
#include "macos/disk_usage.h"
#include "macos/launch_agent.h"
#include "macos/opener.h"
#include "macos/platform.h"
#include "server/server.h"
#include "tiering/daemon.h"
#include "vfs/mount_manager.h"
#include "vfs/unified_fs.h"

namespace halvora::cmd {

using base::Logf;

namespace {
constexpr int64_t kSimulatedQuota = 2199023255552;  // 2 TiB
constexpr auto kAutoMountPeriod = std::chrono::seconds(20);

// A debugging aid: tests shorten the auto-mount period to watch it tick.
std::chrono::milliseconds AutoMountPeriod() {
  if (const char* v = std::getenv("HV_AUTOMOUNT_PERIOD_MS"); v && *v) {
    char* end = nullptr;
    long long ms = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return kAutoMountPeriod;
}

// Google's addresses, each replaceable through the environment so a test
// or a proxy can stand in for Google.
gdrive::GoogleSettings GoogleSettingsFromEnv() {
  gdrive::GoogleSettings g;
  auto take = [](const char* name, std::string& into) {
    if (const char* v = std::getenv(name); v && *v) into = v;
  };
  take("HALVORA_GOOGLE_AUTH_URL", g.AuthURL);
  take("HALVORA_GOOGLE_TOKEN_URL", g.TokenURL);
  take("HALVORA_GOOGLE_API_BASE", g.APIBase);
  take("HALVORA_GOOGLE_UPLOAD_BASE", g.UploadBase);
  take("HALVORA_GOOGLE_DRIVE_WEB_BASE", g.DriveWebBase);
  take("HALVORA_GOOGLE_CONSOLE_BASE", g.ConsoleBase);
  take("HALVORA_GOOGLE_CONSOLE_DRIVE_API_PAGE", g.ConsoleDriveAPIPage);
  return g;
}
constexpr auto kSignInLoadLimit = std::chrono::seconds(3);
}  // namespace

void ReportAlreadyRunning(const config::Config& cfg, const EntryFlags& flags) {
  std::string url = "http://" + cfg.ListenAddr;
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
  std::shared_ptr<vfs::UnifiedFS> fs;
  std::shared_ptr<UnifiedFSFiles> files;
  std::shared_ptr<vfs::MountManager> mounts;
  std::unique_ptr<tiering::Daemon> tier;
  // Filled once the server exists; the provider getter reads it without a
  // lock because it is set before any task that calls the getter starts.
  std::unique_ptr<server::Server> srv;

  std::stop_source root;
  std::jthread browser;
  std::jthread autoMount;
  std::jthread memoryTrim;
  std::thread serving;

  void autoMountTask(std::stop_token stop);

  std::shared_ptr<gdrive::Provider> activeProvider() {
    if (srv) return srv->ActiveProvider();
    auto c = cfg->Get();
    if (c->ProviderMode == "gdrive" && gclient->IsAuthenticated()) return gclient;
    return sim;
  }
};

Composition::Composition(config::Config cfg, EntryFlags flags) : impl_(std::make_unique<Impl>()) {
  impl_->flags = std::move(flags);
  impl_->cfg = std::make_shared<config::Live>(std::move(cfg));
}

Composition::~Composition() = default;

base::Status Composition::Start() {
  Impl& m = *impl_;
  config::Config cfg = *m.cfg->Get();

  auto store = db::Open(cfg.DBPath(), cfg.BlobsDir());
  if (!store) {
    Logf("Failed to open SQLite metadata store: %s", store.error().what());
    return base::Fail(store.error());
  }
  m.store = std::shared_ptr<db::Store>(std::move(*store));
  m.store->BackfillDevFreed();
  m.store->BackfillDevCleanups();

  nlohmann::json saved_json;
  if (auto r = m.store->LoadJSON("user_config", &saved_json); r.found && !r.error) {
    config::Config saved;
    if (config::FromJSON(saved_json, &saved)) ApplySavedSettings(cfg, saved, m.flags.mount_given);
  }
  m.cfg->Set(cfg);

  m.bus = std::make_shared<events::Bus>();
  m.gclient = std::make_shared<gdrive::Client>(cfg.CredentialsPath(), cfg.TokenPath(), GoogleSettingsFromEnv());
  // A saved sign-in is checked against Google; an unreachable network must
  // not hold the daemon's start for long.
  (void)m.gclient->TryLoadSavedAuth(base::Context{}.WithTimeout(kSignInLoadLimit));
  (void)base::MakeDirs(cfg.SimulatedCloudDir(), 0755);
  m.sim = std::make_shared<gdrive::SimulatedProvider>(cfg.SimulatedCloudDir(), kSimulatedQuota);
  if (m.gclient->IsAuthenticated() && cfg.ProviderMode == "simulated") {
    m.cfg->Update([](config::Config& c) { c.ProviderMode = "gdrive"; });
  }

  gdrive::ProviderGetter getter = [impl = impl_.get()] { return impl->activeProvider(); };
  m.fs = std::make_shared<vfs::UnifiedFS>(m.store, m.cfg, m.bus, getter);
  m.mounts = vfs::NewMountManager(m.fs, m.bus, cfg.MountPath);
  m.files = std::make_shared<UnifiedFSFiles>(*m.fs);
  m.tier = tiering::NewDaemon(m.store, m.files, m.cfg, m.bus, getter);
  m.tier->SetMountStatusFunc([mounts = m.mounts]() -> std::pair<std::string, bool> {
    auto s = mounts->Status();
    return {s.MountPath, s.Mounted};
  });

  server::Server::Deps deps;
  deps.cfg = m.cfg;
  deps.bus = m.bus;
  deps.gdriveClient = m.gclient;
  deps.simProvider = m.sim;
  deps.store = m.store;
  deps.googleClient = m.gclient;
  auto mounter = std::make_shared<server::MounterOf<vfs::MountManager>>(m.mounts);
  deps.mounter = mounter;
  deps.tiering = std::make_shared<server::TieringOf<tiering::Daemon>>(m.tier.get());
  deps.status.mount = [mounter] { return mounter->Status().json; };
  auto st = m.store;
  auto gc = m.gclient;
  auto live = m.cfg;
  deps.status.stats = [st]() -> nlohmann::ordered_json {
    auto s = st->Stats();
    if (!s) return nullptr;
    return db::ToJSON(*s);
  };
  deps.status.devFreedBytes = [st] { return st->GetCounter("dev_cleanup_freed_bytes"); };
  deps.status.disk = [live] { return macos::ToJSON(macos::CurrentPlatform()->disk_usage(live->Get()->CacheDir)); };
  deps.status.gdriveHasCreds = [gc] { return gc->HasCredentials(); };
  deps.status.gdriveBuiltin = [gc] { return gc->HasBuiltInClient(); };
  deps.status.launchdInstalled = [] { return macos::IsLaunchAgentInstalled(); };
  m.srv = std::make_unique<server::Server>(std::move(deps));

  if (auto b = m.srv->Bind(); !b) {
    Logf("HTTP server error: %s", b.error().what());
    return base::Fail(b.error());
  }

  m.tier->Start(base::Context{m.root.get_token(), std::nullopt});

  auto wanted = m.store->GetKV("mount_wanted");
  bool userUnmounted = wanted && *wanted == "0";
  if (!(userUnmounted && !m.cfg->Get()->AutoMountOnStart)) {
    m.autoMount = std::jthread([impl = impl_.get()](std::stop_token stop) { impl->autoMountTask(stop); });
  }

  m.memoryTrim = std::jthread([](std::stop_token stop) { base::TrimFreedMemoryEvery(stop); });

  std::string url = "http://" + cfg.ListenAddr;
  Logf("Halvora running — Dashboard: %s | Mount: %s | Cache: %s", url.c_str(), cfg.MountPath.c_str(),
       cfg.CacheDir.c_str());
  if (!m.flags.no_browser) {
    m.browser = std::jthread([url](std::stop_token stop) {
      if (base::SleepFor(stop, std::chrono::milliseconds(400))) (void)macos::OpenURL(url);
    });
  }
  m.serving = std::thread([srv = m.srv.get()] {
    auto r = srv->Serve();
    if (!r && !r.error().Is(server::ErrServerClosed)) {
      Logf("HTTP server error: %s", r.error().what());
      std::_Exit(1);
    }
  });
  return {};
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
  const auto period = AutoMountPeriod();
  while (base::SleepFor(stop, period)) {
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
