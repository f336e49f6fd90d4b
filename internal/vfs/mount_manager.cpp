// The mount manager: the drive's NFS server, the mount and unmount steps,
// recovery of a drive left by an earlier daemon, and the status record (see
// mount_manager.h for the locking and the rule that only our own drive is
// ever unmounted).
#include "macos/platform_words.h"
#include "vfs/mount_manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/log.h"

namespace halvora::vfs {
namespace {

constexpr int kMaxLinkHops = 40;
constexpr const char* kMountToolBinary = "halvora-mount";

std::string ParentOf(const std::string& clean) {
  auto slash = clean.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : clean.substr(0, slash);
}

std::string Trim(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string MountOptions(int port, const std::string& portFile) {
  std::string opts = base::Sprintf("port=%d,mountport=%d", port, port) +
                     ",localhost,vers=3,tcp,hard,intr,locallocks,noacl,rdirplus,nonegnamecache";
  if (!portFile.empty()) opts += ",portfile=" + portFile;
  return opts;
}

// Whether one of a mount program's arguments is an option list naming
// portFile.
bool NamesPortFile(const std::vector<std::string>& argv, const std::string& portFile) {
  const std::string want = "portfile=" + portFile;
  for (const std::string& a : argv) {
    for (size_t at = a.find(want); at != std::string::npos; at = a.find(want, at + 1)) {
      const size_t end = at + want.size();
      if ((at == 0 || a[at - 1] == ',') && (end == a.size() || a[end] == ',')) return true;
    }
  }
  return false;
}

// The value of one option ("portfile", "port") in a mount program's option
// lists, or empty.
std::string OptionOf(const std::vector<std::string>& argv, const std::string& name) {
  for (size_t i = 0; i + 1 < argv.size(); ++i) {
    if (!argv[i].starts_with("-o")) continue;
    const std::string list = argv[i] == "-o" ? argv[i + 1] : argv[i].substr(2);
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      const std::string opt = list.substr(at, comma - at);
      if (opt.starts_with(name + "=")) return opt.substr(name.size() + 1);
      at = comma + 1;
    }
  }
  return {};
}

// Our mount programs (this user's, alive) whose mount point is path.
std::vector<macos::ProcessInfo> MountProgramsAt(const macos::Platform& machine, const std::string& path) {
  const std::string want = ResolveMountPath(path);
  const std::string given = base::CleanPath(path);
  std::vector<macos::ProcessInfo> found;
  for (auto& p : machine.processes_named(kMountToolBinary)) {
    if (p.argv.size() < 2) continue;
    const std::string last = base::CleanPath(p.argv.back());
    if (last == want || last == given) found.push_back(std::move(p));
  }
  return found;
}

// Whether a mount program reaches the daemon whose port file and port are
// given: it follows that file, or (started without one) that port.
bool ReachesDaemon(const macos::ProcessInfo& program, const std::string& portFile, int port) {
  const std::string file = OptionOf(program.argv, "portfile");
  if (!file.empty()) return file == portFile;
  return port > 0 && std::atoi(OptionOf(program.argv, "port").c_str()) == port;
}

// The pids of MountProgramsAt.
std::vector<pid_t> MountProgramsServing(const macos::Platform& machine, const std::string& path) {
  std::vector<pid_t> found;
  for (const auto& p : MountProgramsAt(machine, path)) found.push_back(p.pid);
  return found;
}

bool FollowsOn(const macos::Platform& machine, const std::string& path, const std::string& portFile) {
  if (portFile.empty()) return false;
  const std::string want = ResolveMountPath(path);
  const std::string given = base::CleanPath(path);
  for (const auto& p : machine.processes_named(kMountToolBinary)) {
    if (p.argv.size() < 2) continue;
    const std::string last = base::CleanPath(p.argv.back());
    if ((last == want || last == given) && NamesPortFile(p.argv, portFile)) return true;
  }
  return false;
}

std::optional<fusemount::MountEntry> FindMountOn(const macos::Platform& machine, const std::string& tablePath) {
  auto table = machine.mount_table();
  if (!table) return std::nullopt;
  return fusemount::FindMountIn(*table, tablePath);
}

// The name of some entry of the folder open as dirfd, or empty when it has
// none (or cannot be read). A descriptor opened before a mount still lists
// the folder beneath it afterwards.
std::string FirstEntry(int dirfd) {
  int fd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return {};
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return {};
  }
  ::rewinddir(d);
  std::string name;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      name = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return name;
}

bool OursAt(const macos::Platform& machine, const std::string& tablePath) {
  auto e = FindMountOn(machine, tablePath);
  return e && IsOurMount(*e);
}

// The force flag goes first: on a drive whose mount program has stopped
// answering, the polite unmount command can wait out its whole time limit,
// while the forced system call cuts the connection at once.
base::Status ForceUnmountWith(const macos::Platform& machine, const std::string& tablePath, cmdrun::Runner& runner) {
  if (!OursAt(machine, tablePath)) return {};
  if (::umount2(tablePath.c_str(), MNT_FORCE) == 0 || !OursAt(machine, tablePath)) return {};
  return fusemount::Unmount(tablePath, true, runner);
}

int EndMountPrograms(const macos::Platform& machine, const std::string& path) {
  return machine.end_processes(MountProgramsServing(machine, path), std::chrono::steady_clock::now() + kStaleKillLimit);
}

bool RealAlive(const std::string& path, std::chrono::milliseconds limit) {
  // The listing runs on a thread of its own that may outlive this call: a
  // drive whose server hangs can keep it waiting indefinitely, and it holds
  // nothing but its own slot.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<bool> ok;
  };
  auto slot = std::make_shared<Slot>();
  std::thread([slot, path] {
    bool ok = false;
    if (DIR* d = ::opendir(path.c_str())) {
      errno = 0;
      while (::readdir(d) != nullptr) {
      }
      ok = errno == 0;
      ::closedir(d);
    }
    {
      std::lock_guard l(slot->mu);
      slot->ok = ok;
    }
    slot->cv.notify_all();
  }).detach();
  std::unique_lock l(slot->mu);
  return slot->cv.wait_for(l, limit, [&] { return slot->ok.has_value(); }) && *slot->ok;
}

}  // namespace

