// A daemon of one test's own (temporary home, cache and mount point, a free
// loopback port) with the small requests the setup and Google tests make,
// and a look at the kernel's mount table, which is shared with the daemon
// and so shows where its drive really is.
#pragma once

#include <dirent.h>
#include <httplib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "daemon_process.h"

namespace halvora::testing {

struct Reply {
  int status = 0;  // 0: no answer at all
  std::string body;
  std::string type;
  nlohmann::json json;
};

// The mount points in /proc/self/mountinfo (octal escapes decoded).
inline std::vector<std::string> MountPoints() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point;
    if (!(f >> id >> parent >> dev >> root >> point)) continue;
    std::string decoded;
    for (size_t i = 0; i < point.size(); ++i) {
      if (point[i] == '\\' && i + 3 < point.size()) {
        decoded += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        decoded += point[i];
      }
    }
    out.push_back(decoded);
  }
  return out;
}

inline int MountCountAt(const std::string& path) {
  int n = 0;
  for (const std::string& p : MountPoints()) n += p == path;
  return n;
}

// Mount programs (halvora-mount) whose mount point lies under root.
inline std::vector<pid_t> MountProgramsUnder(const std::string& root) {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    // A process can end between the listing and the read, which then fails
    // (ESRCH): it is no mount program of ours any more.
    auto cmdline = halvora::base::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
    if (!cmdline) continue;
    const std::string& all = *cmdline;
    std::vector<std::string> argv;
    for (size_t at = 0; at < all.size();) {
      size_t nul = all.find('\0', at);
      if (nul == std::string::npos) nul = all.size();
      argv.push_back(all.substr(at, nul - at));
      at = nul + 1;
    }
    if (argv.size() < 2 || !argv[0].ends_with("halvora-mount")) continue;
    if (!argv.back().starts_with(root + "/")) continue;
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string statLine;
    std::getline(stat, statLine);
    auto paren = statLine.rfind(')');
    if (paren != std::string::npos && paren + 2 < statLine.size() && statLine[paren + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

// Whether this machine lets the daemon mount its drive for real.
inline bool CanMount() { return ::geteuid() == 0 && ::access("/dev/fuse", R_OK | W_OK) == 0; }

// The whole file, or "<missing>".
inline std::string ReadWhole(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "<missing>";
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls until done() or the time runs out; the last value of done(). The
// limit only ends a hang: a busy machine makes a daemon slow, not wrong, so
// no wait here is shorter than kPatience whatever the caller asks.
inline constexpr std::chrono::seconds kPatience{180};
inline bool Eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = kPatience) {
  auto end = std::chrono::steady_clock::now() + std::max<std::chrono::milliseconds>(limit, kPatience);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& prefix) {
    root_ = *base::MakeTempDir(prefix);
    // The mount point's parents are resolved the way the mount table
    // writes them, so a comparison with mountinfo is exact.
    char buf[PATH_MAX];
    if (::realpath(root_.c_str(), buf)) root_ = buf;
    home_ = root_ + "/home";
    (void)base::MakeDirs(home_, 0755);
    // The system junk cleaner looks at the temporary folder: a daemon under
    // test must never see (or, at its weekly clean, empty) the runner's.
    tmp_ = root_ + "/tmp";
    (void)base::MakeDirs(tmp_, 0700);
    sys_ = root_ + "/system";
    (void)base::MakeDirs(sys_, 0755);
    cache_ = root_ + "/cache";
    mount_ = root_ + "/mnt";
    port_ = FreePort();
  }
  ~RunningDaemon() {
    Stop();
    // A drive or mount program left behind by a failed test must not
    // outlive it. A mount program the daemon was starting as it stopped
    // may only now be reaching its mount, and it would then wait minutes
    // for a daemon that is gone: look again until nothing has shown up
    // for a while.
    for (int quiet = 0, round = 0; quiet < 5 && round < 100; ++round) {
      bool found = false;
      for (const std::string& p : MountPoints())
        if (p.starts_with(root_ + "/")) found = true, (void)::umount2(p.c_str(), MNT_DETACH);
      for (pid_t pid : MountProgramsUnder(root_)) found = true, ::kill(pid, SIGKILL);
      quiet = found ? 0 : quiet + 1;
      if (quiet < 5) std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    (void)base::RemoveAll(root_);
  }

  // Runs the daemon as another user (setpriv, no other groups), the way a
  // user's own daemon runs; what this test made so far is handed to that
  // user. Needs root.
  void RunAs(uid_t uid, gid_t gid) {
    wrap_ = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"};
    ChownTree(root_, uid, gid);
  }
  static void ChownTree(const std::string& root, uid_t uid, gid_t gid) {
    (void)::lchown(root.c_str(), uid, gid);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      (void)::lchown(it->path().c_str(), uid, gid);
    }
  }

  // Starts and waits for the running line. `-mount <root>/mnt` unless
  // withMount is false; env is added to the daemon's (HOME is always ours).
  ::testing::AssertionResult Start(std::map<std::string, std::string> env = {}, bool withMount = true) {
    env_ = std::move(env);
    env_["HOME"] = home_;
    env_.try_emplace("TMPDIR", tmp_);
    // The disk tools look at the machine's own places and the XDG folders:
    // a test's daemon sees a system of the test's own and the home's
    // default folders, never the runner's /var/log or its XDG settings.
    env_.try_emplace("HV_SYSTEM_ROOT", sys_);
    for (const char* xdg : {"XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
      env_.try_emplace(xdg, "");
    // The free port may be taken by another test's connection before the
    // daemon binds it; a first start that cannot bind tries another port.
    for (int attempt = 0;; ++attempt) {
      std::vector<std::string> args = {"-cache", cache_, "-listen", Addr(), "-no-browser"};
      if (withMount) args.insert(args.end(), {"-mount", mount_});
      std::string bin = HALVORA_BIN;
      if (!wrap_.empty()) {
        args.insert(args.begin(), bin);
        args.insert(args.begin(), wrap_.begin() + 1, wrap_.end());
        bin = wrap_.front();
      }
      proc_ = std::make_unique<DaemonProcess>(bin, args, env_,
                                              (logDir_.empty() ? root_ : logDir_) + "/daemon" +
                                                  std::to_string(++runs_) + ".log");
      if (proc_->WaitForLog("Halvora running")) return ::testing::AssertionSuccess();
      if (attempt > 0 || proc_->Log().find("cannot bind") == std::string::npos) {
        return ::testing::AssertionFailure() << proc_->Log();
      }
      port_ = FreePort();
    }
  }

  // SIGTERM and the exit status (nullopt when it did not end in 60 s, which
  // only ends a hang: the daemon's own shutdown limit is 5 s).
  std::optional<int> Stop() {
    if (!proc_) return std::nullopt;
    proc_->Signal(SIGTERM);
    auto st = proc_->Wait(std::chrono::seconds(60));
    lastLog_ = proc_->Log();
    proc_.reset();
    return st;
  }

  // SIGKILL: the daemon gets no chance to take its drive down.
  void Kill() {
    if (!proc_) return;
    proc_->Signal(SIGKILL);
    (void)proc_->Wait(std::chrono::seconds(15));
    lastLog_ = proc_->Log();
    proc_.reset();
  }

  Reply Call(const std::string& method, const std::string& path, const std::string& body = "") const {
    httplib::Client c("127.0.0.1", port_);
    c.set_connection_timeout(5);
    c.set_read_timeout(40);
    httplib::Result r = method == "GET"    ? c.Get(path)
                        : method == "PUT"  ? c.Put(path, body, "application/json")
                                           : c.Post(path, body, "application/json");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    out.type = r->get_header_value("Content-Type");
    out.json = nlohmann::json::parse(r->body, nullptr, false);
    return out;
  }

  nlohmann::json Status() const { return Call("GET", "/api/status").json; }

  // On a build machine whose disk is nearly full the daemon rightly evicts
  // synced files at once; a test that checks them synced and local asks it
  // to keep them.
  ::testing::AssertionResult KeepFilesLocal() const {
    Reply r = Call("PUT", "/api/settings", R"({"min_free_disk_percent": 1})");
    if (r.status == 200) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << r.status << " " << r.body;
  }
  nlohmann::json Mount() const {
    nlohmann::json s = Status();
    return s.is_object() ? s["mount"] : nlohmann::json();
  }
  bool Mounted() const {
    nlohmann::json m = Mount();
    return m.is_object() && m.value("mounted", false);
  }

  std::string Log() const { return proc_ ? proc_->Log() : lastLog_; }
  pid_t Pid() const { return proc_ ? proc_->pid() : -1; }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  std::string root_, home_, cache_, mount_;
  std::string tmp_;
  // A program (absolute path) and its arguments that the daemon is started
  // through, such as setpriv or prlimit; they must exec it in their place.
  std::vector<std::string> wrap_;
  std::string sys_;  // the daemon's system root (HV_SYSTEM_ROOT)
  std::string logDir_;  // where the daemon's standard error goes; root_ when empty
  int port_ = 0;

 private:
  std::unique_ptr<DaemonProcess> proc_;
  std::map<std::string, std::string> env_;
  int runs_ = 0;
  std::string lastLog_;
};

// A disk tool's scan answer (GET path) once its scan has ended with a result.
inline nlohmann::json Settle(const RunningDaemon& d, const std::string& path,
                             std::chrono::seconds limit = std::chrono::seconds(60)) {
  nlohmann::json snap;
  EXPECT_TRUE(Eventually([&] {
    snap = d.Call("GET", path).json;
    return snap.is_object() && !snap.value("scanning", true) && snap["result"].is_object();
  }, limit)) << snap.dump();
  return snap;
}

}  // namespace halvora::testing
