// Listing: the regular files of 1 MiB and more below the roots, in the
// walker's lexical order, leaving out hidden files, build and package
// folders, the skipped trees, second hard links and placeholders whose
// content is not on this disk. Looking at every file costs a system call
// each, which is most of a scan of many small files, so each root is walked
// by a few threads and the order restored afterwards.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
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

// A file that may be listed, as one of the walk's threads met it.
struct Found {
  Entry entry;
  dev_t dev = 0;
  ino_t ino = 0;
  bool dataless = false;
};

// The walk's order: names compared byte by byte within a folder, a folder's
// contents right after it. That is the order of the paths with "/" taken as
// the lowest byte.
bool WalkBefore(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = a[i] == '/' ? 0 : static_cast<unsigned char>(a[i]);
    unsigned char y = b[i] == '/' ? 0 : static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// Lists the roots one after another, each on the calling thread and a few
// helpers: a helper with nothing to do is handed the shallowest folder a
// walk has not yet entered. What they find is put back in the walk's order
// afterwards, so the first name of a file with several is the one a single
// walk would have met first.
class Lister {
 public:
  static constexpr int kHelpers = 4;

  Lister(const base::Context& ctx, const std::vector<std::string>& skip, const ProgressFunc& progress)
      : ctx_(ctx), skip_(skip), progress_(progress) {
    for (int i = 0; i < kHelpers; ++i) helpers_.emplace_back([this] { Help(); });
  }
  ~Lister() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // The files found below root, in no particular order.
  std::vector<Found> Root(const std::string& root) {
    WalkFrom(AT_FDCWD, root, root);
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
    return std::move(found_);
  }
  int64_t Unreadable() const { return unreadable_.load(); }

 private:
  struct Job {
    int fd;
    std::string path;
  };

  void Help() {
    std::unique_lock lock(mu_);
    for (;;) {
      hungry_.fetch_add(1);
      work_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      WalkFrom(job.fd, ".", job.path);
      ::close(job.fd);
      lock.lock();
      if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
  }

  bool HandOff(const walk::Entry& e) {
    if (SkippedDir(e, skip_)) return false;
    int h = hungry_.load();
    while (h > 0 && !hungry_.compare_exchange_weak(h, h - 1)) {
    }
    if (h <= 0) return false;
    // The helper starts from its own descriptor: this walk may have closed
    // the parent by the time the helper runs.
    int fd = ::openat(e.dir_fd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) unreadable_.fetch_add(1);
      hungry_.fetch_add(1);
      return true;
    }
    {
      std::lock_guard lock(mu_);
      queue_.push_back(Job{fd, e.path});
    }
    work_.notify_one();
    return true;
  }

  void WalkFrom(int dirFd, const std::string& name, const std::string& path) {
    walk::Options o;
    o.ctx = ctx_;
    o.wants_folder = [this] { return hungry_.load(std::memory_order_relaxed) > 0; };
    o.hand_off = [this](const walk::Entry& e) { return HandOff(e); };
    walk::WalkAt(dirFd, name, path, o, [&](const walk::Entry& e) {
      if (e.IsDir()) {
        if (e.list_err != 0) {
          // A root that does not exist is no loss; one that vanished
          // mid-walk held nothing to miss either.
          if (e.list_err != ENOENT) unreadable_.fetch_add(1);
          return walk::Action::kSkip;
        }
        if (e.depth > 0 && SkippedDir(e, skip_)) return walk::Action::kSkip;
        return walk::Action::kContinue;
      }
      if (e.stat_err != 0 || !S_ISREG(e.st.st_mode) || e.name.starts_with('.')) {
        return walk::Action::kContinue;
      }
      if (e.st.st_size < kMinBytes) return walk::Action::kContinue;
      Found f;
      f.entry.path = e.path;
      f.entry.size = e.st.st_size;
      f.entry.mtime = e.st.st_mtim.tv_sec;
      f.entry.stamp = Stamp{e.st.st_size, e.st.st_mtim, e.st.st_ctim, e.st.st_dev, e.st.st_ino};
      f.dev = e.st.st_dev;
      f.ino = e.st.st_ino;
      f.dataless = dataless && dataless(e);
      std::lock_guard lock(mu_);
      found_.push_back(std::move(f));
      // Counted as met: a second name of a file, dropped once the order is
      // known, may make a report early by one.
      if (progress_ && ++met_ % kListingStep == 0) progress_(Progress{"listing", met_, 0});
      return walk::Action::kContinue;
    });
  }

  const base::Context& ctx_;
  const std::vector<std::string>& skip_;
  const ProgressFunc& progress_;
  std::atomic<int64_t> unreadable_{0};
  // Helpers waiting for a folder, less the folders queued for them.
  std::atomic<int> hungry_{0};

  std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Job> queue_;
  int busy_ = 0;
  bool stopping_ = false;
  std::vector<Found> found_;
  int64_t met_ = 0;
  std::vector<std::thread> helpers_;
};

}  // namespace

bool List(const base::Context& ctx, const std::vector<std::string>& roots,
          const std::vector<std::string>& skip, std::vector<Entry>* out, int64_t* unreadable,
          const ProgressFunc& progress) {
  std::set<std::pair<dev_t, ino_t>> seen;
  Lister lister(ctx, skip, progress);
  for (const std::string& root : roots) {
    std::vector<Found> found = lister.Root(root);
    if (ctx.Done()) return false;
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return WalkBefore(a.entry.path, b.entry.path); });
    for (Found& f : found) {
      // The first path of a file wins, even when it is not listed. Every
      // pair is kept, not only those with several links: a bind mount shows
      // one file under two paths with a single link, and "deleting the
      // copy" would delete the only one.
      if (!seen.emplace(f.dev, f.ino).second || f.dataless) continue;
      out->push_back(std::move(f.entry));
    }
  }
  *unreadable += lister.Unreadable();
  return true;
}

}  // namespace detail
}  // namespace halvora::dupes