nlohmann::ordered_json ToJSON(const MountStatus& s) {
  nlohmann::ordered_json j;
  j["fuse_t_installed"] = s.FuseTInstalled;
  if (!s.FuseTLibPath.empty()) j["fuse_t_lib_path"] = s.FuseTLibPath;
  j["fuse_t_built"] = s.FuseTBuilt;
  j["mounted"] = s.Mounted;
  j["mounting"] = s.Mounting;
  j["mount_path"] = s.MountPath;
  if (!s.LastError.empty()) j["last_error"] = s.LastError;
  if (!s.Driver.empty()) j["driver"] = s.Driver;
  return j;
}

std::string ResolveMountPath(const std::string& path) {
  std::string p = base::CleanPath(path);
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::string t = fusemount::MountTablePath(p);
    // readlink does not enter a mount point (a folder is simply not a
    // link), unlike stat, which would ask a possibly hung drive.
    char buf[PATH_MAX];
    ssize_t n = ::readlink(t.c_str(), buf, sizeof buf);
    if (n <= 0) return t;
    std::string target(buf, static_cast<size_t>(n));
    p = base::CleanPath(target[0] == '/' ? target : base::JoinPath(ParentOf(t), target));
  }
  return fusemount::MountTablePath(p);
}

bool IsPathMounted(const std::string& path) {
  return FindMountOn(*macos::CurrentPlatform(), ResolveMountPath(path)).has_value();
}

std::string MountSource(const std::string& path) {
  auto e = FindMountOn(*macos::CurrentPlatform(), ResolveMountPath(path));
  return e ? e->source : std::string();
}

