// The mount manager puts the unified drive where programs can use it. The
// first mount of the process starts the loopback NFS server over the drive;
// every mount runs the platform's NFS mount command (here our FUSE stand-in,
// halvora-mount, under the tool name "mount_nfs") at the mount path. It also
// unmounts, picks up a live drive left mounted by an earlier daemon, clears
// away a dead one, and reports the status the dashboard and tiering read.
//
// Mount points are always compared in the form the mount table writes them
// (links resolved, no trailing slash), and only a mount that carries our
// source name or our file-system type is ever unmounted: a volume someone
// else put at the mount path is reported, never taken down.
//
// One lock guards the status fields and is never held across a command, so
// Status never waits for a mount. A second lock, taken by Mount and Unmount
// for their slow part, keeps an unmount from overlapping a mount: an
// Unmount issued while a mount runs waits for it and then takes the drive
// down, and a Mount waiting behind an Unmount starts only once the unmount
// has finished.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "cmdrun/runner.h"
#include "events/bus.h"
#include "fusemount/fusemount.h"
#include "macos/platform.h"
#include "nfs3/server.h"
#include "vfs/nfs_fs.h"
#include "vfs/unified_fs.h"

namespace halvora::vfs {

inline constexpr int kPreferredNFSPort = 8788;
inline constexpr int kNFSRequestsPerConnection = 16;
inline constexpr const char* kMountSourceName = "Halvora:/Halvora";
inline constexpr const char* kMountTool = "mount_nfs";
inline constexpr std::chrono::seconds kMountLimit{25};
inline constexpr std::chrono::seconds kLivenessLimit{3};
// How long a drive left by an earlier daemon may take to answer through its
// mount program before it is given up and mounted afresh. Its program may
// still be waiting out a connection attempt at the earlier daemon's port.
inline constexpr std::chrono::seconds kAdoptLimit{15};
// The file in the cache folder holding the NFS server's port (see
// PortFilePath).
inline constexpr const char* kPortFileName = "nfs-port";
inline constexpr std::chrono::seconds kStaleKillLimit{5};
inline constexpr const char* kMountTimedOutText =
    "timed out. If macOS asked to allow access to network volumes, approve it in System Settings → "
    "Privacy & Security, then try again";

struct MountStatus {
  bool FuseTInstalled = true;
  std::string FuseTLibPath;
  bool FuseTBuilt = true;
  bool Mounted = false;
  bool Mounting = false;
  std::string MountPath;
  std::string LastError;
  std::string Driver = "builtin";

  bool operator==(const MountStatus&) const = default;
};

// "fuse_t_installed", "fuse_t_lib_path" (when not empty), "fuse_t_built",
// "mounted", "mounting", "mount_path", "last_error" (when not empty),
// "driver" (when not empty).
nlohmann::ordered_json ToJSON(const MountStatus& s);

// ---- the mount table and the clean-up helpers

// path as the mount table writes it: cleaned, with symbolic links resolved
// in the parent folders and in the last component itself. The mount point
// is never entered, so a hung drive cannot hang the caller.
std::string ResolveMountPath(const std::string& path);
// Whether anything is mounted at path.
bool IsPathMounted(const std::string& path);
// The mounted-from name of the mount at path, or empty.
std::string MountSource(const std::string& path);
// Whether a mount table entry is our drive (our source name or our FUSE type).
bool IsOurMount(const fusemount::MountEntry& e);
// Forcibly unmounts our drive at path; anything else mounted there is left
// alone. Nothing mounted is success; the error says why the drive stayed.
base::Status ForceUnmount(const std::string& path);
// Ends left-over mount programs (ours, of this user) still serving path.
// Returns how many were signalled.
int KillOrphanNFSServers(const std::string& path);
// Whether a mount program of ours (this user's, not a zombie) serves the
// mount at path. A mount whose program was killed stays in the table but
// answers every request with ENOTCONN.
bool MountProgramServes(const std::string& path);
// Why the drive may not be mounted at mountPath with its cache in cacheDir,
// or empty when it may: not inside its own cache (its first write would
// wait on itself) nor over it.
std::string MountPathConflict(const std::string& mountPath, const std::string& cacheDir);
// Where the daemon writes its NFS server's port in cacheDir, or empty when
// there is none or its path cannot be passed as a mount option (a comma).
// The mount program reads it whenever it connects again, so a drive whose
// daemon restarted on another port is followed there instead of lost.
std::string PortFilePath(const std::string& cacheDir);
// Whether a mount program of ours serving path reads portFile.
bool MountProgramFollows(const std::string& path, const std::string& portFile);
// The mount program the daemon runs: halvora-mount beside the daemon's own
// executable, or where the build tree puts it, or on PATH.
std::string DefaultMountTool();

class MountManager {
 public:
  struct Options {
    // Runs the mount command; the process-wide runner when empty.
    std::shared_ptr<cmdrun::Runner> runner;
    int preferredPort = kPreferredNFSPort;
    std::chrono::milliseconds mountLimit = kMountLimit;
    std::chrono::milliseconds livenessLimit = kLivenessLimit;
    // Options of the NFS adapter (tests replace its process lookups).
    nfsFS::Options adapter;
    // The drive's identity (see drive_identity.h), carried as the NFS
    // file-system id; 1 means none.
    uint64_t driveIdentity = 1;
    // The cache directory: the drive is never mounted inside it or over it.
    std::string cacheDir;
    // The machine: its mount table and its mount programs (the process-wide
    // platform when empty).
    std::shared_ptr<const macos::Platform> platform;

