// The reinstall job: for each selected cleaned folder, its restore command
// in the user's login shell (so the shell's start-up files put the package
// managers on the path), one after the other, with the output streamed
// into the job's log.
//
// The command text is one of the fixed texts RestoreCommand gives; the
// folder reaches the child only as its working folder, never as part of
// the text the shell reads, so no folder name can run anything.
//
// The command runs as the home's owner, in a folder of that owner's only.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/sync/sleep.h"
#include "cmdrun/runner.h"
#include "server/dev/rebuild_runner.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"

namespace halvora::server {
namespace {

// SHELL, else the user's login shell from the password database, else
// /bin/sh (the system this was designed for fell back to zsh, which a
// Linux machine need not have).
std::string UserShell() {
  if (const char* s = std::getenv("SHELL"); s && *s) return s;
  struct passwd pw, *res = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_shell && *res->pw_shell)
    return res->pw_shell;
  return "/bin/sh";
}

// One word for a POSIX shell, left bare when nothing in it is special.
std::string ShellWord(const std::string& s) {
  bool plain = !s.empty();
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("_-./+,:@%=", c))) plain = false;
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// dir as the log shows it, a leading home folder written "~": a line that
// pasted into a shell enters that folder and nothing else.
std::string ShownDir(const std::string& dir) {
  const char* h = std::getenv("HOME");
  std::string home = h ? h : "";
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  if (home.empty() || home == "/" || !dir.starts_with(home)) return ShellWord(dir);
  if (dir.size() > home.size() && dir[home.size()] != '/') return ShellWord(dir);
  if (dir.size() == home.size()) return "~";
  return "~/" + ShellWord(dir.substr(home.size() + 1));
}

// Whom the command in dir runs as, or why it does not run: the home's
// owner, and only in a folder of that owner's. Running it as the folder's
// own owner would hand whoever owns a folder in the home the daemon's
// choice of whom to be.
base::Result<RebuildShell> ShellFor(const std::string& dir) {
  const std::string home = base::HomeDir();
  struct stat hs;
  if (home.empty() || ::stat(home.c_str(), &hs) != 0) {
    return base::Fail("cannot tell whose home " + (home.empty() ? std::string("this is") : home) +
                      " is; not running the command");
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::FailErrno("stat " + dir, errno);
  if (st.st_uid != hs.st_uid) {
    return base::Fail(base::Sprintf("%s belongs to uid %u, not to the home's owner", dir.c_str(),
                                    static_cast<unsigned>(st.st_uid)));
  }
  RebuildShell who;
  who.owner = hs.st_uid;
  if (hs.st_uid == ::geteuid()) {
    who.shell = UserShell();
    return who;
  }
  // The daemon refuses to start over another user's home; should one run
  // anyway, its commands still go as the home's owner or not at all.
  std::vector<char> buf(16384);
  struct passwd pw, *res = nullptr;
  if (::geteuid() != 0 || ::getpwuid_r(hs.st_uid, &pw, buf.data(), buf.size(), &res) != 0 || !res) {
    return base::Fail(base::Sprintf("%s belongs to uid %u, not to the user Halvora runs as; not running the command",
                                    home.c_str(), static_cast<unsigned>(hs.st_uid)));
  }
  cmdrun::Identity as{.uid = pw.pw_uid, .gid = pw.pw_gid};
  int n = 64;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) {
    groups.resize(static_cast<size_t>(n));
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) n = 0;
  }
  groups.resize(static_cast<size_t>(std::max(n, 0)));
  as.groups = std::move(groups);
  who.as = std::move(as);
  who.shell = pw.pw_shell && *pw.pw_shell ? pw.pw_shell : "/bin/sh";
  who.env = {"HOME=" + home, "USER=" + std::string(pw.pw_name), "LOGNAME=" + std::string(pw.pw_name),
             "SHELL=" + who.shell};
  return who;
}

std::string DescribeLimit(std::chrono::milliseconds d) {
  using namespace std::chrono;
  if (d.count() % 60000 == 0) return std::to_string(d.count() / 60000) + " minutes";
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " seconds";
  return std::to_string(d.count()) + " ms";
}

std::string ParentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void Server::publishRebuild() {
  deps_.bus->Publish(
      {.Type = "dev_rebuild", .Message = "reinstall progress", .Data = ToJSON(rebuild_->snapshot(60))});
}

void Server::handleDevRebuild(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  auto body = ReadBody(req, res, "nothing selected");
  if (!body) return;
  std::vector<int64_t> ids;
  auto list = body->find("ids");
  if (list != body->end() && list->is_array()) {
    for (const auto& v : *list) {
      if (!v.is_number_integer()) {
        ids.clear();
        break;
      }
      ids.push_back(v.get<int64_t>());
    }
  }
  if (ids.empty()) {
    writeError(res, 400, "nothing selected");
    return;
  }
  std::vector<RebuildTask> tasks;
  std::vector<std::string> taken;
  for (int64_t id : ids) {
    if (!deps_.store) break;
    auto row = deps_.store->GetDevCleanup(id);
    if (!row) continue;
    DevHistoryItem h = Enrich(*row);
    if (!h.canRun || std::find(taken.begin(), taken.end(), row->Path) != taken.end()) continue;
    taken.push_back(row->Path);
    tasks.push_back({.ID = row->ID,
                     .Project = row->Project,
                     .RelPath = row->RelPath,
                     .Cmd = h.restoreCmd,
                     .Status = "queued"});
  }
  if (tasks.empty()) {
    writeError(res, 400, "none of the selected folders can be reinstalled automatically");
    return;
  }
  std::stop_source own;
  {
    std::lock_guard lock(rebuild_->mu);
    if (rebuild_->job.Active) {
      writeError(res, 409, "a reinstall is already running");
      return;
    }
    rebuild_->cancel = own;
    rebuild_->job = RebuildJob{.Active = true, .Tasks = std::move(tasks), .StartedAt = unixNow()};
    rebuild_->dirty = false;
  }
  startBackground([this, own](std::stop_token bg) mutable {
    // The job ends with the daemon's background context too.
    std::stop_callback onShutdown(bg, [&own] { own.request_stop(); });
    runRebuild(own.get_token());
  });
  writeJSON(res, 202, ToJSON(rebuild_->snapshot(0)));
}