bool IsOurMount(const fusemount::MountEntry& e) {
  return e.source == kMountSourceName || fusemount::IsOurs(e);
}

base::Status ForceUnmount(const std::string& path) {
  return ForceUnmountWith(*macos::CurrentPlatform(), ResolveMountPath(path), *cmdrun::DefaultRunner());
}

int KillOrphanNFSServers(const std::string& path) { return EndMountPrograms(*macos::CurrentPlatform(), path); }

bool MountProgramServes(const std::string& path) {
  return !MountProgramsServing(*macos::CurrentPlatform(), path).empty();
}

std::string MountPathConflict(const std::string& mountPath, const std::string& cacheDir) {
  if (mountPath.empty() || cacheDir.empty()) return {};
  if (!base::PathsNest(ResolveMountPath(mountPath), ResolveMountPath(cacheDir))) return {};
  return base::Sprintf("the drive cannot be mounted at %s: that folder and the cache folder %s lie inside one "
                       "another; choose a mount path outside the cache",
                       mountPath.c_str(), cacheDir.c_str());
}

std::string PortFilePath(const std::string& cacheDir) {
  if (cacheDir.empty()) return {};
  std::string path = base::JoinPath(ResolveMountPath(cacheDir), kPortFileName);
  if (path.find(',') != std::string::npos) return {};
  return path;
}

bool MountProgramFollows(const std::string& path, const std::string& portFile) {
  return FollowsOn(*macos::CurrentPlatform(), path, portFile);
}

std::string DefaultMountTool() {
  if (std::string self = macos::CurrentPlatform()->process_path(::getpid()); !self.empty()) {
    const std::string dir = ParentOf(self);
    for (const std::string& candidate :
         {base::JoinPath(dir, kMountToolBinary), base::CleanPath(dir + "/../halvora-mount/halvora-mount")}) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
  }
  if (auto p = cmdrun::LookPath(kMountToolBinary)) return *p;
  return kMountToolBinary;
}

// ---- the manager

MountManager::MountManager(std::shared_ptr<UnifiedFS> fs, std::shared_ptr<events::Bus> bus, std::string mountPath,
                           Options opts)
    : fs_(std::move(fs)), bus_(std::move(bus)), mountPath_(std::move(mountPath)), opts_(std::move(opts)) {
  if (!opts_.runner) opts_.runner = cmdrun::DefaultRunner();
  if (!opts_.platform) opts_.platform = macos::CurrentPlatform();
  auto machine = opts_.platform;
  if (!opts_.findMount) {
    opts_.findMount = [machine](const std::string& path) { return FindMountOn(*machine, path); };
  }
  if (!opts_.unmount) {
    opts_.unmount = [machine, runner = opts_.runner](const std::string& path, bool force) {
      return force ? ForceUnmountWith(*machine, path, *runner) : fusemount::Unmount(path, false, *runner);
    };
  }
  if (!opts_.alive) opts_.alive = RealAlive;
  if (!opts_.killStale) {
    opts_.killStale = [machine](const std::string& path) { (void)EndMountPrograms(*machine, path); };
  }
  // Only a program reaching this daemon serves its drive: another daemon's
  // drive at the same path is not ours to report or take down.
  if (!opts_.serving) {
    opts_.serving = [this, machine, portFile = PortFilePath(opts_.cacheDir)](const std::string& path) {
      const int port = servedPort_.load();
      for (const auto& p : MountProgramsAt(*machine, path)) {
        if (ReachesDaemon(p, portFile, port)) return true;
      }
      return false;
    };
  }
  if (!opts_.foreignDrive) {
    opts_.foreignDrive = [this, machine, portFile = PortFilePath(opts_.cacheDir)](const std::string& path) {
      const int port = servedPort_.load();
      bool other = false;
      for (const auto& p : MountProgramsAt(*machine, path)) {
        if (ReachesDaemon(p, portFile, port)) return false;
        other = true;
      }
      return other;
    };
  }
  if (!opts_.otherDaemon) {
    opts_.otherDaemon = [this, machine, portFile = PortFilePath(opts_.cacheDir)](const std::string& path) {
      const int port = servedPort_.load();
      for (const auto& p : MountProgramsAt(*machine, path)) {
        if (ReachesDaemon(p, portFile, port)) continue;
        const std::string file = OptionOf(p.argv, "portfile");
        if (file.empty() || !opts_.daemonOfPortFile) continue;
        if (std::string who = opts_.daemonOfPortFile(file); !who.empty()) return who;
      }
      return std::string();
    };
  }
  if (!opts_.follows) {
    opts_.follows = [machine, portFile = PortFilePath(opts_.cacheDir)](const std::string& path) {
      return FollowsOn(*machine, path, portFile);
    };
  }
}

