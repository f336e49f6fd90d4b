#include "spacemap/walker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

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

std::string Parent(std::string p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {};
  p.resize(slash == 0 ? 1 : slash);
  return p;
}

std::string WithoutTrailingSlash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

int64_t Allocated(const struct stat& st) { return static_cast<int64_t>(st.st_blocks) * 512; }

// Folders each task keeps open; shallower ones are opened again on the way
// back up. Ten tasks stay far below the usual 1,024 descriptors.
constexpr int kOpenPerTask = 16;
// Entries a task counts before it adds them to the shared progress.
constexpr int kCountBatch = 1024;

}  // namespace

// A folder being measured. It is finished when its own listing is over and
// every sub-folder walked apart from it has come in.
struct Walker::Dir {
  Node node;
  Dir* parent = nullptr;
  RootWait* root = nullptr;  // where the top folder's tree goes
  int depth = 0;             // depth in the scan, which the trimming goes by
  bool holdsSkipped = false;
  int64_t own = 0;  // the folder's own blocks
  // Entries under the floor: folded at once rather than kept as nodes.
  int64_t restBytes = 0, restFiles = 0;
  // Its own listing, plus each sub-folder not yet finished.
  std::atomic<int> pending{1};
  std::mutex mu;  // node.Children, which sub-folders finished elsewhere join
};

struct Walker::RootWait {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Node node;
};

Walker::Walker(base::Context ctx, std::set<std::string> skip) : ctx_(std::move(ctx)), skip_(std::move(skip)) {
  for (const std::string& s : skip_) skipParents_.insert(WithoutTrailingSlash(Parent(s)));
}

Walker::~Walker() {
  {
    std::lock_guard lock(poolMu_);
    stopping_ = true;
  }
  poolCv_.notify_all();
  for (std::thread& t : pool_) t.join();
}

Progress Walker::Snapshot() const {
  std::lock_guard lock(lastMu_);
  return Progress{files_.load(), bytes_.load(), last_};
}

void Walker::Enter() {
  int now = live_.fetch_add(1) + 1;
  for (int p = peak_.load(); now > p && !peak_.compare_exchange_weak(p, now);) {
  }
}

bool Walker::FirstSight(dev_t dev, ino_t ino) {
  std::lock_guard lock(linksMu_);
  return links_.emplace(dev, ino).second;
}

void Walker::CountUnreadable(int err) {
  // A folder removed while the walk went by held nothing to miss.
  if (err != ENOENT) unreadable_.fetch_add(1, std::memory_order_relaxed);
}

void Walker::StartPool() {
  std::call_once(poolStarted_, [this] {
    for (int i = 0; i < kSlots; ++i) pool_.emplace_back([this] { Work(); });
  });
}

void Walker::Work() {
  std::unique_lock lock(poolMu_);
  for (;;) {
    hungry_.fetch_add(1);
    poolCv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = queue_.front();
    queue_.pop_front();
    lock.unlock();
    Enter();
    Run(job.fd, ".", job.dir, false, false);
    ::close(job.fd);
    Leave();
    lock.lock();
  }
}

Node Walker::Root(const std::string& path, bool anyDevice) {
  if (path.empty()) return Node{"", "", 0, 0, "dir", {}};
  StartPool();
  RootWait wait;
  struct stat none {};
  Dir* top = NewDir(nullptr, BaseName(path), path, 0, none);
  top->root = &wait;
  Enter();
  Run(AT_FDCWD, path, top, anyDevice, true);
  Leave();
  std::unique_lock lock(wait.mu);
  wait.cv.wait(lock, [&] { return wait.done; });
  return std::move(wait.node);
}

Walker::Dir* Walker::NewDir(Dir* parent, const std::string& name, const std::string& path, int depth,
                            const struct stat& st) {
  auto* d = new Dir;
  d->node = Node{name, path, 0, 0, "dir", {}};
  d->parent = parent;
  d->depth = depth;
  d->own = Allocated(st);
  d->holdsSkipped = skipParents_.contains(WithoutTrailingSlash(path));
  if (parent) parent->pending.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(lastMu_);
    last_ = path;
  }
  return d;
}

void Walker::Release(Dir* d) {
  while (d != nullptr && d->pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_ptr<Dir> done(d);
    Finish(*done);
    if (done->root != nullptr) {
      RootWait& w = *done->root;
      std::lock_guard lock(w.mu);
      w.node = std::move(done->node);
      w.done = true;
      w.cv.notify_all();
      return;
    }
    d = done->parent;
    std::lock_guard lock(d->mu);
    d->node.Children.push_back(std::move(done->node));
  }
}

