// The dashboard server: the JSON API under "/api/", the live event stream
// and the embedded web app, over plain HTTP on the loopback listen address.
//
// The daemon's composition builds one Server from Deps (the shared objects it
// owns), binds it, runs Serve on a task of its own and calls Shutdown at
// termination. Deps grows as the daemon's pieces arrive: each handler file
// reads only the members it needs, and a member left empty makes the server
// answer without that fact rather than fail.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "appclean/records.h"
#include "base/error.h"
#include "base/sync/task_group.h"
#include "config/config.h"
#include "db/store.h"
#include "devclean/admin_prompt.h"
#include "devclean/dev_scan.h"
#include "devclean/progress.h"
#include "devtools/devtools.h"
#include "events/bus.h"
#include "gdrive/google_client.h"
#include "gdrive/provider.h"
#include "macos/disk_usage.h"
#include "macos/socket_owner.h"
#include "server/http/http_types.h"
#include "server/http/lanes.h"
#include "server/http/origin_guard.h"
#include "server/http/router.h"
#include "server/http/web_app.h"
#include "server/dev_job.h"
#include "server/http/web_assets.h"
#include "server/setup/mounter.h"
#include "server/drive_control.h"
#include "server/status/status.h"
#include "server/archive_control.h"
#include "server/tiering_control.h"
#include "sysclean/sysclean.h"

namespace halvora::server {

struct appState;
struct dupeState;
struct spaceState;
struct sysState;
struct toolState;
class offloadRunner;
struct apSettings;
struct apPlan;

// The kv value of key in store as a signed decimal, or def when there is no
// store or the value is missing, unreadable or not a number.
int64_t KVInt(db::Store* store, std::string_view key, int64_t def);

// Serve's result once Shutdown has run: the normal end, not a failure.
extern const base::Error ErrServerClosed;

struct RebuildShell;

class Server {
 public:
  struct Deps {
    std::shared_ptr<config::Live> cfg;
    std::shared_ptr<events::Bus> bus;
    // The Google Drive client, in use only when signed in and chosen.
    std::shared_ptr<gdrive::Provider> gdriveClient;
    // The simulated cloud, in use in every other case.
    std::shared_ptr<gdrive::Provider> simProvider;
    StatusSources status;
    // The metadata store: "mount_wanted", "user_config", the activity log.
    std::shared_ptr<db::Store> store;
    // The mount manager (MounterOf adapts the real one).
    std::shared_ptr<Mounter> mounter;
    // The tiering engine's wake-ups (TieringOf adapts the real one).
    std::shared_ptr<TieringControl> tiering;
    // The unified drive's hydration, removal, inode locks and Recently
    // Deleted (DriveOf adapts the real one).
    std::shared_ptr<DriveControl> drive;
    // The same Google client as gdriveClient, for its sign-in operations.
    std::shared_ptr<gdrive::Client> googleClient;
    // The administrator prompt of the removals that need one; the
    // platform's when none is given.
    std::shared_ptr<devclean::AdminPrompt> adminPrompt;
    // The cleanup jobs every cleaning area reports into; one is made when
    // none is given.
    std::shared_ptr<devclean::Progress> progress;
    // The cloud quota last fetched (the drive's cached quota); nothing when
    // unset or not known yet.
    std::function<std::optional<gdrive::QuotaInfo>()> cloudQuota;
    // How full the volume holding the cache directory is; the platform's
    // reading of the configured cache directory when unset.
    std::function<macos::DiskUsageInfo()> cacheDiskUsage;
    // The folder archive (ArchiveOf adapts the engine); archive and
    // restore requests answer 503 without one.
    std::shared_ptr<ArchiveControl> archive;
  };

  static constexpr std::chrono::milliseconds kDefaultEventPing{std::chrono::seconds(10)};
  // The heartbeat's bounds. Below the least the stream's ticker would spin;
  // above the most a deadline made from it overflows the clock (and spins
  // just the same), and the clients' silence timer of three periods no
  // longer fits a browser's timer, which fires at once past 2^31 ms.
  static constexpr std::chrono::milliseconds kMinEventPing{100};
  static constexpr std::chrono::milliseconds kMaxEventPing{std::chrono::hours(24)};