MountManager::~MountManager() {
  if (server_) server_->Stop();
}

std::string MountManager::MountPath() const {
  std::shared_lock l(mu_);
  return mountPath_;
}

int MountManager::Port() const {
  std::shared_lock l(mu_);
  return port_;
}

std::optional<fusemount::MountEntry> MountManager::mountAt(const std::string& tablePath) {
  return opts_.findMount(tablePath);
}

bool MountManager::ourDriveAt(const std::string& tablePath) {
  auto e = mountAt(tablePath);
  return e && IsOurMount(*e);
}

bool MountManager::liveDriveAt(const std::string& tablePath, bool recent) {
  if (!ourDriveAt(tablePath)) return false;
  const auto now = std::chrono::steady_clock::now();
  if (recent) {
    std::lock_guard l(servingMu_);
    if (servingPath_ == tablePath && now - servingSeen_ < opts_.servingTrusted) return true;
  }
  const bool serving = opts_.serving(tablePath);
  std::lock_guard l(servingMu_);
  if (serving) {
    servingPath_ = tablePath;
    servingSeen_ = now;
  } else {
    servingPath_.clear();
  }
  return serving;
}

MountStatus MountManager::Status() {
  MountStatus s;
  {
    std::shared_lock l(mu_);
    s.Mounted = mounted_;
    s.Mounting = mounting_;
    s.MountPath = mountPath_;
    s.LastError = lastErr_;
  }
  // Someone may have ejected the drive behind our back, or ended its
  // mount program, which leaves a mount that fails every request.
  if (s.Mounted) s.Mounted = liveDriveAt(ResolveMountPath(s.MountPath), true);
  return s;
}

void MountManager::SetMountPath(const std::string& path) {
  std::unique_lock l(mu_);
  if (mounted_ || mounting_) return;
  mountPath_ = path;
}

std::pair<int, std::optional<base::Error>> MountManager::ensureServer() {
  std::call_once(srvOnce_, [this] {
    nfs3::ServerOptions so;
    so.max_in_flight = kNFSRequestsPerConnection;
    so.workers = kNFSRequestsPerConnection;
    so.exports = {"/", "/Halvora"};
    so.fsid = opts_.driveIdentity;
    adapter_ = newNFSFS(fs_, [this] { return MountPath(); }, opts_.adapter);
    auto server = std::make_unique<nfs3::Server>(adapter_, so);
    auto port = server->Listen("127.0.0.1", opts_.preferredPort);
    if (!port) port = server->Listen("127.0.0.1", 0);
    std::unique_lock l(mu_);
    if (!port) {
      srvErr_ = port.error().Wrap("start drive server");
      return;
    }
    port_ = *port;
    servedPort_ = port_;
    server_ = std::move(server);
  });
  // Before any mount: a mount program left by an earlier daemon is
  // looking for us here.
  RecordPort();
  std::shared_lock l(mu_);
  return {port_, srvErr_};
}

