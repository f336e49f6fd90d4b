// Executable paths from the /proc/<pid>/exe links. The link of a program whose
// file was replaced after it started ends in " (deleted)"; that text is left
// as the kernel gives it, since callers only match fragments of the path.
#include "macos/process_path.h"

#include <limits.h>
#include <unistd.h>

namespace halvora::macos {
namespace {

std::string ReadLink(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace

std::string ProcessPath(pid_t pid) {
  if (pid <= 0) return {};
  return ReadLink("/proc/" + std::to_string(pid) + "/exe");
}

std::string ExecutablePath() { return ReadLink("/proc/self/exe"); }

}  // namespace halvora::macos