  struct Options {
    // The event stream's heartbeat: a client that hears nothing for a few
    // periods takes the daemon for hung, even with its socket still open.
    std::chrono::milliseconds eventPing{kDefaultEventPing};
    std::chrono::milliseconds quotaTimeout{std::chrono::seconds(5)};
    // Requests served at once by lane; past the stream lane's places an
    // event stream is refused with 503.
    Lanes::Limits lanes;
    // A connection must send its whole request head this long after it
    // opened, and the body this long after the head.
    std::chrono::milliseconds headTimeout{std::chrono::seconds(10)};
    // How long a kept-alive connection may stay idle between requests.
    std::chrono::milliseconds keepAliveTimeout{std::chrono::seconds(5)};
    // A streamed upload's body must bring at least this many bytes in each
    // window, or it is cut off with 408.
    std::chrono::milliseconds uploadWindow{std::chrono::seconds(10)};
    size_t uploadWindowBytes = 16 * 1024;
    // Who may use the API. Unset: loopback clients of our user or root.
    std::function<bool(const macos::PeerInfo&)> peerAllowed;
    std::span<const EmbeddedFile> webFiles = EmbeddedWebFiles();
    // How POST /api/mount waits for a mount already running: this often,
    // at most this many times, then it tries anyway.
    std::chrono::milliseconds mountWaitPoll{100};
    int mountWaitTries = 300;
    // The connection test's two Google calls share this limit.
    std::chrono::milliseconds oauthTestTimeout{std::chrono::seconds(10)};
    // Unix seconds for the records, ages and schedules of the background
    // jobs; the system clock when unset.
    std::function<int64_t()> unixNow;
    // The developer cleaner's project roots; devclean::DefaultRoots when unset.
    std::function<std::vector<std::string>()> devRoots;
    // The developer auto-clean loop: its first wait, then its period.
    std::chrono::milliseconds devAutoFirstWait{std::chrono::minutes(2)};
    std::chrono::milliseconds devAutoPeriod{std::chrono::minutes(30)};
    // The reinstall runner: how often it publishes new log lines, how long
    // one command may run, and how long a stopped command has between
    // SIGTERM and SIGKILL.
    std::chrono::milliseconds rebuildPublish{400};
    std::chrono::milliseconds rebuildLimit{std::chrono::minutes(30)};
    std::chrono::milliseconds rebuildGrace{std::chrono::seconds(5)};
    // The disk snapshot loop's period (one reading at once, then these).
    std::chrono::milliseconds snapshotPeriod{std::chrono::minutes(30)};
    // The autopilot loop: its first wait, then how often it looks; a run is
    // due this many seconds (by unixNow) after the last.
    std::chrono::milliseconds autopilotFirstWait{std::chrono::minutes(5)};
    std::chrono::milliseconds autopilotPeriod{std::chrono::hours(1)};
    int64_t autopilotInterval = 86400;
    // The weekly system clean: the loop's first wait, how often it looks,
    // and the seconds between two cleans.
    std::chrono::milliseconds systemAutoFirstWait{std::chrono::minutes(5)};
    std::chrono::milliseconds systemAutoPeriod{std::chrono::hours(1)};
    int64_t systemAutoInterval = 7 * 86400;
    // How often the Recently Deleted expiry runs after its first run at start.
    std::chrono::milliseconds deletedExpiryPeriod{std::chrono::hours(24)};
  };

  using Handler = void (Server::*)(const httplib::Request&, httplib::Response&);

  // One row of the route table (routes.cpp), in registration order.
  struct RouteRow {
    const char* pattern;
    Handler handler;
    RouteTraits traits = {};
  };
  static std::span<const RouteRow> Routes();

  // Reads the listen address once, here. cfg and bus must be set.
  explicit Server(Deps deps, Options opts);
  explicit Server(Deps deps) : Server(std::move(deps), Options{}) {}
  // Shuts down if still running and waits for Serve and every background
  // task to end, so nothing the server started outlives it.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listen address ("host:port"; port 0 takes a free one).
  base::Status Bind();
  // The port Bind took; 0 before.
  int Port() const { return port_.load(); }
  // "http://host:port/" of the bound listener.
  std::string URL() const;

