// Removing what the user picked. Every picked category is scanned again at
// the moment of cleaning, so only what is there now, inside the category's
// own folders, is deleted; the user's items go through the tracked removal,
// the administrator's in one batch behind one password prompt, and each
// item is credited only once it is really gone.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "cmdrun/runner.h"
#include "devclean/removal.h"
#include "macos/processes.h"
#include "sysclean/catalogue.h"
#include "walk/walk.h"

namespace halvora::sysclean {
namespace {

constexpr std::string_view kSnapshotPrefix = "tmsnapshot:";

struct userJob {
  std::vector<Item> items;
  const spec* s = nullptr;
};

struct adminJob {
  std::vector<Item> items;
  std::string id;
};

// Gone only when the file system says so: a refusal to look (EACCES) says
// nothing about whether the item is still there.
bool Gone(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

bool IsMountRoot(const std::string& path) {
  struct stat st {};
  bool root = false;
  return walk::StatAt(AT_FDCWD, path, &st, &root) == 0 && root;
}

std::string LastElement(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AdminFailureText(const base::Error& e) {
  if (e.Is(devclean::ErrCancelled)) return "cancelled";
  std::string text = e.message();
  if (text.size() > 160) {
    size_t at = text.rfind(": ");
    if (at != std::string::npos) text = text.substr(at + 2);
  }
  return text;
}

void RunAdminPass(const base::Context& ctx, const std::vector<adminJob>& jobs, const devclean::Job& j,
                  const CleanOptions& opts, Report& r) {
  std::vector<std::string> commands;
  bool anySnapshot = false;
  const std::string rm = devclean::shellQuote(cmdrun::ToolPath("/bin/rm"));
  const std::string tmutil = devclean::shellQuote(cmdrun::ToolPath("/usr/bin/tmutil"));
  for (const adminJob& job : jobs) {
    for (const Item& it : job.items) {
      if (it.Path.starts_with(kSnapshotPrefix)) {
        anySnapshot = true;
        commands.push_back(tmutil + " deletelocalsnapshots " +
                           devclean::shellQuote(it.Path.substr(kSnapshotPrefix.size())));
      } else if (!IsMountRoot(it.Path)) {
        // rm as root would otherwise empty a file system mounted inside.
        commands.push_back(rm + " -rf --one-file-system -- " + devclean::shellQuote(it.Path));
      }
    }
  }

  j.Note("Waiting for your password to remove system items…");
  base::Status ran;
  if (!commands.empty()) {
    std::string script;
    for (const std::string& c : commands) script += (script.empty() ? "" : "; ") + c;
    std::shared_ptr<devclean::AdminPrompt> fallback;
    devclean::AdminPrompt* prompt = opts.admin;
    if (!prompt) {
      fallback = devclean::DefaultAdminPrompt();
      prompt = fallback.get();
    }
    ran = prompt->Run(script, "Halvora wants to remove system caches, logs and snapshots you selected.");
  }
  std::string failure = ran ? std::string() : AdminFailureText(ran.error());
  if (failure == "cancelled") {
    r.Errors.push_back("System items skipped: password prompt was cancelled");
    return;
  }

  std::set<std::string> listed;
  bool listedOK = true;
  if (anySnapshot) {
    auto snaps = localSnapshots(ctx);
    if (snaps) {
      for (const Item& s : *snaps) listed.insert(s.Path);
    } else {
      // An empty list would credit every snapshot as deleted.
      listedOK = false;
      r.Errors.push_back("Time Machine local snapshots: couldn’t list them afterwards to tell which were deleted (" +
                         snaps.error().message() + ")");
    }
  }
  // The commands run joined, so the script's status is only its last
  // command's: each item is judged by whether it is gone, and each one that
  // stayed is named, whatever the status said.
  for (const adminJob& job : jobs) {
    for (const Item& it : job.items) {
      bool snapshot = it.Path.starts_with(kSnapshotPrefix);
      bool gone = snapshot ? listedOK && !listed.contains(it.Path) : Gone(it.Path);
      if (!gone) {
        std::string what = snapshot ? "Time Machine local snapshot " + it.Path.substr(kSnapshotPrefix.size()) : it.Path;
        if (!snapshot || listedOK) r.Errors.push_back(what + ": still there after the administrator’s removal");
        continue;
      }
      r.Freed += it.Bytes;
      r.Removed++;
    }
    r.Cleaned.push_back(job.id);
  }
  if (!ran) r.Errors.push_back("Some system items: " + failure);
}

}  // namespace

Report CleanWith(const base::Context& ctx, const std::vector<spec>& catalogue, const std::vector<std::string>& ids,
                 const std::set<std::string>& exclude, bool onlyAuto, const devclean::Job& j,
                 const CleanOptions& opts) {
  Report r;
  const std::set<std::string> wanted(ids.begin(), ids.end());
  j.Note("Checking what to remove…");

  std::vector<userJob> users;
  std::vector<adminJob> admins;
  for (const spec& s : catalogue) {
    if (!wanted.contains(s.id)) continue;
    if (onlyAuto && !s.autoClean) continue;
    Found f = s.scan(ctx);

    if (s.id == "trash" && !f.err && f.err.error().Is(errUnmeasured)) {
      int64_t before = freeBytes ? freeBytes() : 0;
      j.Note("Emptying the Trash…");
      base::Status st = emptyTrashWithFinder ? emptyTrashWithFinder() : base::Fail("Finder is not available");
      if (st) {
        int64_t gain = (freeBytes ? freeBytes() : 0) - before;
        if (gain > 0) r.Freed += gain;
        r.Cleaned.push_back("trash");
      } else {
        r.Errors.push_back("Trash: " + st.error().message());
      }
      continue;
    }

    const std::vector<std::string> roots = s.roots ? s.roots() : std::vector<std::string>();
    std::vector<Item> picked;
    for (Item& it : f.items) {
      if (exclude.contains(it.Path)) continue;
      if (s.id != "tm_snapshots" && !within(it.Path, roots)) continue;
      // The user went through these one by one: anything that changed after
      // the list they saw (a backup made since) is not what they chose.
      if (s.kind == "review" && (opts.reviewedAt <= 0 || newestModified(it.Path) > opts.reviewedAt)) continue;
      picked.push_back(std::move(it));
    }
    if (picked.empty()) continue;
    if (s.kind == "admin") {
      admins.push_back({std::move(picked), s.id});
    } else {
      users.push_back({std::move(picked), &s});
    }
  }

  int64_t count = 0, bytes = 0;
  for (const userJob& u : users) {
    count += static_cast<int64_t>(u.items.size());
    for (const Item& it : u.items) bytes += it.Bytes;
  }
  j.Plan(count, bytes);

  // One look at what the running programs use serves every item: a cache
  // folder an app has open, a folder a program works in, stays.
  const macos::FilesInUse use = users.empty() ? macos::FilesInUse{} : macos::ReadFilesInUse();
  for (const userJob& u : users) {
    int failures = 0;
    for (const Item& it : u.items) {
      j.Begin(u.s->title + " · " + LastElement(it.Path), it.Bytes);
      struct stat ist {};
      if (::lstat(it.Path.c_str(), &ist) == 0 && S_ISDIR(ist.st_mode)) {
        if (const macos::ProcessUse* p = use.UserOf(it.Path)) {
          r.Errors.push_back(u.s->title + ": " + LastElement(it.Path) + " in use by " + p->name + ", pid " +
                             std::to_string(p->pid) + ", kept");
          continue;
        }
      }
      devclean::Released got;
      base::Status st = devclean::RemoveTracked(it.Path, j, &got, &use.held);
      r.Freed += got.freed;
      r.Pending += got.pending;
      if (!st && st.error().Is(devclean::ErrSkipped)) {
        r.Errors.push_back(u.s->title + ": " + LastElement(it.Path) + " " + devclean::ErrSkipped.message());
        continue;
      }
      if (!st || !Gone(it.Path)) {
        failures++;
        continue;
      }
      // The item is gone only with what belongs to it; each is held to the
      // category's folders like the item itself.
      bool whole = true;
      if (u.s->companions) {
        const std::vector<std::string> roots = u.s->roots ? u.s->roots() : std::vector<std::string>();
        for (const std::string& c : u.s->companions(it.Path)) {
          if (!within(c, roots)) continue;
          devclean::Released cgot;
          base::Status cs = devclean::RemoveTracked(c, j, &cgot, &use.held);
          r.Freed += cgot.freed;
          r.Pending += cgot.pending;
          if (!cs || !Gone(c)) whole = false;
        }
      }
      if (!whole) {
        failures++;
        continue;
      }
      r.Removed++;
    }
    j.End();
    if (failures > 0) {
      r.Errors.push_back(u.s->title + ": " + std::to_string(failures) +
                         " item(s) couldn’t be removed (in use or protected)");
    }
    r.Cleaned.push_back(u.s->id);
  }

  if (!admins.empty() && !onlyAuto) RunAdminPass(ctx, admins, j, opts, r);
  return r;
}

Report Clean(const base::Context& ctx, const std::vector<std::string>& ids, const std::set<std::string>& exclude,
             bool onlyAuto, const devclean::Job& j, const CleanOptions& opts) {
  return CleanWith(ctx, specs(), ids, exclude, onlyAuto, j, opts);
}

}  // namespace halvora::sysclean