void Server::handleDevRebuildJob(const httplib::Request&, httplib::Response& res) {
  writeJSON(res, 200, ToJSON(rebuild_->snapshot(0)));
}

void Server::handleDevRebuildCancel(const httplib::Request& req, httplib::Response& res) {
  if (!RequireMethod(req, res, "POST")) return;
  {
    std::lock_guard lock(rebuild_->mu);
    if (rebuild_->cancel) rebuild_->cancel->request_stop();
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"cancelled", true}});
}

void Server::runRebuild(std::stop_token stop) {
  std::jthread publisher([this](std::stop_token done) {
    while (base::SleepFor(done, opts_.rebuildPublish)) {
      bool dirty;
      {
        std::lock_guard lock(rebuild_->mu);
        dirty = std::exchange(rebuild_->dirty, false);
      }
      if (dirty) publishRebuild();
    }
  });
  size_t count;
  {
    std::lock_guard lock(rebuild_->mu);
    count = rebuild_->job.Tasks.size();
  }
  for (size_t i = 0; i < count; ++i) {
    RebuildTask task;
    {
      std::lock_guard lock(rebuild_->mu);
      RebuildTask& t = rebuild_->job.Tasks[i];
      if (stop.stop_requested()) {
        t.Status = "cancelled";
        continue;
      }
      t.Status = "running";
      rebuild_->job.Current = static_cast<int>(i);
      task = t;
    }
    auto finish = [&](const std::string& status, const std::string& error) {
      {
        std::lock_guard lock(rebuild_->mu);
        rebuild_->job.Tasks[i].Status = status;
        rebuild_->job.Tasks[i].Error = error;
      }
      publishRebuild();
    };
    auto row = deps_.store ? deps_.store->GetDevCleanup(task.ID) : base::Result<db::DevCleanup>(base::Fail("no store"));
    if (!row) {
      {
        std::lock_guard lock(rebuild_->mu);
        rebuild_->appendLog("✗ " + row.error().message());
      }
      finish("error", row.error().message());
      continue;
    }
    std::string dir = ParentOf(row->Path);
    {
      std::lock_guard lock(rebuild_->mu);
      rebuild_->appendLog("▶ " + task.Project + " / " + task.RelPath);
      rebuild_->appendLog("$ cd " + ShownDir(dir) + " && " + task.Cmd);
    }
    publishRebuild();

    auto who = ShellFor(dir);
    base::Status ran = who ? runShell(stop, *who, dir, task.Cmd) : base::Status(base::Fail(who.error()));
    std::string status = "ok", error;
    if (stop.stop_requested()) {
      status = "cancelled";
      error = "cancelled";
    } else if (!ran) {
      status = "error";
      error = ran.error().message();
    } else if (struct stat st; ::stat(row->Path.c_str(), &st) != 0) {
      status = "error";
      error = "command finished but " + row->Name + " was not created";
    }
    (void)deps_.store->MarkDevRestored(row->ID, error);
    if (status == "ok") {
      {
        std::lock_guard lock(rebuild_->mu);
        rebuild_->appendLog("✓ done");
      }
      (void)deps_.store->LogActivity("devrestore", row->Path,
                                     "Reinstalled " + task.Project + " / " + task.RelPath + " (" + task.Cmd + ")", 0);
    } else {
      std::lock_guard lock(rebuild_->mu);
      rebuild_->appendLog("✗ " + error);
    }
    finish(status, error);
  }
  publisher.request_stop();
  publisher.join();
  {
    std::lock_guard lock(rebuild_->mu);
    rebuild_->job.Active = false;
    rebuild_->job.FinishedAt = unixNow();
    rebuild_->cancel.reset();
  }
  publishRebuild();
  startDevScan();
}

base::Status Server::runShell(std::stop_token stop, const RebuildShell& who, const std::string& dir,
                              const std::string& cmd) {
  cmdrun::Command c;
  c.argv = {who.shell, "-ilc", cmd};
  c.dir = dir;
  c.env = who.env;
  c.env.insert(c.env.end(), {"TERM=dumb", "NO_COLOR=1", "CI_NONINTERACTIVE=1"});
  c.as = who.as;
  c.dir_owner = who.owner;
  c.timeout = opts_.rebuildLimit;
  auto out = cmdrun::DefaultRunner()->Stream(
      c,
      {.on_line =
           [this](std::string_view line) {
             if (line.empty()) return;
             std::lock_guard lock(rebuild_->mu);
             rebuild_->appendLog(std::string(line));
           },
       .grace = opts_.rebuildGrace},
      stop);
  if (!out) return base::Fail(out.error());
  if (out->timed_out) return base::Fail("timed out after " + DescribeLimit(opts_.rebuildLimit), base::ErrorKind::kTimeout);
  if (out->ok() || out->stopped) return {};
  return base::Fail(out->Describe());
}

}  // namespace halvora::server