  // Serves on the bound listener until Shutdown; then gives ErrServerClosed.
  base::Status Serve();

  // Stops the background work, ends the event streams, stops accepting and
  // waits for requests in progress until ctx's deadline ("context deadline
  // exceeded" when they outlast it; Serve still returns once they end).
  base::Status Shutdown(const base::Context& ctx);

  // The cloud provider in use: the Google client when the mode is exactly
  // "gdrive" and it is signed in, otherwise the simulated provider.
  std::shared_ptr<gdrive::Provider> ActiveProvider() const;

  // The configured mount path.
  std::string mountPath() const;

  // The status object as GET /api/status answers it.
  nlohmann::ordered_json statusReport(const base::Context& ctx) const;

  // A context for work done on behalf of a request: cancelled at shutdown.
  base::Context requestContext() const { return base::Context{closing_.get_token(), std::nullopt}; }

  // The dev job slot, shared by the developer and app areas (dev/).
  // Starts run in the dev job slot: false when a job is active. Every
  // percentage step publishes a "dev_job" event; the end publishes one and
  // starts a developer scan.
  bool startDevJob(std::string kind, std::string project, DevJobRun run);
  DevJob devJobSnapshot() const;
  // An archive or restore in the dev job slot, answered 202 with the slot,
  // 409 when it is busy, 503 without a folder archive (dev/dev_archive.cpp).
  void startArchiveJob(httplib::Response& res, std::string kind, std::string name, DevJobRun run);

  // The last system junk scan (null before the first); starts a scan when
  // there is none or it is more than 6 hours old, without waiting for it.
  std::shared_ptr<const sysclean::Result> systemJunk();

  // The patterns the dispatcher took, in the order they were registered.
  const std::vector<std::string>& registeredPatterns() const { return router_.Patterns(); }

 private:
  void registerRoutes();
  void route(const char* pattern, Handler handler, RouteTraits traits = {});
  void dispatch(const httplib::Request& req, httplib::Response& res);
  // The checks made once the head is read and before the body is: true
  // when they answered the request.
  bool beforeBody(const httplib::Request& req, httplib::Response& res);

  // Handlers, one block per area; each block's folder holds its code and a
  // README.md saying which routes belong there. An area reaches the daemon
  // through deps_ and this class, never through another area's headers.
  // Where an area keeps state between requests (a scan's results, a job in
  // progress), it is one record the area defines: forward-declared here,
  // held by std::unique_ptr, guarded by a mutex of its own and free of HTTP
  // types.

  // http/: the frame's own routes, the live event stream and the web app.
  void handleSSE(const httplib::Request& req, httplib::Response& res);
  void handleWebApp(const httplib::Request& req, httplib::Response& res);

  // status/: the status object.
  void handleStatus(const httplib::Request& req, httplib::Response& res);

  // setup/: mount, settings, activity, launch agent.
  void handleMount(const httplib::Request& req, httplib::Response& res);
  void handleUnmount(const httplib::Request& req, httplib::Response& res);
  void handleOpenFinder(const httplib::Request& req, httplib::Response& res);
  void handleActivity(const httplib::Request& req, httplib::Response& res);
  void handleSettings(const httplib::Request& req, httplib::Response& res);
  void handleLaunchd(const httplib::Request& req, httplib::Response& res);

  // google/: the Google connection and the provider switch.
  void handleUploadCredentials(const httplib::Request& req, httplib::Response& res);
  void handleOAuthQuickConnect(const httplib::Request& req, httplib::Response& res);
  void handleOAuthAutoDetect(const httplib::Request& req, httplib::Response& res);
  void handleOAuthTest(const httplib::Request& req, httplib::Response& res);
  void handleOAuthStart(const httplib::Request& req, httplib::Response& res);
  void handleOAuthCallback(const httplib::Request& req, httplib::Response& res);
  void handleOAuthDisconnect(const httplib::Request& req, httplib::Response& res);
  void handleOAuthUseBuiltIn(const httplib::Request& req, httplib::Response& res);
  void handleSwitchProvider(const httplib::Request& req, httplib::Response& res);
  // Where Google sends the browser back: this listener's callback route.
  std::string oauthRedirectURI() const;

