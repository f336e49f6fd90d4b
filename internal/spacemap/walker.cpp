#include "spacemap/walker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <thread>
#include <vector>

#include "walk/walk.h"

namespace halvora::spacemap::detail {
namespace {

constexpr const char* kGuardedExt[] = {".photoslibrary", ".photolibrary", ".migratedphotolibrary",
                                       ".aplibrary"};

bool Guarded(const std::string& name) {
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return std::find(std::begin(kGuardedExt), std::end(kGuardedExt), ext) != std::end(kGuardedExt);
}

std::string BaseName(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos || slash + 1 == p.size() ? p : p.substr(slash + 1);
}

}  // namespace

Progress Walker::Snapshot() const { return Progress{files_.load(), bytes_.load(), *last_.load()}; }

void Walker::Enter() {
  int now = live_.fetch_add(1) + 1;
  for (int p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
  }
}

bool Walker::FirstSight(dev_t dev, ino_t ino) {
  std::lock_guard lock(linksMu_);
  return links_.emplace(dev, ino).second;
}

Node Walker::Root(const std::string& path, bool anyDevice) {
  Enter();
  Node n = path.empty() ? Node{"", "", 0, 0, "dir", {}} : Dir(path, 0, anyDevice);
  Leave();
  return n;
}

Node Walker::Dir(const std::string& path, int depth, bool anyDevice) {
  Node n{BaseName(path), path, 0, 0, "dir", {}};
  if (ctx_.Done()) return n;
  last_.store(std::make_shared<const std::string>(path));

  std::mutex childMu;  // the child list, filled by this thread and the ones it starts
  std::vector<std::string> subdirs;
  walk::Options o;
  o.ctx = ctx_;
  o.one_file_system = !anyDevice;
  walk::Walk(path, o, [&](const walk::Entry& e) {
    if (e.depth == 0) return walk::Action::kContinue;
    if (e.stat_err != 0 || skip_.contains(e.path)) return walk::Action::kSkip;
    if (e.IsDir()) {
      if (e.list_err == 0 && !Guarded(e.name)) subdirs.push_back(e.path);
      return walk::Action::kSkip;
    }
    if (!S_ISREG(e.st.st_mode)) return walk::Action::kContinue;
    if (e.st.st_nlink > 1 && !FirstSight(e.st.st_dev, e.st.st_ino)) return walk::Action::kContinue;
    int64_t size = static_cast<int64_t>(e.st.st_blocks) * 512;
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    n.Children.push_back(Node{e.name, e.path, size, 1, "file", {}});
    return walk::Action::kContinue;
  });

  std::vector<std::jthread> started;
  for (const std::string& sub : subdirs) {
    if (ctx_.Done()) break;
    int free = slots_.load();
    bool own = false;
    while (free > 0 && !(own = slots_.compare_exchange_weak(free, free - 1))) {
    }
    if (own) {
      started.emplace_back([this, sub, depth, &n, &childMu] {
        Enter();
        Node child = Dir(sub, depth + 1, false);
        Leave();
        slots_.fetch_add(1);
        std::lock_guard lock(childMu);
        n.Children.push_back(std::move(child));
      });
    } else {
      Node child = Dir(sub, depth + 1, false);
      std::lock_guard lock(childMu);
      n.Children.push_back(std::move(child));
    }
  }
  started.clear();  // joins

  for (const Node& c : n.Children) {
    n.Bytes += c.Bytes;
    n.Files += c.Files;
  }
  Trim(n, depth);
  return n;
}

void Walker::Trim(Node& n, int depth, int64_t minSize) const {
  // A fold of an earlier trim joins this one's.
  Node rest{"Smaller items", "", 0, 0, "rest", {}};
  std::erase_if(n.Children, [&](const Node& c) {
    if (c.Kind != "rest") return false;
    rest.Bytes += c.Bytes;
    rest.Files += c.Files;
    return true;
  });
  std::sort(n.Children.begin(), n.Children.end(),
            [](const Node& a, const Node& b) { return a.Bytes > b.Bytes; });
  size_t kept = 0;
  for (size_t i = 0; i < n.Children.size(); ++i) {
    Node& c = n.Children[i];
    if (static_cast<int>(i) < maxChildren_ && c.Bytes >= minSize && depth < maxDepth_) {
      if (kept != i) n.Children[kept] = std::move(c);
      ++kept;
    } else {
      rest.Bytes += c.Bytes;
      rest.Files += c.Files;
    }
  }
  n.Children.resize(kept);
  if (rest.Bytes > 0) n.Children.push_back(std::move(rest));
  if (n.Children.size() == 1 && n.Children[0].Kind == "rest") n.Children.clear();
}

void Walker::Refloor(Node& n, int depth, int64_t minSize) const {
  if (n.Children.empty()) return;
  for (Node& c : n.Children)
    if (c.Kind == "dir") Refloor(c, depth + 1, minSize);
  Trim(n, depth, minSize);
}

}  // namespace halvora::spacemap::detail
