// Removing one app as the user through the staging folder.
//
// The staging folder is shared by every removal of the process (an
// uninstall and the folder archive's remover may run at once), so its
// emptying and the renames into it take one lock, and an entry being deleted
// right now is never emptied by another removal. Only entries of our own
// "<digits>-<name>" shape are ever emptied.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <set>

#include "appclean/inventory.h"
#include "appclean/places.h"
#include "appclean/removal.h"
#include "base/files.h"
#include "base/running_programs.h"
#include "devclean/removal.h"

namespace halvora::appclean {
namespace {

std::mutex stagingMu;
std::set<std::string> inFlight;  // staged names whose deletion is running; under stagingMu

bool IsStagedName(std::string_view n) {
  size_t dash = n.find('-');
  if (dash == 0 || dash == std::string_view::npos || dash + 1 == n.size()) return false;
  return n.substr(0, dash).find_first_not_of("0123456789") == std::string_view::npos;
}

// Makes the staging folder and proves it is a real private folder of ours:
// emptying a link to a folder would delete whatever it points at.
base::Result<std::string> PrepareStaging() {
  std::string dir = stagingDir();
  if (dir.empty()) return base::Fail("the home folder is unknown");
  if (auto st = base::MakeDirs(dir, 0700); !st) return base::Fail(st.error());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::FailErrno(dir, errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::Fail(dir + " is not a folder of yours; remove it and try again", base::ErrorKind::kPermission);
  }
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return base::FailErrno("make " + dir + " private", errno);
  }
  return dir;
}

void EmptyStaging(const std::string& dir) {
  auto names = listNames(dir);
  if (!names) return;
  for (const std::string& n : *names) {
    if (IsStagedName(n) && !inFlight.contains(n)) (void)devclean::Remove(dir + "/" + n);
  }
}

}  // namespace

std::string stagingDir() {
  std::string h = home ? home() : std::string();
  if (h.empty() || h.front() != '/') return {};
  return base::JoinPath(base::CleanPath(h), ".halvora/removing");
}

base::Status RemoveAppTracked(const std::string& path, const devclean::Job& j, devclean::Released* got) {
  std::string p = base::CleanPath(path);
  if (!p.ends_with(".app") || p.front() != '/') return base::Fail("not an application", base::ErrorKind::kInvalid);
  if (!CheckMovable(p)) return base::Fail(ErrNeedsAdmin);
  // The scan's "running" may be minutes old.
  if (RunsInside(base::RunningExecutables(), p)) return base::Fail("quit the app first", base::ErrorKind::kExists);

  std::string staged, name;
  {
    std::lock_guard lock(stagingMu);
    auto dir = PrepareStaging();
    if (!dir) return base::Fail(dir.error());
    EmptyStaging(*dir);
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    name = std::to_string(ns) + "-" + p.substr(p.rfind('/') + 1);
    staged = *dir + "/" + name;
    // Moved out through the folder that holds it, reached without a link, so
    // an Applications folder swapped for a link moves nothing from elsewhere.
    auto from = devclean::OpenParent(p);
    if (!from) return base::Fail(from.error());
    int moved = ::renameat(*from, p.substr(p.rfind('/') + 1).c_str(), AT_FDCWD, staged.c_str());
    int e = errno;
    ::close(*from);
    if (moved != 0) {
      if (e == EACCES || e == EPERM) return base::Fail(kAppManagement, base::ErrorKind::kPermission);
      if (e == EXDEV) {
        return base::Fail("it lies on another disk than " + *dir + ", so it was left in place",
                          base::ErrorKind::kNotSupported);
      }
      return base::FailErrno("rename " + p, e);
    }
    inFlight.insert(name);
  }
  devclean::Released released;
  auto st = devclean::RemoveTracked(staged, j, &released);
  if (got) *got += released;
  {
    std::lock_guard lock(stagingMu);
    inFlight.erase(name);
  }
  if (!st) {
    return base::Fail(
        "removed from Applications, but some files couldn’t be deleted yet; Halvora will finish next time (" +
        st.error().message() + ")");
  }
  return {};
}

base::Status RemoveApp(const std::string& path) { return RemoveAppTracked(path, devclean::Job()); }

}  // namespace halvora::appclean
