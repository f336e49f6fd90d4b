// Listing: the regular files of 1 MiB and more below the roots, in the
// walker's lexical order, leaving out hidden files, build and package
// folders, the skipped trees, second hard links and placeholders whose
// content is not on this disk.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>

#include "devclean/home.h"
#include "dupes/scan_parts.h"
#include "walk/walk.h"

namespace halvora::dupes {

std::function<std::string()> home = [] { return devclean::SystemHome(); };
std::function<bool(const walk::Entry&)> dataless = [](const walk::Entry&) { return false; };

namespace detail {
namespace {

constexpr int kListingStep = 500;

constexpr std::string_view kSkipDirs[] = {"node_modules", ".git", "Pods", "DerivedData", "vendor",
                                          "__pycache__",  ".venv", "venv", "target",     "build",
                                          "dist",         ".gradle", ".next"};

constexpr std::string_view kBundleExt[] = {
    ".app",      ".photoslibrary", ".photolibrary", ".musiclibrary",         ".tvlibrary",
    ".imovielibrary", ".fcpbundle", ".logicx",     ".band",                 ".aplibrary",
    ".migratedphotolibrary", ".bundle", ".framework", ".pkg",               ".xcodeproj",
    ".xcworkspace", ".playground",  ".lrdata",      ".lrlibrary",            ".dvdmedia",
    ".rtfd",     ".pages",          ".numbers",     ".key",                  ".sparsebundle",
    ".vmwarevm", ".pvm",            ".utm"};

bool IsBundle(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kBundleExt), std::end(kBundleExt), ext) != std::end(kBundleExt);
}

bool Under(const std::string& path, const std::string& top) {
  if (top.empty()) return false;
  if (path == top) return true;
  return path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/';
}

bool SkippedDir(const walk::Entry& e, const std::vector<std::string>& skip) {
  if (e.name.starts_with('.')) return true;
  if (std::find(std::begin(kSkipDirs), std::end(kSkipDirs), e.name) != std::end(kSkipDirs)) return true;
  if (IsBundle(e.name)) return true;
  return std::any_of(skip.begin(), skip.end(), [&](const std::string& s) { return Under(e.path, s); });
}

}  // namespace

bool List(const base::Context& ctx, const std::vector<std::string>& roots,
          const std::vector<std::string>& skip, std::vector<Entry>* out, int64_t* unreadable,
          const ProgressFunc& progress) {
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& root : roots) {
    walk::Options o;
    o.ctx = ctx;
    walk::Summary s = walk::Walk(root, o, [&](const walk::Entry& e) {
      if (e.IsDir()) {
        if (e.list_err != 0) {
          // A root that does not exist is no loss; one that vanished
          // mid-walk held nothing to miss either.
          if (e.list_err != ENOENT) ++*unreadable;
          return walk::Action::kSkip;
        }
        if (e.depth > 0 && SkippedDir(e, skip)) return walk::Action::kSkip;
        return walk::Action::kContinue;
      }
      if (e.stat_err != 0 || !S_ISREG(e.st.st_mode) || e.name.starts_with('.')) {
        return walk::Action::kContinue;
      }
      if (e.st.st_size < kMinBytes) return walk::Action::kContinue;
      // The first path of a file wins, even when it is not listed. Every
      // pair is kept, not only those with several links: a bind mount shows
      // one file under two paths with a single link, and "deleting the
      // copy" would delete the only one.
      if (!seen.emplace(e.st.st_dev, e.st.st_ino).second) {
        return walk::Action::kContinue;
      }
      if (dataless && dataless(e)) return walk::Action::kContinue;
      Entry en;
      en.path = e.path;
      en.size = e.st.st_size;
      en.mtime = e.st.st_mtim.tv_sec;
      en.stamp = Stamp{e.st.st_size, e.st.st_mtim, e.st.st_ctim, e.st.st_dev, e.st.st_ino};
      out->push_back(std::move(en));
      if (progress && out->size() % kListingStep == 0) {
        progress(Progress{"listing", static_cast<int64_t>(out->size()), 0});
      }
      return walk::Action::kContinue;
    });
    if (s.cancelled || ctx.Done()) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace halvora::dupes