  // apps/: the app cleaner. Uninstall, cache clean and leftover removal
  // take the busy flag (lockApps hands back the last scan) for their whole
  // run; the scan and the icons do not.
  void handleAppScan(const httplib::Request& req, httplib::Response& res);
  void handleAppRemove(const httplib::Request& req, httplib::Response& res);
  void handleAppCacheClean(const httplib::Request& req, httplib::Response& res);
  void handleAppIcon(const httplib::Request& req, httplib::Response& res);
  void handleLeftoverRemove(const httplib::Request& req, httplib::Response& res);
  void handleAppArchive(const httplib::Request& req, httplib::Response& res);
  // Starts a background app scan unless one runs.
  void startAppScan();
  nlohmann::ordered_json appSnapshot();
  // The last scan (null when none), or nothing when a removal runs.
  std::optional<std::shared_ptr<const appclean::Result>> lockApps();
  void unlockApps();
  // The last scan without these apps and caches, or these leftover groups.
  void pruneApps(const std::vector<std::string>& apps, const std::vector<std::string>& caches);
  void pruneLeftovers(const std::vector<std::string>& removedIDs);
  // The POST body's list under key; answers 405 or 400 (emptyMessage) and
  // gives nothing when there is none. includeData, when given, receives
  // "include_data".
  std::optional<std::vector<std::string>> appRequestList(const httplib::Request& req, httplib::Response& res,
                                                         const char* key, const char* emptyMessage,
                                                         bool* includeData);
  static std::shared_ptr<appState> newAppState();
  std::shared_ptr<appState> apps_ = newAppState();
  // dev/: developer storage and its auto-clean, the dev job slot, the
  // cleanup history and the reinstall runner.
  void handleDevScan(const httplib::Request& req, httplib::Response& res);
  void handleDevClean(const httplib::Request& req, httplib::Response& res);
  void handleDevArchive(const httplib::Request& req, httplib::Response& res);
  void handleDevRestore(const httplib::Request& req, httplib::Response& res);
  void handleDevJob(const httplib::Request& req, httplib::Response& res);
  void handleDevArchives(const httplib::Request& req, httplib::Response& res);
  void handleDevAuto(const httplib::Request& req, httplib::Response& res);
  void handleDevAutoRun(const httplib::Request& req, httplib::Response& res);
  void handleDevHistory(const httplib::Request& req, httplib::Response& res);
  void handleDevRebuild(const httplib::Request& req, httplib::Response& res);
  void handleDevRebuildJob(const httplib::Request& req, httplib::Response& res);
  void handleDevRebuildCancel(const httplib::Request& req, httplib::Response& res);
  // The progress of every area's cleanups.
  void handleCleanProgress(const httplib::Request& req, httplib::Response& res);
  // Starts a background developer scan unless one runs.
  void startDevScan();
  void launchDevScan();
  void devAutoLoop(std::stop_token stop);
  struct DevRemoval {
    int64_t freed = 0;    // what the disk got back
    int64_t pending = 0;  // what it gets back when programs close the files they hold
    std::vector<std::string> removed;
    std::vector<std::string> errors;
  };
  // Deletes the items in order, recording each in the activity log, the
  // freed-bytes counter and the cleanup history; reason "" is a manual
  // clean. The null job reports nothing.
  DevRemoval removeDevItems(const std::vector<devclean::Item>& items, const std::string& reason,
                            const devclean::Job& job);
  // The cached scan without the removed paths.
  void pruneDevResult(const std::vector<std::string>& removed);
  nlohmann::ordered_json devAutoSettings();
  void runDevAutoClean(const base::Context& ctx, bool manual);
  void runRebuild(std::stop_token stop);
  // Runs cmd in the login shell of who, in dir, its output into the
  // reinstall log.
  base::Status runShell(std::stop_token stop, const RebuildShell& who, const std::string& dir,
                        const std::string& cmd);
  void publishRebuild();
  struct DevState;
  std::shared_ptr<DevState> dev_;
  struct RebuildRunner;
  std::shared_ptr<RebuildRunner> rebuild_;
  void initDev();


