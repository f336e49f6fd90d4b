// The stand-in's state file.
#include "state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace halvora::launchctl {
namespace {

using nlohmann::json;

// An unset variable reads as empty, so callers treat unset and empty alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The keys written here are the ones FromJson reads back. boot_id sits at the top level so a later
// read can tell whether the jobs belong to this boot.
json ToJson(const State& s) {
  json domains = json::object();
  for (const auto& [name, d] : s.domains) {
    json jobs = json::object();
    for (const auto& [label, j] : d.jobs) {
      jobs[label] = {{"plist", j.plist},
                     {"args", j.args},
                     {"stdout", j.stdout_path},
                     {"stderr", j.stderr_path},
                     {"run_at_load", j.run_at_load},
                     {"keep_alive", j.keep_alive},
                     {"throttle", j.throttle},
                     {"supervised", j.supervised},
                     {"pid", j.pid},
                     {"start_ticks", j.start_ticks}};
    }
    domains[name] = {{"jobs", jobs}, {"disabled", d.disabled}};
  }
  return {{"domains", domains}, {"boot_id", s.boot_id}};
}

// A damaged file reads as an empty state rather than locking the user out
// of every command; the next save replaces it.
State FromJson(const std::string& text) try {
  State s;
  // With exceptions turned off, unparseable text yields a discarded value. The is_object check
  // below then returns an empty state.
  json j = json::parse(text, nullptr, false);
  // The current boot id is stored, so the next Save records this boot even when the file came from
  // an older one.
  s.boot_id = CurrentBootId();
  if (!j.is_object() || !j.contains("domains") || !j["domains"].is_object()) return s;
  // Overrides outlive a restart of the machine; loaded jobs do not.
  const bool same_boot = !j.contains("boot_id") || j.value("boot_id", "") == s.boot_id;
  for (const auto& [name, d] : j["domains"].items()) {
    if (!d.is_object()) continue;
    Domain& dom = s.domains[name];
    // Jobs from another boot are dropped, but the disabled overrides below are read either way. A
    // file with no boot_id counts as the same boot.
    if (same_boot && d.contains("jobs") && d["jobs"].is_object()) {
      for (const auto& [label, jj] : d["jobs"].items()) {
        // Entries of the wrong type are skipped one by one. Missing fields take the same defaults
        // as Job, for example a throttle of 10.
        if (!jj.is_object()) continue;
        Job job;
        job.plist = jj.value("plist", "");
        if (jj.contains("args") && jj["args"].is_array()) {
          for (const auto& a : jj["args"])
            if (a.is_string()) job.args.push_back(a.get<std::string>());
        }
        job.stdout_path = jj.value("stdout", "");
        job.stderr_path = jj.value("stderr", "");
        job.run_at_load = jj.value("run_at_load", false);
        job.keep_alive = jj.value("keep_alive", false);
        job.throttle = jj.value("throttle", 10);
        job.supervised = jj.value("supervised", false);
        job.pid = jj.value("pid", 0);
        job.start_ticks = jj.value("start_ticks", uint64_t{0});
        dom.jobs[label] = std::move(job);
      }
    }
    if (d.contains("disabled") && d["disabled"].is_object()) {
      for (const auto& [label, v] : d["disabled"].items())
        if (v.is_boolean()) dom.disabled[label] = v.get<bool>();
    }
  }
  return s;
} catch (const nlohmann::json::exception&) {
  return {};
}

}  // namespace

std::string CurrentBootId() {
  auto id = base::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!id) return "";
  std::string s = *id;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// XDG_RUNTIME_DIR and XDG_CACHE_HOME count only when they are absolute. For example,
// XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/halvora/launchctl.json. With no home folder,
// the file goes under /tmp.
std::string StatePath() {
  if (std::string p = Env("HV_LAUNCHCTL_STATE"); !p.empty()) return p;
  std::string dir = Env("XDG_RUNTIME_DIR");
  if (dir.empty() || dir[0] != '/') {
    dir = Env("XDG_CACHE_HOME");
    if (dir.empty() || dir[0] != '/') {
      std::string home = base::HomeDir();
      dir = home.empty() ? "/tmp" : base::JoinPath(home, ".cache");
    }
  }
  return base::JoinPath(dir, "halvora/launchctl.json");
}

base::Result<LockedState> LockedState::Open(const std::string& path) {
  // Appending "/.." and cleaning the path yields the parent folder: /d/state/launchctl.json
  // becomes /d/state, created with mode 0700.
  const std::string folder = base::CleanPath(path + "/..");
  if (auto s = base::MakeDirs(folder, 0700); !s) return base::Fail(s.error());
  // The lock is on a separate file because Save replaces the state file atomically. A lock held on
  // the state file itself would stay on the replaced file, and the next command would not wait for
  // it.
  const std::string lock = path + ".lock";
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::FailErrno("open " + lock, errno);
  // This blocks until any other command holding the lock ends, retrying only when a signal
  // interrupts the wait.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int e = errno;
      ::close(fd);
      return base::FailErrno("lock " + lock, e);
    }
  }
  // A missing state file gives an empty state stamped with this boot.
  State s;
  s.boot_id = CurrentBootId();
  if (auto text = base::ReadFile(path)) s = FromJson(*text);
  return LockedState(path, fd, std::move(s));
}

LockedState::LockedState(LockedState&& o) noexcept
    : path_(std::move(o.path_)), lock_fd_(o.lock_fd_), state_(std::move(o.state_)) {
  // The moved-from object gives up the fd, so only one destructor closes it. Open's return by move
  // would otherwise release the lock early.
  o.lock_fd_ = -1;
}

LockedState::~LockedState() {
  // Closing the fd releases the flock, so the lock lasts exactly as long as the object.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

base::Status LockedState::Save() const {
  // The whole state is written tab-indented, with mode 0600, while the lock is still held.
  return base::WriteFileAtomic(path_, ToJson(state_).dump(1, '\t') + "\n", 0600);
}

}  // namespace halvora::launchctl
