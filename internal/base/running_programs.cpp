// Running executables read from the proc file system.
#include "base/running_programs.h"

#include <dirent.h>
#include <unistd.h>

#include <string_view>

namespace halvora::base {

std::vector<std::string> RunningExecutables(const std::string& procDir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(procDir.c_str());
  if (d == nullptr) return out;
  constexpr std::string_view kDeleted = " (deleted)";
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Only all-digit entries are processes; "self" and other names are skipped.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    std::string link = procDir + "/" + std::string(name) + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    // Skips unreadable links such as kernel threads', relative targets, and paths that fill the
    // buffer, since readlink may have cut those short.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buf || buf[0] != '/') continue;
    std::string path(buf, static_cast<size_t>(n));
    // The kernel appends this mark to a removed executable's path; dropping it restores the path
    // the program had.
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    out.push_back(std::move(path));
  }
  ::closedir(d);
  return out;
}

}  // namespace halvora::base
