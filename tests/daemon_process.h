// Runs the real daemon binary as a child process for tests that talk to it
// from outside: its own temporary home and cache, standard error captured to
// a file that tests can wait on.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace halvora::testing {

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class DaemonProcess {
 public:
  DaemonProcess(std::string bin, std::vector<std::string> args, std::map<std::string, std::string> env,
                std::string log_path)
      : log_path_(std::move(log_path)) {
    std::vector<std::string> envv;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto k = kv.substr(0, kv.find('='));
      if (!env.count(k)) envv.push_back(kv);
    }
    for (auto& [k, v] : env) envv.push_back(k + "=" + v);
    args.insert(args.begin(), bin);
    std::vector<char*> cargs, cenv;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : envv) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(bin.c_str(), cargs.data(), cenv.data());
      _exit(127);
    }
  }
  ~DaemonProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Log() const { return ReadAll(log_path_); }

  // Waits until the log contains text; false on exit, or on a time-out that
  // only ends a hang: a busy machine starts a daemon slowly.
  bool WaitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(180)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Log().find(text) != std::string::npos) return true;
      if (TryReap()) return Log().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Exit status, or nullopt when it did not end in time (or ended by a
  // signal). The default only ends a hang: on a busy machine a daemon has
  // taken over ten seconds from its last log line to its exit.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (TryReap()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!exited_ || !WIFEXITED(status_)) return std::nullopt;
    return WEXITSTATUS(status_);
  }

  void Signal(int sig) { kill(pid_, sig); }

 private:
  bool TryReap() {
    if (exited_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) exited_ = true;
    return exited_;
  }

  std::string log_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace halvora::testing
