#include "spacemap/walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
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

// Folders each task keeps open; shallower ones are opened again on the way
// back up. Ten tasks stay far below the usual 1,024 descriptors.
constexpr int kOpenPerTask = 16;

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
  Node n = path.empty() ? Node{"", "", 0, 0, "dir", {}} : Tree(AT_FDCWD, path, path, 0, anyDevice);
  Leave();
  return n;
}

// A folder this task has entered and not yet finished.
struct Walker::Frame {
  Node node;
  int rel = 0;    // depth in this task's walk
  int depth = 0;  // depth in the scan, which the trimming goes by
  // Sub-folders handed to tasks of their own: each task fills its node,
  // read only after the task is joined.
  std::vector<std::unique_ptr<Node>> split;
  std::vector<std::jthread> tasks;
};

void Walker::CountUnreadable(int err) {
  // A folder removed while the walk went by held nothing to miss.
  if (err != ENOENT) unreadable_.fetch_add(1, std::memory_order_relaxed);
}

bool Walker::TakeSlot() {
  for (int free = slots_.load(); free > 0;) {
    if (slots_.compare_exchange_weak(free, free - 1)) return true;
  }
  return false;
}

void Walker::Finish(Frame& f) const {
  f.tasks.clear();  // joins
  for (auto& n : f.split) f.node.Children.push_back(std::move(*n));
  f.split.clear();
  for (const Node& c : f.node.Children) {
    f.node.Bytes += c.Bytes;
    f.node.Files += c.Files;
  }
  Trim(f.node, f.depth);
}

bool Walker::Split(Frame& parent, const std::string& name, int dirFd, const std::string& path, int depth,
                   bool mustSplit) {
  const bool slot = TakeSlot();
  if (!slot && !mustSplit) return false;
  // The new walk starts from its own descriptor: the parent's may be closed
  // by the time it runs, and the path may be too long to open.
  int fd = walk::OpenForReading(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    CountUnreadable(errno);
    if (slot) slots_.fetch_add(1);
    return true;
  }
  parent.split.push_back(std::make_unique<Node>());
  Node* out = parent.split.back().get();
  if (!slot) {
    *out = Tree(fd, ".", path, depth, false);
    ::close(fd);
    return true;
  }
  parent.tasks.emplace_back([this, fd, path, depth, out] {
    Enter();
    *out = Tree(fd, ".", path, depth, false);
    ::close(fd);
    Leave();
    slots_.fetch_add(1);
  });
  return true;
}

Node Walker::Tree(int dirFd, const std::string& name, const std::string& path, int depth, bool anyDevice) {
  Node top{BaseName(path), path, 0, 0, "dir", {}};
  if (ctx_.Done()) return top;
  std::vector<std::unique_ptr<Frame>> stack;
  auto finishTop = [&] {
    std::unique_ptr<Frame> f = std::move(stack.back());
    stack.pop_back();
    Finish(*f);
    if (stack.empty()) {
      top = std::move(f->node);
    } else {
      stack.back()->node.Children.push_back(std::move(f->node));
    }
  };
  auto enter = [&](const std::string& folder, const std::string& folderPath, int rel) {
    auto f = std::make_unique<Frame>();
    f->node = Node{folder, folderPath, 0, 0, "dir", {}};
    f->rel = rel;
    f->depth = depth + rel;
    stack.push_back(std::move(f));
    last_.store(std::make_shared<const std::string>(folderPath));
  };

  walk::Options o;
  o.ctx = ctx_;
  o.max_open = kOpenPerTask;
  o.one_file_system = !anyDevice;
  o.on_mount_skipped = [this](const std::string& p) {
    if (!skip_.contains(p)) mounts_.fetch_add(1, std::memory_order_relaxed);
  };
  // Folders left out get an after-visit too, but have no frame of their own.
  o.after_dir = [&](const walk::Entry& e) {
    if (!stack.empty() && stack.back()->rel == e.depth) finishTop();
  };
  walk::WalkAt(dirFd, name, path, o, [&](const walk::Entry& e) {
    if (e.list_err != 0) {
      CountUnreadable(e.list_err);
      return walk::Action::kContinue;
    }
    if (e.depth == 0) {
      if (!e.IsDir()) return walk::Action::kSkip;
      enter(top.Name, path, 0);
      return walk::Action::kContinue;
    }
    if (e.stat_err != 0 || skip_.contains(e.path)) return walk::Action::kSkip;
    Frame& parent = *stack.back();
    if (e.IsDir()) {
      if (Guarded(e.name)) return walk::Action::kSkip;
      // The direct children of a root walked on any device may be mounts
      // of their own; each stays on its own file system below.
      if (Split(parent, e.name, e.dir_fd, e.path, depth + e.depth, anyDevice && e.depth == 1)) {
        return walk::Action::kSkip;
      }
      enter(e.name, e.path, e.depth);
      return walk::Action::kContinue;
    }
    if (!S_ISREG(e.st.st_mode)) return walk::Action::kContinue;
    if (e.st.st_nlink > 1 && !FirstSight(e.st.st_dev, e.st.st_ino)) return walk::Action::kContinue;
    int64_t size = static_cast<int64_t>(e.st.st_blocks) * 512;
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
    parent.node.Children.push_back(Node{e.name, e.path, size, 1, "file", {}});
    return walk::Action::kContinue;
  });
  // A walk cut short (cancelled, or its tree moved under it) still hands
  // back what it measured, with every task it started joined.
  while (!stack.empty()) finishTop();
  return top;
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