  // tools/: duplicates, space map, reveal.
  void handleDupeScan(const httplib::Request& req, httplib::Response& res);
  void handleDupeRemove(const httplib::Request& req, httplib::Response& res);
  void handleSpaceMap(const httplib::Request& req, httplib::Response& res);
  void handleReveal(const httplib::Request& req, httplib::Response& res);
  // Start a background scan unless one (or a removal) runs.
  void startDupeScan();
  void startSpaceScan();
  static std::shared_ptr<dupeState> newDupeState();
  static std::shared_ptr<spaceState> newSpaceState();
  // The launch items: the list (a POST opens the system's settings for
  // them), switching one, removing a leftover.
  void handleStartup(const httplib::Request& req, httplib::Response& res);
  void handleStartupToggle(const httplib::Request& req, httplib::Response& res);
  void handleStartupRemove(const httplib::Request& req, httplib::Response& res);

  // dev/: the Docker and Xcode panels.
  void handleDevTool(const httplib::Request& req, httplib::Response& res);
  // The record of "docker" or of "xcode".
  toolState& tool(const std::string& name);
  // Starts a background report of the tool unless one or a clean runs.
  void startToolScan(const std::string& name);
  static std::shared_ptr<toolState> newToolState();

  // offload/: the watched-folder scan and the offload batch.
  void handleMacScan(const httplib::Request& req, httplib::Response& res);
  void handleMacOffload(const httplib::Request& req, httplib::Response& res);
  void handleMacOffloadStatus(const httplib::Request& req, httplib::Response& res);
  // Starts a batch of targets (in the order given) on the background
  // context unless one is running: false then. The autopilot's way in too.
  bool startOffloadBatch(std::vector<scanner::Candidate> targets, std::string mountPath);
  // Runs a started batch to its end on the calling task.
  void runOffloadBatch(const base::Context& ctx, const std::vector<scanner::Candidate>& targets,
                       const std::string& mountPath, int64_t totalBytes);
  static std::shared_ptr<offloadRunner> makeOffloadRunner();

  // system/: system junk and its weekly clean.
  void handleSystemScan(const httplib::Request& req, httplib::Response& res);
  void handleSystemClean(const httplib::Request& req, httplib::Response& res);
  void handleSystemPermission(const httplib::Request& req, httplib::Response& res);
  void handleSystemAuto(const httplib::Request& req, httplib::Response& res);
  // Starts a background scan unless one runs.
  void startSystemScan();
  // {"scanning","cleaning","result"}.
  nlohmann::ordered_json systemSnapshot();
  // Keeps r as the last scan and announces it; endsScan clears the scan flag
  // in the same step.
  void storeSystemResult(std::shared_ptr<const sysclean::Result> r, bool endsScan);
  // The clean of a request and of the weekly loop; second is false (and the
  // report empty) when another clean was running.
  std::pair<sysclean::Report, bool> runSystemClean(const base::Context& ctx, const std::vector<std::string>& ids,
                                                   const std::set<std::string>& exclude, bool automatic);
  nlohmann::ordered_json sysAutoSettings();
  void systemAutoLoop(std::stop_token stop);
  void initSystem();
  static std::shared_ptr<sysState> newSysState();
  std::shared_ptr<sysState> sys_ = newSysState();

  // What the recommendations read of another area's record, taken under
  // that record's own mutex: whether a scan runs, and the last result.
  template <class T>
  struct ScanGlance {
    bool scanning = false;
    std::shared_ptr<const T> result;
  };
  ScanGlance<devclean::Result> devScanGlance();  // dev/
  ScanGlance<appclean::Result> appScanGlance();  // apps/
  // A copy of the tool's last report (dev/).
  ScanGlance<devtools::Report> toolGlance(const std::string& name);
  // The duplicate finder's totals, summed under its mutex since a removal
  // prunes the result in place (tools/).
  struct DupeGlance {
    bool scanning = false;
    bool has = false;
    int64_t scannedAt = 0;
    int64_t wasted = 0;
    int64_t extraCopies = 0;
  };
  DupeGlance dupeGlance();

