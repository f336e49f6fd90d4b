// The scan visits each byte once: the project walk counts plain files and
// hands every artifact folder, ".git" folder and tool cache to one size
// walk of its own, never entering them itself. What is offered is sized by
// what removing it would give back (freed.h), so the figure on the page is
// the figure the clean reports. Last-used times come from
// the project's own files only, so a fresh npm install does not make an
// abandoned project look active.
#include "devclean/dev_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <chrono>
#include <ctime>

#include "base/files.h"
#include "base/log.h"
#include "devclean/artifact_rules.h"
#include "devclean/disk_size.h"
#include "devclean/freed.h"
#include "devclean/git_tracked.h"
#include "devclean/home.h"
#include "devclean/removal.h"
#include "devclean/tool_caches.h"
#include "walk/walk.h"

namespace halvora::devclean {
namespace {

constexpr int64_t kCacheFloor = 50LL << 20;
// A file dated further ahead than this has a wrong clock behind it and
// would pin the project as "in use" until that date.
constexpr int64_t kFutureSlack = 86400;

base::Error ContextError(const base::Context& ctx) {
  if (ctx.Cancelled()) return base::Error("context canceled", base::ErrorKind::kCancelled);
  return base::Error("context deadline exceeded", base::ErrorKind::kTimeout);
}

bool HasEntry(const std::string& dir, const char* name) {
  // The folder may lie deeper than one path reaches.
  int fd = walk::OpenPath(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  bool found = ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
  ::close(fd);
  return found;
}

// The nearest folder from dir up to the project folder that holds ".git".
std::string EnclosingRepo(std::string dir, const std::string& project) {
  for (;;) {
    if (HasEntry(dir, ".git")) return dir;
    if (dir.size() <= project.size()) return {};
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos) return {};
    dir.resize(slash);
    if (dir.size() < project.size() || !dir.starts_with(project)) return {};
  }
}

// The directories directly in root (a link to one is not), by name.
std::vector<std::string> ProjectNames(const std::string& root) {
  std::vector<std::string> names;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return names;
  base::KeepAccessTime(::dirfd(d));
  while (struct dirent* de = ::readdir(d)) {
    if (de->d_name[0] == '.') continue;
    struct stat st;
    if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      names.emplace_back(de->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

class ProjectWalk {
 public:
  ProjectWalk(const base::Context& ctx, cmdrun::Runner& runner, int64_t now, Project& p, std::vector<Item>& items)
      : ctx_(ctx), runner_(runner), now_(now), p_(p), items_(items) {}

  void Run() {
    size_t first = items_.size();
    walk::Options o;
    o.ctx = ctx_;
    walk::Walk(p_.Path, o, [this](const walk::Entry& e) { return Visit(e); });
    for (size_t i = first; i < items_.size(); ++i) items_[i].LastUsed = p_.LastUsed;
    p_.SourceBytes = p_.Bytes - p_.ArtifactBytes;
  }

 private:
  walk::Action Visit(const walk::Entry& e) {
    if (!e.ok() || e.IsSymlink()) return walk::Action::kContinue;
    if (e.IsDir() && e.depth > 0) return VisitDir(e);
    p_.Bytes += diskBytes(e.st);
    int64_t mtime = e.st.st_mtim.tv_sec;
    if (mtime > p_.LastUsed && mtime <= now_ + kFutureSlack) p_.LastUsed = mtime;
    return walk::Action::kContinue;
  }

  walk::Action VisitDir(const walk::Entry& e) {
    if (e.name == ".git") {
      p_.Bytes += DirSizeAt(ctx_, e.dir_fd, e.name, e.path);
      return walk::Action::kSkip;
    }
    auto [artifact, rebuild] = IsArtifactDirAt(e.dir_fd, e.name);
    if (!artifact) return walk::Action::kContinue;
    int64_t size = FreeableSizeAt(ctx_, e.dir_fd, e.name, e.path, true);
    p_.Bytes += size;
    std::string parent = e.path.substr(0, e.path.size() - e.name.size() - 1);
    std::string repo = EnclosingRepo(parent, p_.Path);
    // A folder git has in its tree, or one git could not tell about, is
    // the user's to keep; it stays counted as part of the project.
    if (!repo.empty() && GitTracked(ctx_, runner_, repo, e.path.substr(repo.size() + 1)) != Tracked::kNo)
      return walk::Action::kSkip;
    p_.ArtifactBytes += size;
    Item it;
    it.Path = e.path;
    it.Name = e.name;
    it.Kind = "artifact";
    it.Project = p_.Name;
    it.ProjectPath = p_.Path;
    it.RelPath = e.path.substr(p_.Path.size() + 1);
    it.Bytes = size;
    it.Rebuild = std::move(rebuild);
    items_.push_back(std::move(it));
    return walk::Action::kSkip;
  }

  const base::Context& ctx_;
  cmdrun::Runner& runner_;
  int64_t now_;
  Project& p_;
  std::vector<Item>& items_;
};

void ScanCaches(const base::Context& ctx, const std::string& home, std::vector<Item>& items) {
  if (home.empty()) return;
  for (const CacheDef& c : ToolCaches()) {
    std::string path = CachePath(c);
    if (path.empty()) continue;
    // Reached the way its clean-up reaches it: a cache behind a linked
    // folder (~/.npm made a link to another disk) is one the clean-up
    // refuses, so it is neither offered nor counted.
    const size_t slash = path.rfind('/');
    auto parent = OpenFolderBeneath(home, path.substr(0, slash), false, "developer scan: " + path);
    if (!parent) continue;
    struct stat st {};
    const bool isDir =
        ::fstatat(*parent, path.substr(slash + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    ::close(*parent);
    if (!isDir) continue;
    int64_t size = FreeableSize(ctx, path, true);
    if (size < kCacheFloor) continue;
    Item it;
    it.Path = path;
    it.Name = path.substr(path.rfind('/') + 1);
    it.Kind = "cache";
    it.Project = c.label;
    it.RelPath = HomeRelative(path);
    it.Bytes = size;
    it.Rebuild = c.rebuild;
    it.Warning = c.warning;
    items.push_back(std::move(it));
  }
}

// The folder to scan for root: root itself when it is a folder; when it is a
// link, the folder it leads to only if that lies in the home, named through
// the home so a clean reaches it from there without a link. A link that
// leads out of the home (~/Code to another user's or root's tree) is not
// entered: what the scan offers, the clean would remove there.
std::string RootToScan(const std::string& root, const std::string& home) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return {};
  if (S_ISDIR(st.st_mode)) return root;
  if (!S_ISLNK(st.st_mode) || home.empty()) return {};
  char buf[PATH_MAX], homeBuf[PATH_MAX];
  if (::realpath(root.c_str(), buf) == nullptr || ::realpath(home.c_str(), homeBuf) == nullptr) return {};
  std::string real = buf, realHome = homeBuf;
  if (realHome == "/" || !real.starts_with(realHome + "/")) {
    base::Logf("developer scan: %s leads out of the home folder, to %s; not scanned", root.c_str(), buf);
    return {};
  }
  if (::stat(buf, &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return base::JoinPath(home, real.substr(realHome.size() + 1));
}

}  // namespace

std::vector<std::string> DefaultRoots() {
  static const char* const kRoots[] = {
      "PhpstormProjects", "WebstormProjects", "IdeaProjects", "AndroidStudioProjects", "StudioProjects",
      "GolandProjects",   "PycharmProjects",  "RiderProjects", "CLionProjects",        "Projects",
      "Developer",        "Code",             "Repos",         "dev",                  "src",
  };
  std::vector<std::string> out;
  std::string home = SystemHome();
  if (home.empty()) return out;
  for (const char* name : kRoots) {
    std::string p = base::JoinPath(home, name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(p));
  }
  return out;
}

base::Result<Result> Scan(const base::Context& ctx, const std::vector<std::string>& roots, const ScanOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  auto now = opts.now ? opts.now : [] { return static_cast<int64_t>(std::time(nullptr)); };
  std::shared_ptr<cmdrun::Runner> runner = opts.runner ? opts.runner : cmdrun::DefaultRunner();
  int64_t scanNow = now();
  Result r;
  std::string home = cacheHome ? cacheHome() : std::string();
  if (!home.empty() && home.front() != '/') home.clear();
  for (const std::string& given : roots) {
    std::string root = RootToScan(given, home);
    if (!root.empty() && std::find(r.Roots.begin(), r.Roots.end(), root) == r.Roots.end()) r.Roots.push_back(root);
  }

  for (const std::string& root : r.Roots) {
    for (const std::string& name : ProjectNames(root)) {
      if (ctx.Done()) return base::Fail(ContextError(ctx));
      Project p;
      p.Name = name;
      p.Path = base::JoinPath(root, name);
      p.Root = root;
      p.Git = HasEntry(p.Path, ".git");
      ProjectWalk(ctx, *runner, scanNow, p, r.Items).Run();
      r.Projects.push_back(std::move(p));
    }
  }
  ScanCaches(ctx, home, r.Items);
  if (ctx.Done()) return base::Fail(ContextError(ctx));

  auto bigger = [](const auto& a, const auto& b) { return a.Bytes > b.Bytes; };
  std::stable_sort(r.Items.begin(), r.Items.end(), bigger);
  std::stable_sort(r.Projects.begin(), r.Projects.end(), bigger);
  for (const Item& it : r.Items) r.TotalBytes += it.Bytes;
  r.ScannedAt = now();
  r.DurationMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return r;
}

void to_json(nlohmann::ordered_json& j, const Item& it) {
  j = nlohmann::ordered_json::object();
  j["path"] = it.Path;
  j["name"] = it.Name;
  j["kind"] = it.Kind;
  j["project"] = it.Project;
  if (!it.ProjectPath.empty()) j["project_path"] = it.ProjectPath;
  if (!it.RelPath.empty()) j["rel_path"] = it.RelPath;
  j["bytes"] = it.Bytes;
  if (it.LastUsed != 0) j["last_used"] = it.LastUsed;
  j["rebuild"] = it.Rebuild;
  if (!it.Warning.empty()) j["warning"] = it.Warning;
}

void to_json(nlohmann::ordered_json& j, const Project& p) {
  j = nlohmann::ordered_json{{"name", p.Name},
                             {"path", p.Path},
                             {"root", p.Root},
                             {"bytes", p.Bytes},
                             {"artifact_bytes", p.ArtifactBytes},
                             {"source_bytes", p.SourceBytes},
                             {"last_used", p.LastUsed},
                             {"git", p.Git}};
}

void to_json(nlohmann::ordered_json& j, const Result& r) {
  j = nlohmann::ordered_json::object();
  j["items"] = nlohmann::ordered_json::array();
  for (const Item& it : r.Items) j["items"].push_back(it);
  j["projects"] = nlohmann::ordered_json::array();
  for (const Project& p : r.Projects) j["projects"].push_back(p);
  j["total_bytes"] = r.TotalBytes;
  j["roots"] = r.Roots.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(r.Roots);
  j["scanned_at"] = r.ScannedAt;
  j["duration_ms"] = r.DurationMs;
}

}  // namespace halvora::devclean