void MountManager::RecordPort() {
  const int port = servedPort_.load();
  const std::string file = PortFilePath(opts_.cacheDir);
  if (port == 0 || file.empty()) return;
  std::lock_guard l(portMu_);
  if (portRecorded_) return;
  if (auto w = base::WriteFileAtomic(file, std::to_string(port) + "\n", 0644); !w) {
    // A full disk, say. The file left from an earlier daemon names a port
    // nobody of ours serves, and a mount program believes it before the
    // port it is given: without it, the drive is still mounted and found.
    // Removing takes no room, and the next attempt writes it again.
    const bool removed = ::unlink(file.c_str()) == 0;
    if (!portWriteFailed_) {
      base::Logf("Cannot record the drive server's port: %s%s", w.error().what(),
                 removed ? "; removed the out-of-date port file" : "");
    }
    portWriteFailed_ = true;
    return;
  }
  if (portWriteFailed_) base::Logf("Recorded the drive server's port %d in %s", port, file.c_str());
  portRecorded_ = true;
}

base::Status MountManager::setErr(base::Error e) {
  {
    std::unique_lock l(mu_);
    mounting_ = false;
    lastErr_ = e.message();
  }
  return base::Fail(std::move(e));
}

void MountManager::markMounted(const std::string& path, const char* format) {
  {
    std::unique_lock l(mu_);
    mounted_ = true;
    mounting_ = false;
    lastErr_.clear();
  }
  events::Event ev;
  ev.Type = "mount";
  ev.Path = path;
  ev.Message = base::Sprintf(format, path.c_str());
  bus_->Publish(std::move(ev));
}

base::Status MountManager::Mount() {
  RecordPort();
  std::string path;
  {
    std::unique_lock l(mu_);
    if (mounted_ && liveDriveAt(ResolveMountPath(mountPath_))) return {};
    if (mounting_) return base::Fail("mount already in progress");
    mounting_ = true;
    mounted_ = false;
    lastErr_.clear();
    path = mountPath_;
  }
  std::lock_guard op(opMu_);
  return doMount(path);
}