  // insights/: the daily disk snapshots, the forecast and the
  // recommendations.
  void handleInsights(const httplib::Request& req, httplib::Response& res);
  void handleRecommendations(const httplib::Request& req, httplib::Response& res);
  // Writes today's reading; nothing when the volume cannot be read.
  void recordSnapshot();
  void snapshotLoop(std::stop_token stop);
  // The store's saved-disk bytes plus the developer cleanups' freed bytes;
  // only the latter while the cloud is one where moves free nothing.
  int64_t freedTotal() const;

  // autopilot/: the four standing rules, their preview and their daily run.
  void handleAutopilot(const httplib::Request& req, httplib::Response& res);
  void handleAutopilotRun(const httplib::Request& req, httplib::Response& res);
  void autopilotLoop(std::stop_token stop);
  apSettings apLoad();
  apPlan apPlanNow(const apSettings& st);
  // One run under the autopilot lock; fails only when the settings could
  // not be saved (the run itself still happened).
  base::Result<apSettings> apRun();
  // The outermost lock of the daemon: runs and settings changes.
  std::mutex autopilotMu_;

  // The volume holding the cache directory (Deps::cacheDiskUsage).
  macos::DiskUsageInfo cacheDisk() const;

  // files/: the drive's file browser, its per-file actions and the passes
  // run at once.
  void handleFiles(const httplib::Request& req, httplib::Response& res);
  void handleMkdir(const httplib::Request& req, httplib::Response& res);
  void handleUpload(const httplib::Request& req, httplib::Response& res);
  void handleDemoSeed(const httplib::Request& req, httplib::Response& res);
  void handleDownload(const httplib::Request& req, httplib::Response& res);
  void handleFileAction(const httplib::Request& req, httplib::Response& res);
  void handleSyncNow(const httplib::Request& req, httplib::Response& res);
  void handleEvictNow(const httplib::Request& req, httplib::Response& res);
  // The upload nudge; nothing without an engine.
  void triggerUpload();

  // deleted/: Recently Deleted, its expiry loop and link sharing.
  void handleDeletedList(const httplib::Request& req, httplib::Response& res);
  void handleDeletedRestore(const httplib::Request& req, httplib::Response& res);
  void handleDeletedPurge(const httplib::Request& req, httplib::Response& res);
  void handleShare(const httplib::Request& req, httplib::Response& res);
  void deletedLoop(std::stop_token stop);

  // The kv value of key as a signed decimal, or def when it is missing,
  // unreadable or not a number (kv_int.cpp, for every area).
  int64_t kvInt(std::string_view key, int64_t def) const;
  // Unix seconds by Options::unixNow.
  int64_t unixNow() const;

  // Changes the configuration under the write lock, publishes the new
  // snapshot and returns a copy of it (config_changes.cpp, for every area).
  config::Config changeConfig(const std::function<void(config::Config&)>& change);
  // Saves a copy as "user_config"; a failure is only logged.
  void saveConfig(const config::Config& cfg);

  // Runs fn on the background context; joined by the destructor.
  void startBackground(std::function<void(std::stop_token)> fn);
  void startBackgroundLoops();

  Deps deps_;
  Options opts_;

  // Guards the configuration where a change needs more than one step; a
  // single read needs only deps_.cfg->Get().
  mutable std::shared_mutex mu_;

  std::string listenAddr_;  // as configured when the server was made
  std::string listenHost_;
  int listenPort_ = 0;
  std::atomic<int> port_{0};
  OriginGuard guard_;
  Router router_;
  WebApp web_;

  class Http;
  std::unique_ptr<Http> http_;

  // The tools area's records, each guarded by its own mutex.
  std::shared_ptr<dupeState> dupes_ = newDupeState();
  std::shared_ptr<spaceState> space_ = newSpaceState();
  // The dev area's Docker and Xcode records.
  std::shared_ptr<toolState> docker_ = newToolState();
  std::shared_ptr<toolState> xcode_ = newToolState();

  // The offload batch's record (offload/offload_job.h).
  std::shared_ptr<offloadRunner> offload_ = makeOffloadRunner();

  std::stop_source bgStop_;    // the background context
  std::stop_source closing_;   // ends event streams and request work
  base::TaskGroup bgTasks_;

  std::mutex serveMu_;
  std::condition_variable_any serveCv_;
  bool shutdown_ = false;
  bool serving_ = false;
};

}  // namespace halvora::server