void Walker::Finish(Dir& d) const {
  Node& n = d.node;
  if (d.restBytes > 0 || d.restFiles > 0) n.Children.push_back(Node{"Smaller items", "", d.restBytes, d.restFiles, "rest", {}});
  n.Bytes = d.own;
  n.Files = 0;
  for (const Node& c : n.Children) {
    n.Bytes += c.Bytes;
    n.Files += c.Files;
  }
  Trim(n, d.depth);
}

bool Walker::Split(Dir* parent, const std::string& name, const std::string& path, int dirFd,
                   const struct stat& st, bool mustSplit) {
  bool queued = false;
  for (int h = hungry_.load(); h > 0;) {
    if (hungry_.compare_exchange_weak(h, h - 1)) {
      queued = true;
      break;
    }
  }
  if (!queued && !mustSplit) return false;
  Dir* d = NewDir(parent, name, path, parent->depth + 1, st);
  // The new walk starts from its own descriptor: the parent's may be closed
  // by the time it runs, and the path may be too long to open.
  int fd = walk::OpenForReading(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    CountUnreadable(errno);
    if (queued) hungry_.fetch_add(1);
    Release(d);
    return true;
  }
  if (!queued) {
    Run(fd, ".", d, false, false);
    ::close(fd);
    return true;
  }
  {
    std::lock_guard lock(poolMu_);
    queue_.push_back(Job{fd, d});
  }
  poolCv_.notify_one();
  return true;
}

void Walker::Run(int dirFd, const std::string& name, Dir* top, bool anyDevice, bool isRoot) {
  const std::string path = top->node.Path;
  std::vector<Dir*> stack;  // the folders this walk is in, top first
  int64_t files = 0, bytes = 0, counted = 0;
  auto flush = [&] {
    files_.fetch_add(files, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
    files = bytes = counted = 0;
  };
  auto leave = [&] {
    Dir* d = stack.back();
    stack.pop_back();
    Release(d);
  };

  walk::Options o;
  o.ctx = ctx_;
  o.max_open = kOpenPerTask;
  o.one_file_system = !anyDevice;
  o.on_mount_skipped = [this](const std::string& p) {
    if (!skip_.contains(p)) mounts_.fetch_add(1, std::memory_order_relaxed);
  };
  // A pool thread short of work gets the largest folder still ahead.
  o.wants_folder = [this] { return hungry_.load(std::memory_order_relaxed) > 0; };
  o.hand_off = [&](const walk::Entry& e) {
    Dir* parent = stack[static_cast<size_t>(e.depth - 1)];
    if ((parent->holdsSkipped && skip_.contains(e.path)) || Guarded(e.name)) return false;
    return Split(parent, e.name, e.path, e.dir_fd, e.st, false);
  };
  // Folders left out get an after-visit too, but have no frame of their own.
  o.after_dir = [&](const walk::Entry& e) {
    if (!stack.empty() && stack.back()->depth - top->depth == e.depth) leave();
  };
  bool entered = false;
  walk::WalkAt(dirFd, name, path, o, [&](const walk::Entry& e) {
    if (e.list_err != 0) {
      CountUnreadable(e.list_err);
      return walk::Action::kContinue;
    }
    if (e.depth == 0) {
      if (!e.IsDir()) return walk::Action::kSkip;
      if (isRoot) top->own = Allocated(e.st);
      bytes += top->own;
      entered = true;
      stack.push_back(top);
      return walk::Action::kContinue;
    }
    Dir* parent = stack.back();
    if (e.stat_err != 0 || (parent->holdsSkipped && skip_.contains(e.path))) return walk::Action::kSkip;
    if (e.IsDir()) {
      if (Guarded(e.name)) return walk::Action::kSkip;
      // The direct children of a root walked on any device may be mounts
      // of their own; each stays on its own file system below.
      if (anyDevice && e.depth == 1 && Split(parent, e.name, e.path, e.dir_fd, e.st, true)) {
        return walk::Action::kSkip;
      }
      stack.push_back(NewDir(parent, e.name, e.path, parent->depth + 1, e.st));
      bytes += stack.back()->own;
      return walk::Action::kContinue;
    }
    if (e.st.st_nlink > 1 && !FirstSight(e.st.st_dev, e.st.st_ino)) return walk::Action::kContinue;
    const bool file = S_ISREG(e.st.st_mode);
    const int64_t size = Allocated(e.st);
    files += file;
    bytes += size;
    if (++counted == kCountBatch) flush();
    if (file && size >= minSize_ && parent->depth < maxDepth_) {
      std::lock_guard lock(parent->mu);
      parent->node.Children.push_back(Node{e.name, e.path, size, 1, "file", {}});
    } else {
      parent->restBytes += size;
      parent->restFiles += file;
    }
    return walk::Action::kContinue;
  });
  flush();
  // A walk cut short (cancelled, or its tree moved under it) still hands
  // back what it measured.
  while (!stack.empty()) leave();
  if (!entered) Release(top);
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
