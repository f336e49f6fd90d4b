// The autopilot's records and its rules' pieces that need no server: the
// settings as stored, what the rules would touch now, and the searches of
// the screenshot folders and of Downloads. The run, the loop and the routes
// (the rest of this folder) put them together on the server.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "scanner/scanner.h"

namespace halvora::server {

struct apRule {
  bool Enabled = false;
  int Days = 1;
};

struct apSettings {
  apRule Screenshots{false, 30};
  apRule Downloads{false, 60};
  apRule Installers{false, 7};
  apRule LowSpace{false, 90};
  int64_t LastRun = 0;
  int64_t LastMoved = 0;
  int64_t LastDeleted = 0;
  std::string LastNote;  // left out when empty
};

// An installer as planned, with the file it was: the removal checks that
// the path still names that file before it deletes anything.
struct apInstaller {
  scanner::Candidate c;
  dev_t dev = 0;
  ino_t ino = 0;
};

struct apPlan {
  std::vector<scanner::Candidate> Screenshots;
  std::vector<scanner::Candidate> Downloads;
  std::vector<apInstaller> Installers;
  std::vector<scanner::Candidate> LowSpace;
  bool LowSpaceNow = false;
};

nlohmann::ordered_json ToJSON(const apSettings& s);
// The stored record laid over the defaults, every rule's days at least 1.
apSettings apSettingsFrom(const nlohmann::json& stored);
// A posted record: every field starts at zero; nothing when a field has the
// wrong type.
std::optional<apSettings> apSettingsPosted(const nlohmann::json& body);

// The later of the modification and access times, in whole seconds.
int64_t lastTouched(const struct stat& st);
// The same wall-clock time `days` calendar days before now.
int64_t daysBefore(int64_t now, int days);
scanner::Candidate candidate(const std::string& root, const std::string& path, const struct stat& st, int64_t now);

// The Desktop, on Linux Screenshots in the Pictures folder when it exists
// (both where user-dirs.dirs puts them), and the screenshot location the
// user chose when that is elsewhere.
std::vector<std::string> screenshotDirs(const std::string& home);
// A name as GNOME, KDE and the common tools give a screenshot (an image) or
// a screen recording (a video).
bool looksLikeScreenshot(const std::string& name);
// Screenshots directly inside each folder, last changed no later than cutoff:
// those Spotlight marks as screen captures, or on Linux, where it cannot
// answer, those named as screenshot tools name them.
std::vector<scanner::Candidate> apScreenshots(const std::vector<std::string>& dirs, int64_t cutoff, int64_t now);

// Where the Downloads walk must not go: the drive's mount and the cache.
struct apKeepOut {
  std::string mountPath;
  std::string cacheDir;
};
// The files of the downloads folder (user-dirs.dirs's, else
// home/Downloads; three folder levels at most, never inside a
// hidden or ".app" folder, never onto another file system) that keep
// accepts.
using apFilter = std::function<bool(const std::string& name, const struct stat& st)>;
std::vector<apInstaller> apDownloads(const std::string& home, const apKeepOut& out, int64_t now, const apFilter& keep);

// The largest first, taken while less than 20 GiB is taken.
std::vector<scanner::Candidate> apLowSpacePick(std::vector<scanner::Candidate> all);

}  // namespace halvora::server
