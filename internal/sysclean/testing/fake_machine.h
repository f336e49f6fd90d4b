// A fake Mac for the system junk tests: a scratch home and system root (the
// disk tools' hooks), a temporary folder of the user's own, a fixed clock,
// fake tmutil through the tool table, and file times and sizes set the way
// the categories read them.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <string>

#include "base/platform_kind.h"
#include "cmdrun/runner.h"
#include "devclean/testing/fake_roots.h"
#include "sysclean/catalogue.h"

namespace halvora::sysclean::testing {

inline constexpr int64_t kHour = 3600;
inline constexpr int64_t kDay = 24 * kHour;

class FakeMachine {
 public:
  FakeMachine() {
    now_ = static_cast<int64_t>(std::time(nullptr));
    tmp_ = roots_.tree().Dir("tmp", 0700);
    savedTemp_ = tempDir;
    savedNow_ = unixNow;
    savedMail_ = MailAllowed;
    savedSkip_ = skipCaches;
    savedFree_ = freeBytes;
    savedFinder_ = emptyTrashWithFinder;
    savedVolumes_ = volumes;
    savedAdmin_ = asAdmin;
    savedPlatform_ = base::platformKind;
    // The Mac's catalogue, whatever this machine is; tests of this
    // platform's own places say so themselves.
    base::platformKind = [] { return base::PlatformKind::kMac; };
    // No volume of the machine's own is looked at.
    volumes = [] { return std::vector<std::string>(); };
    tempDir = [t = tmp_] { return t; };
    unixNow = [n = now_] { return n; };
    // No real tmutil on this machine, and none may be found on PATH.
    cmdrun::SetToolPath("/usr/bin/tmutil", roots_.tree().Path("no-tmutil"));
  }
  ~FakeMachine() {
    tempDir = savedTemp_;
    unixNow = savedNow_;
    MailAllowed = savedMail_;
    skipCaches = savedSkip_;
    freeBytes = savedFree_;
    emptyTrashWithFinder = savedFinder_;
    volumes = savedVolumes_;
    asAdmin = savedAdmin_;
    base::platformKind = savedPlatform_;
    cmdrun::ResetToolPaths();
  }
  FakeMachine(const FakeMachine&) = delete;
  FakeMachine& operator=(const FakeMachine&) = delete;

  bool ok() const { return roots_.ok(); }
  int64_t now() const { return now_; }
  const std::string& home() const { return roots_.home(); }
  const std::string& root() const { return roots_.root(); }
  const std::string& tmp() const { return tmp_; }
  const walk::testing::TempTree& tree() const { return roots_.tree(); }

  // A file of n bytes under the home folder ("Library/Logs/a.log").
  std::string HomeFile(const std::string& rel, size_t n = 10) const { return walk::testing::Sized(home() + "/" + rel, n); }
  std::string RootFile(const std::string& rel, size_t n = 10) const { return walk::testing::Sized(root() + "/" + rel, n); }

  // A fake tmutil: a shell script body run with "$@".
  void FakeTmutil(const std::string& body) const {
    std::string path = tree().File("bin/tmutil", "#!/bin/sh\n" + body + "\n", 0755);
    cmdrun::SetToolPath("/usr/bin/tmutil", path);
  }

 private:
  devclean::testing::FakeRoots roots_;
  std::string tmp_;
  int64_t now_ = 0;
  std::function<std::string()> savedTemp_;
  std::function<int64_t()> savedNow_;
  std::function<bool()> savedMail_;
  std::function<std::set<std::string>()> savedSkip_;
  std::function<int64_t()> savedFree_;
  std::function<base::Status()> savedFinder_;
  std::function<std::vector<std::string>()> savedVolumes_;
  std::function<bool()> savedAdmin_;
  std::function<base::PlatformKind()> savedPlatform_;
};

// The category of a scan, or null when the scan left it out.
inline const Category* Find(const Result& r, const std::string& id) {
  for (const Category& c : r.Categories)
    if (c.ID == id) return &c;
  return nullptr;
}

// Sets the modification time without following a last link.
inline void SetTime(const std::string& path, int64_t t) {
  struct timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Allocated bytes as the file system reports them (stat -c %b times 512),
// summed over a tree by a walk of its own rather than the code under test.
inline int64_t Allocated(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  int64_t total = static_cast<int64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return total;
  DIR* d = ::opendir(path.c_str());
  if (!d) return total;
  while (struct dirent* de = ::readdir(d)) {
    std::string n = de->d_name;
    if (n != "." && n != "..") total += Allocated(path + "/" + n);
  }
  ::closedir(d);
  return total;
}

}  // namespace halvora::sysclean::testing
