// Test helpers for code that walks and removes trees: running a piece of a
// test as an unprivileged user (root ignores permission bits, so a
// permission case run as root proves nothing) and inside a private mount
// namespace (so a test can stack a tmpfs inside a tree and have it vanish
// with the child, whatever happens to the test).
//
// The piece runs in a forked child and answers with a text that the parent
// compares; assertions inside the child would be lost with it.
#pragma once

#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace halvora::walk::testing {

constexpr uid_t kNobody = 65534;

// Runs fn in a forked child and returns its answer, or a text starting with
// "child failed" when it crashed.
inline std::string RunInChild(const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "child failed: pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "child failed: fork";
  if (pid == 0) {
    ::close(p[0]);
    std::string out = fn();
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(p[1], out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child failed: status " + std::to_string(status) + " after: " + out;
  }
  return out;
}

// In a child: become nobody when running as root. Empty on success.
inline std::string DropPrivileges() {
  if (::geteuid() != 0) return {};
  if (::setgroups(0, nullptr) != 0) return std::string("setgroups: ") + std::strerror(errno);
  if (::setresgid(kNobody, kNobody, kNobody) != 0)
    return std::string("setresgid: ") + std::strerror(errno);
  if (::setresuid(kNobody, kNobody, kNobody) != 0)
    return std::string("setresuid: ") + std::strerror(errno);
  return {};
}

// Where a child that drops privileges can create its tree: chowned to nobody.
inline bool HandToNobody(const std::string& dir) {
  if (::geteuid() != 0) return true;
  return ::chown(dir.c_str(), kNobody, kNobody) == 0;
}

// In a child: a private mount namespace, so mounts made afterwards go away
// with the child. Empty on success.
inline std::string EnterMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("make-private: ") + std::strerror(errno);
  return {};
}

inline std::string MountTmpfs(const std::string& at) {
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") != 0)
    return std::string("mount tmpfs: ") + std::strerror(errno);
  return {};
}

inline std::string BindMount(const std::string& from, const std::string& at) {
  if (::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return std::string("bind mount: ") + std::strerror(errno);
  return {};
}

}  // namespace halvora::walk::testing