base::Status MountManager::doMount(const std::string& path) {
  auto [port, srvErr] = ensureServer();
  if (srvErr) return setErr(*srvErr);

  const std::string target = ResolveMountPath(path);
  if (std::string why = MountPathConflict(target, opts_.cacheDir); !why.empty()) return setErr(base::Error(why));
  if (auto e = mountAt(target)) {
    // Another daemon's drive, that daemon running: the path is taken, and
    // ending its program would fail every file open there.
    if (IsOurMount(*e)) {
      if (std::string who = opts_.otherDaemon(target); !who.empty()) {
        return setErr(base::Error(base::Sprintf(
            "%s is the mount path of another Halvora daemon (%s); stop that daemon or choose another mount path",
            path.c_str(), who.c_str())));
      }
    }
    // Our drive left by an earlier daemon is taken over with its mount
    // program when that program reaches us: it follows our port file, or
    // (a program without one) we serve on the port it was given. Programs
    // using the drive then never see it go; their calls waited for us.
    if (e->source == kMountSourceName) {
      const bool follows = opts_.follows(target);
      if ((follows || port == opts_.preferredPort) &&
          opts_.alive(target, follows ? std::max<std::chrono::milliseconds>(opts_.livenessLimit, kAdoptLimit)
                                      : opts_.livenessLimit)) {
        base::Logf("Reconnected the drive at %s", path.c_str());
        markMounted(path, "Reconnected the drive at %s");
        return {};
      }
    }
    // A mount program left without its server is ended first: its mount
    // then fails every request, so nothing written while the new drive
    // comes up lands in the bare folder, and it cannot take the new drive
    // down on its way out.
    opts_.killStale(target);
    if (IsOurMount(*e)) (void)opts_.unmount(target, true);
    if (mountAt(target)) {
      return setErr(base::Error(
          base::Sprintf("%s is still in use by another volume; eject it %s and try again", path.c_str(),
                        macos::Words().inFileManager.c_str())));
    }
  } else {
    opts_.killStale(target);
  }

  if (auto s = base::MakeDirs(target, 0755); !s) return setErr(s.error().Wrap("create mount folder"));
  // Whatever lies in the folder would be hidden by the drive, and a user
  // who finds it gone would think it lost.
  auto notEmpty = [&](const std::string& first) {
    return setErr(base::Error(base::Sprintf(
        "the mount folder %s is not empty (it holds \"%s\"); the drive would hide what is there. Move its "
        "contents elsewhere, then mount again",
        path.c_str(), first.c_str())));
  };
  struct Folder {
    int fd;
    ~Folder() { ::close(fd); }
  } under{::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (under.fd < 0) return setErr(base::Error::FromErrno("open mount folder " + path, errno));
  if (auto first = FirstEntry(under.fd); !first.empty()) return notEmpty(first);

  cmdrun::Command cmd;
  cmd.argv = {cmdrun::ToolPath(kMountTool), "-o", MountOptions(port, PortFilePath(opts_.cacheDir)),
              kMountSourceName, target};
  cmd.timeout = opts_.mountLimit;
  auto out = opts_.runner->Run(cmd);
  if (!out || !out->ok()) {
    // A mount that failed half way may have left our drive in the table.
    if (ourDriveAt(target)) (void)opts_.unmount(target, true);
    std::string text;
    if (out) text = out->timed_out ? std::string(kMountTimedOutText) : Trim(out->out + out->err);
    if (text.empty()) text = out ? out->Describe() : out.error().message();
    return setErr(base::Error("mount failed: " + text));
  }

  if (ourDriveAt(target)) {
    // A program writing into the folder while the drive was being mounted
    // left files that the drive now hides: taking it down shows them again.
    if (auto first = FirstEntry(under.fd); !first.empty()) {
      (void)opts_.unmount(target, true);
      return notEmpty(first);
    }
    markMounted(path, "Mounted unified drive at %s");
    return {};
  }
  return setErr(base::Error("mount finished but the drive did not appear"));
}

base::Status MountManager::Unmount() {
  // Waits for a mount in progress, so the drive it brings up is the one
  // taken down, and no second mount can start beside it.
  std::lock_guard op(opMu_);
  std::string path;
  bool wasMounted = false;
  {
    std::shared_lock l(mu_);
    path = mountPath_;
    wasMounted = mounted_;
  }
  const std::string target = ResolveMountPath(path);
  // A drive another daemon serves there is left alone: this daemon's is
  // not mounted, whatever the mount table shows at its path.
  auto ours = [&] { return ourDriveAt(target) && !opts_.foreignDrive(target); };
  if (ours()) (void)opts_.unmount(target, false);
  if (ours()) (void)opts_.unmount(target, true);
  if (ours()) return base::Fail(base::Sprintf("failed to unmount %s cleanly", path.c_str()));
  {
    // mounting_ stays as it is: only a Mount queued behind us can have set
    // it, and that mount clears it itself.
    std::unique_lock l(mu_);
    mounted_ = false;
  }
  if (wasMounted) {
    events::Event ev;
    ev.Type = "mount";
    ev.Path = path;
    ev.Message = "Unified drive unmounted";
    bus_->Publish(std::move(ev));
  }
  return {};
}

bool MountFailureFilter::ShouldLog(const base::Status& result) {
  std::lock_guard l(mu_);
  if (result) {
    last_.clear();
    return false;
  }
  if (result.error().message() == last_) return false;
  last_ = result.error().message();
  return true;
}

std::shared_ptr<MountManager> NewMountManager(std::shared_ptr<UnifiedFS> fs, std::shared_ptr<events::Bus> bus,
                                              std::string mountPath, MountManager::Options opts) {
  if (cmdrun::ToolPath(kMountTool) == kMountTool) cmdrun::SetToolPath(kMountTool, DefaultMountTool());
  return std::make_shared<MountManager>(std::move(fs), std::move(bus), std::move(mountPath), std::move(opts));
}

}  // namespace halvora::vfs
