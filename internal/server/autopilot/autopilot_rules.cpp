// The autopilot's searches. Everything a rule may delete or move is taken
// only as found here: a regular file, looked at without following links,
// inside the folder the rule is about. A screenshot search answers paths of
// its own (Spotlight's index may be stale or name files elsewhere), so each
// answer is held to the searched folder; the Downloads walk never follows a
// link, never leaves the home's file system and never enters the drive's
// mount or the cache, so a drive mounted under Downloads is not searched.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <set>

#include "base/files.h"
#include "base/platform_kind.h"
#include "cmdrun/runner.h"
#include "devclean/home.h"
#include "macos/platform.h"
#include "server/autopilot/autopilot.h"
#include "walk/walk.h"

namespace halvora::server {
namespace {

// 20 << 30 is 21474836480 bytes (20 GiB), the total at which apLowSpacePick stops taking files.
constexpr int64_t kLowSpaceBudget = 20LL << 30;
// The walk's root is depth 0, so folders at depths 1 to 3 are entered and one at depth 4 is
// skipped.
constexpr int kMaxFolderDepth = 3;
// Caps each run of defaults or mdfind.
constexpr auto kToolTimeout = std::chrono::seconds(30);

// Trailing whitespace goes first, then leading, so an all-whitespace answer comes back empty.
std::string Trim(std::string s) {
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp(s.back())) s.pop_back();
  size_t i = 0;
  while (i < s.size() && sp(s[i])) ++i;
  return s.substr(i);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EndsWith(const std::string& s, std::string_view tail) { return s.size() >= tail.size() && s.ends_with(tail); }

std::string BaseName(const std::string& p) {
  size_t i = p.find_last_of('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Takes everything from the last dot, lowercased, dot included: "A.PNG" gives ".png", and a name
// with no dot gives an empty string.
std::string Extension(const std::string& name) {
  size_t i = name.find_last_of('.');
  return i == std::string::npos ? std::string() : Lower(name.substr(i));
}

base::Result<cmdrun::Output> Tool(std::vector<std::string> argv) {
  cmdrun::Command c;
  c.argv = std::move(argv);
  c.timeout = kToolTimeout;
  return cmdrun::DefaultRunner()->Run(c);
}

// Lays stored fields over the default rule r. A field with the wrong type is ignored rather than
// rejected. Days are clamped to the int range, so 10000000000 becomes INT32_MAX instead of
// wrapping.
apRule RuleFrom(const nlohmann::json& j, apRule r) {
  if (!j.is_object()) return r;
  if (auto e = j.find("enabled"); e != j.end() && e->is_boolean()) r.Enabled = e->get<bool>();
  if (auto d = j.find("days"); d != j.end() && d->is_number_integer()) {
    int64_t v = d->get<int64_t>();
    r.Days = static_cast<int>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
  }
  return r;
}

}  // namespace

// ordered_json keeps the keys in this order in the stored record and in responses.
nlohmann::ordered_json ToJSON(const apSettings& s) {
  auto rule = [](const apRule& r) { return nlohmann::ordered_json{{"enabled", r.Enabled}, {"days", r.Days}}; };
  nlohmann::ordered_json j;
  j["screenshots"] = rule(s.Screenshots);
  j["downloads"] = rule(s.Downloads);
  j["installers"] = rule(s.Installers);
  j["low_space"] = rule(s.LowSpace);
  j["last_run"] = s.LastRun;
  j["last_moved"] = s.LastMoved;
  j["last_deleted"] = s.LastDeleted;
  // apSettingsFrom leaves LastNote empty when the key is absent, so leaving it out round-trips.
  if (!s.LastNote.empty()) j["last_note"] = s.LastNote;
  return j;
}

// A non-object, such as the null apLoad passes for a missing or unparseable record, yields the
// defaults unchanged.
apSettings apSettingsFrom(const nlohmann::json& stored) {
  apSettings s;
  if (stored.is_object()) {
    if (auto it = stored.find("screenshots"); it != stored.end()) s.Screenshots = RuleFrom(*it, s.Screenshots);
    if (auto it = stored.find("downloads"); it != stored.end()) s.Downloads = RuleFrom(*it, s.Downloads);
    if (auto it = stored.find("installers"); it != stored.end()) s.Installers = RuleFrom(*it, s.Installers);
    if (auto it = stored.find("low_space"); it != stored.end()) s.LowSpace = RuleFrom(*it, s.LowSpace);
    auto num = [&](const char* key, int64_t& out) {
      if (auto it = stored.find(key); it != stored.end() && it->is_number_integer()) out = it->get<int64_t>();
    };
    num("last_run", s.LastRun);
    num("last_moved", s.LastMoved);
    num("last_deleted", s.LastDeleted);
    if (auto it = stored.find("last_note"); it != stored.end() && it->is_string()) s.LastNote = it->get<std::string>();
  }
  // The floor applies after the overlay: a stored days of 0 or -5 loads as 1.
  for (apRule* r : {&s.Screenshots, &s.Downloads, &s.Installers, &s.LowSpace}) r->Days = std::max(r->Days, 1);
  return s;
}

// Unlike apSettingsFrom, any mistyped field rejects the whole post. Every rule starts as {false,
// 0}, so an omitted rule or field means off with 0 days, not the default. A 0 is stored as sent
// and raised to 1 when loaded.
std::optional<apSettings> apSettingsPosted(const nlohmann::json& body) {
  if (!body.is_object()) return std::nullopt;
  apSettings s;
  for (apRule* r : {&s.Screenshots, &s.Downloads, &s.Installers, &s.LowSpace}) *r = apRule{false, 0};
  struct Field {
    const char* key;
    apRule* rule;
  };
  const Field fields[] = {{"screenshots", &s.Screenshots},
                          {"downloads", &s.Downloads},
                          {"installers", &s.Installers},
                          {"low_space", &s.LowSpace}};
  for (const Field& f : fields) {
    auto it = body.find(f.key);
    // A missing or null rule is treated the same way and stays {false, 0}.
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_object()) return std::nullopt;
    if (auto e = it->find("enabled"); e != it->end() && !e->is_null()) {
      if (!e->is_boolean()) return std::nullopt;
      f.rule->Enabled = e->get<bool>();
    }
    if (auto d = it->find("days"); d != it->end() && !d->is_null()) {
      if (!d->is_number_integer()) return std::nullopt;
      f.rule->Days = static_cast<int>(std::clamp<int64_t>(d->get<int64_t>(), INT32_MIN, INT32_MAX));
    }
  }
  return s;
}

// Only whole seconds are compared; nanoseconds are dropped.
int64_t lastTouched(const struct stat& st) {
  return std::max<int64_t>(st.st_mtim.tv_sec, st.st_atim.tv_sec);
}

// Subtracting from the day of the month and letting mktime normalise keeps the local clock time
// across month ends and daylight-saving changes. For example, 10:00 on March 3 minus 5 days is
// 10:00 on February 26 or 27. A tm_isdst of -1 lets mktime decide the offset. If mktime fails, the
// result falls back to fixed 86400-second days.
int64_t daysBefore(int64_t now, int days) {
  time_t t = static_cast<time_t>(now);
  struct tm tm {};
  localtime_r(&t, &tm);
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  time_t out = mktime(&tm);
  if (out == static_cast<time_t>(-1)) return now - static_cast<int64_t>(days) * 86400;
  return static_cast<int64_t>(out);
}

// For root "/h/Downloads" and path "/h/Downloads/a/b.dmg", RelPath is "a/b.dmg" and FolderName is
// "Downloads". A path no longer than root plus a slash falls back to its base name. AgeDays counts
// from the later of mtime and atime: 200000 seconds is 2 days, and a time in the future gives 0.
scanner::Candidate candidate(const std::string& root, const std::string& path, const struct stat& st, int64_t now) {
  scanner::Candidate c;
  c.Path = path;
  c.RelPath = path.size() > root.size() + 1 ? path.substr(root.size() + 1) : BaseName(path);
  c.FolderName = BaseName(root);
  c.Name = BaseName(path);
  c.Size = st.st_size;
  c.Dev = st.st_dev;
  c.Ino = st.st_ino;
  c.Atime = 0;
  c.Mtime = st.st_mtim.tv_sec;
  c.AgeDays = static_cast<int>(std::max<int64_t>(0, (now - lastTouched(st)) / 86400));
  return c;
}

// Something must come between the prefix and the extension: "screenshot_.png" is 15 characters,
// exactly 11 + 4, so it is rejected. The extension alone then decides, so a screenshot prefix with
// a video extension returns false at once.
bool looksLikeScreenshot(const std::string& name) {
  static const std::set<std::string> kImage = {".png", ".jpg", ".jpeg", ".webp", ".gif", ".bmp", ".avif", ".tif",
                                               ".tiff"};
  static const std::set<std::string> kVideo = {".webm", ".mp4", ".mkv", ".mov"};
  const std::string lower = Lower(name), ext = Extension(name);
  // GNOME ("Screenshot from 2024-05-03 10-15-30.png", newer "Screenshot
  // From ..."), KDE and most other tools ("Screenshot_20240503_101530.png"),
  // and the plain "Screenshot 2024-05-03 ..." others and macOS write; GNOME
  // names its screen recordings the same way.
  for (const char* prefix : {"screenshot from ", "screenshot_", "screenshot "})
    if (lower.starts_with(prefix) && lower.size() > std::string_view(prefix).size() + ext.size())
      return kImage.contains(ext);
  // Screencast names count only with a video extension.
  for (const char* prefix : {"screencast from ", "screencast_", "screencast "})
    if (lower.starts_with(prefix) && lower.size() > std::string_view(prefix).size() + ext.size())
      return kVideo.contains(ext);
  return false;
}

namespace {

// Where no search index answers, a folder's own screenshots are the files
// directly in it named the way screenshot tools name them.
std::vector<std::string> screenshotsByName(const std::string& folder) {
  std::vector<std::string> out;
  // Names are only matched here; apScreenshots later lstats each one and keeps regular files.
  for (const std::string& name : base::DirNames(folder))
    if (looksLikeScreenshot(name)) out.push_back(base::JoinPath(folder, name));
  return out;
}

}  // namespace

// The Desktop comes first. On Linux, Pictures/Screenshots is added when lstat shows a real
// directory, so a link there is not added. Last comes the location the defaults tool reports.
std::vector<std::string> screenshotDirs(const std::string& home) {
  std::vector<std::string> dirs;
  const std::string desktop = devclean::UserFolderOf(home, "DESKTOP");
  if (!desktop.empty()) dirs.push_back(desktop);
  const std::string pictures = devclean::UserFolderOf(home, "PICTURES");
  if (base::OnLinux() && !pictures.empty()) {
    // Where GNOME and most tools put them here; Desktop is the rest.
    const std::string shots = base::JoinPath(pictures, "Screenshots");
    struct stat st {};
    if (::lstat(shots.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs.push_back(shots);
  }
  auto r = Tool({cmdrun::ToolPath("/usr/bin/defaults"), "read", "com.apple.screencapture", "location"});
  // Where the tool or the key is absent, the call fails and the folders found so far are returned.
  if (!r || !r->ok()) return dirs;
  std::string loc = Trim(r->out);
  // A leading "~" is expanded with home. The path is then cleaned and added only if it is not
  // already listed.
  if (loc.starts_with("~")) loc = home + loc.substr(1);
  if (!loc.empty()) {
    loc = base::CleanPath(loc);
    if (std::find(dirs.begin(), dirs.end(), loc) == dirs.end()) dirs.push_back(loc);
  }
  return dirs;
}

// Each folder is asked of Spotlight first. If that fails, Linux falls back to names, and any other
// system skips the folder.
std::vector<scanner::Candidate> apScreenshots(const std::vector<std::string>& dirs, int64_t cutoff, int64_t now) {
  std::vector<scanner::Candidate> out;
  std::set<std::string> seen;
  for (const std::string& dir : dirs) {
    const std::string folder = base::CleanPath(dir);
    auto r = Tool({cmdrun::ToolPath("/usr/bin/mdfind"), "-onlyin", folder, "kMDItemIsScreenCapture == 1"});
    std::string text;
    if (r && r->ok()) {
      text = Trim(r->out);
    } else if (base::OnLinux()) {
      for (const std::string& p : screenshotsByName(folder)) text += p + "\n";
    } else {
      continue;
    }
    size_t start = 0;
    // When the last piece has no newline, start is set to size + 1, which ends the loop after
    // reading it. An empty text yields one empty line, which is skipped.
    while (start <= text.size()) {
      size_t nl = text.find('\n', start);
      std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      start = nl == std::string::npos ? text.size() + 1 : nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty() || seen.count(line)) continue;
      // Only an absolute path directly inside the folder: a relative or "~"
      // answer would name a file relative to wherever the daemon runs.
      if (!line.starts_with("/")) continue;
      std::string clean = base::CleanPath(line);
      // The parent of the cleaned path must be exactly the folder. "/f/a.png" passes;
      // "/f/sub/a.png" and "/f/../x.png" do not.
      if (base::CleanPath(clean + "/..") != folder) continue;
      // Marked as seen only after the containment check, so a line rejected for one folder can
      // still be accepted for a later folder that contains it.
      seen.insert(line);
      struct stat st {};
      // lstat reports a link as a link, not a regular file, so links are never followed or taken.
      if (::lstat(clean.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      // Screenshots are aged by mtime alone. A file modified after the cutoff is kept even if its
      // access time is old.
      if (macos::IsDataless(st) || st.st_mtim.tv_sec > cutoff) continue;
      out.push_back(candidate(folder, clean, st, now));
    }
  }
  return out;
}

std::vector<apInstaller> apDownloads(const std::string& home, const apKeepOut& keepOut, int64_t now,
                                     const apFilter& keep) {
  std::vector<apInstaller> out;
  if (home.empty()) return out;
  const std::string root = devclean::UserFolderOf(home, "DOWNLOAD");
  if (root.empty()) return out;
  const std::string mount = keepOut.mountPath.empty() ? "" : base::CleanPath(keepOut.mountPath);
  const std::string cache = keepOut.cacheDir.empty() ? "" : base::CleanPath(keepOut.cacheDir);
  walk::Options opts;
  opts.one_file_system = true;
  walk::Walk(root, opts, [&](const walk::Entry& e) {
    // An unreadable folder is skipped whole; an unreadable file is just passed over.
    if (!e.ok()) return e.IsDir() ? walk::Action::kSkip : walk::Action::kContinue;
    if (e.IsDir()) {
      // The root is always entered, whatever its name.
      if (e.depth == 0) return walk::Action::kContinue;
      // Hidden folders, .app bundles, folders past the depth limit, and the cleaned mount and
      // cache paths are pruned with everything below them.
      if (e.name.starts_with(".") || Extension(e.name) == ".app" || e.depth > kMaxFolderDepth ||
          e.path == mount || e.path == cache)
        return walk::Action::kSkip;
      return walk::Action::kContinue;
    }
    if (!S_ISREG(e.st.st_mode) || e.name.starts_with(".")) return walk::Action::kContinue;
    // Partial downloads from browsers and download tools are left alone.
    if (EndsWith(e.name, ".crdownload") || EndsWith(e.name, ".download") || EndsWith(e.name, ".part"))
      return walk::Action::kContinue;
    // The device and inode are recorded so a later deletion can confirm the path still names this
    // file.
    if (macos::IsDataless(e.st) || !keep(e.name, e.st)) return walk::Action::kContinue;
    out.push_back({candidate(root, e.path, e.st, now), e.st.st_dev, e.st.st_ino});
    return walk::Action::kContinue;
  });
  return out;
}

// The stable sort keeps scan order among equal sizes. The budget is checked before each file is
// added, so the last pick can overshoot. Sizes of 15, 8 and 3 GiB take the first two, 23 GiB in
// all, and a single 30 GiB file is taken alone.
std::vector<scanner::Candidate> apLowSpacePick(std::vector<scanner::Candidate> all) {
  std::stable_sort(all.begin(), all.end(),
                   [](const scanner::Candidate& a, const scanner::Candidate& b) { return a.Size > b.Size; });
  std::vector<scanner::Candidate> out;
  int64_t sum = 0;
  for (auto& c : all) {
    if (sum >= kLowSpaceBudget) break;
    sum += c.Size;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace halvora::server