    // The steps below default to asking the platform or the real system
    // calls; tests replace them to play a mount table of their own.
    // The topmost mount at a path already in mount-table form.
    std::function<std::optional<fusemount::MountEntry>(const std::string&)> findMount;
    // Unmounts our drive at path, politely or by force.
    std::function<base::Status(const std::string& path, bool force)> unmount;
    // Whether the mount point's folder can be listed within the limit.
    std::function<bool(const std::string& path, std::chrono::milliseconds limit)> alive;
    std::function<void(const std::string& path)> killStale;
    // Whether a live mount program serves the mount at path.
    std::function<bool(const std::string& path)> serving;
    // Whether the mount program serving path follows our port file, so it
    // reaches this daemon wherever it listens.
    std::function<bool(const std::string& path)> follows;
    // Whether the drive at path is served only by mount programs that reach
    // another daemon (their port file or port is not ours).
    std::function<bool(const std::string& path)> foreignDrive;
    // The running daemon whose drive is at path (its mount program follows
    // that daemon's port file), named for the user; empty when none runs.
    std::function<std::string(const std::string& path)> otherDaemon;
    // Names the running daemon that writes portFile, or empty when none
    // does. Only the daemon knows how its kind records itself in a cache
    // folder; without it no drive counts as another running daemon's.
    std::function<std::string(const std::string& portFile)> daemonOfPortFile;
    // How long Status may trust having seen a mount program serve the
    // drive: looking reads the command line of every process on the
    // machine, and the dashboard asks for the status every few seconds.
    // Mount always looks afresh.
    std::chrono::milliseconds servingTrusted{1000};
  };

  MountManager(std::shared_ptr<UnifiedFS> fs, std::shared_ptr<events::Bus> bus, std::string mountPath,
               Options opts);
  // Stops the NFS server (the daemon keeps its manager for the whole
  // process, so this only matters to tests).
  ~MountManager();
  MountManager(const MountManager&) = delete;
  MountManager& operator=(const MountManager&) = delete;

  MountStatus Status();
  // Takes effect only while nothing is mounted or mounting.
  void SetMountPath(const std::string& path);
  base::Status Mount();
  base::Status Unmount();

  // The configured mount path, as the NFS adapter asks for it.
  std::string MountPath() const;
  // The NFS server's port, 0 before the first mount.
  int Port() const;
  // Writes the server's port into the cache folder's port file when that
  // has not worked yet (the auto-mount task calls it at every tick), so
  // the mount program follows this daemon once there is room for it.
  void RecordPort();

 private:
  // Starts the server once; later calls return what the first one got.
  std::pair<int, std::optional<base::Error>> ensureServer();
  base::Status setErr(base::Error e);
  void markMounted(const std::string& path, const char* format);
  bool ourDriveAt(const std::string& tablePath);
  // Our drive at tablePath with its mount program alive; a program seen
  // within servingTrusted counts when recent is true.
  bool liveDriveAt(const std::string& tablePath, bool recent = false);
  std::optional<fusemount::MountEntry> mountAt(const std::string& tablePath);
  base::Status doMount(const std::string& path);

  mutable std::shared_mutex mu_;
  std::shared_ptr<UnifiedFS> fs_;
  std::shared_ptr<events::Bus> bus_;
  std::string mountPath_;
  bool mounted_ = false;
  bool mounting_ = false;
  std::string lastErr_;

  std::once_flag srvOnce_;
  int port_ = 0;
  std::optional<base::Error> srvErr_;
  // port_, for the looks at the mount programs, which Mount takes while
  // it holds mu_.
  std::atomic<int> servedPort_{0};
  std::shared_ptr<nfsFS> adapter_;
  std::unique_ptr<nfs3::Server> server_;

  // Held by Mount and Unmount across their commands; never by Status.
  std::mutex opMu_;
  // Guards the port file's writing and the two flags.
  std::mutex portMu_;
  bool portRecorded_ = false;
  bool portWriteFailed_ = false;
  // Where and when a mount program was last seen serving the drive.
  std::mutex servingMu_;
  std::string servingPath_;
  std::chrono::steady_clock::time_point servingSeen_{};
  Options opts_;
};

// For the daemon's auto-mount task, which retries every 20 s: a machine
// that cannot mount at all (no /dev/fuse, say) must not write the same
// failure to the log three times a minute. A failure is worth a line when
// its text differs from the last failure logged; a success forgets it.
class MountFailureFilter {
 public:
  bool ShouldLog(const base::Status& result);

 private:
  std::mutex mu_;
  std::string last_;
};

// The manager the daemon builds once. Points the "mount_nfs" tool at
// DefaultMountTool unless something already set it.
std::shared_ptr<MountManager> NewMountManager(std::shared_ptr<UnifiedFS> fs, std::shared_ptr<events::Bus> bus,
                                              std::string mountPath, MountManager::Options opts = {});

}  // namespace halvora::vfs
