// App bundles for the app cleaner's tests, made in a scratch tree: an
// Info.plist written by an independent writer (XML or binary), an
// executable's folder, and optionally an App Store receipt; and a program
// that runs from inside a bundle, so the bundle counts as in use.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "plist/testing/fixture.h"
#include "walk/testing/tree.h"

namespace halvora::appclean::testing {

struct Bundle {
  std::string path;  // ".../Name.app"
  std::string id;    // CFBundleIdentifier; none when empty
  std::string version;
  std::string iconFile;
  bool binary = false;
  bool receipt = false;
};

// JSON's string syntax is also Python's.
inline std::string Py(const std::string& s) { return nlohmann::json(s).dump(); }

inline base::Status MakeBundles(const std::vector<Bundle>& bundles) {
  std::vector<plist::testing::Fixture> fx;
  for (const Bundle& b : bundles) {
    (void)base::MakeDirs(b.path + "/Contents/MacOS", 0755);
    walk::testing::File(b.path + "/Contents/MacOS/bin", std::string(5000, 'b'), 0755);
    if (b.receipt) walk::testing::File(b.path + "/Contents/_MASReceipt/receipt");
    std::string v = "{'CFBundleName': 'x'";
    if (!b.id.empty()) v += ", 'CFBundleIdentifier': " + Py(b.id);
    if (!b.version.empty()) v += ", 'CFBundleShortVersionString': " + Py(b.version);
    if (!b.iconFile.empty()) v += ", 'CFBundleIconFile': " + Py(b.iconFile);
    v += "}";
    fx.push_back({b.path + "/Contents/Info.plist",
                  b.binary ? plist::testing::Format::kBinary : plist::testing::Format::kXml, v});
  }
  return plist::testing::WritePlists(fx);
}

// A copy of /bin/sleep at bundle/Contents/MacOS/<name>, running until the
// object goes.
class RunningProgram {
 public:
  RunningProgram(const std::string& bundle, const std::string& name) {
    std::string exe = bundle + "/Contents/MacOS/" + name;
    (void)base::MakeDirs(bundle + "/Contents/MacOS", 0755);
    auto data = base::ReadFile("/bin/sleep");
    if (!data || !base::WriteFileAtomic(exe, *data, 0755)) return;
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("600"), nullptr};
    if (::posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = 0;
  }
  ~RunningProgram() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  bool ok() const { return pid_ > 0; }

 private:
  pid_t pid_ = 0;
};

// Sets path's modification time to days ago (negative: in the future).
inline bool Age(const std::string& path, int days) {
  struct timespec ts[2];
  ::clock_gettime(CLOCK_REALTIME, &ts[0]);
  ts[0].tv_sec -= static_cast<time_t>(days) * 86400;
  ts[1] = ts[0];
  return ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) == 0;
}

// A file whose blocks are really allocated.
inline bool Allocated(const std::string& path, off_t bytes) {
  (void)base::MakeDirs(base::CleanPath(path + "/.."), 0755);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::posix_fallocate(fd, 0, bytes) == 0;
  ::close(fd);
  return ok;
}

// chattr on this file system; false where it is not supported.
inline bool Chattr(const std::string& flag, const std::string& path) {
  cmdrun::Command c;
  c.argv = {"chattr", flag, path};
  auto r = cmdrun::SystemRunner().Run(c);
  return r && r->ok();
}

}  // namespace halvora::appclean::testing
