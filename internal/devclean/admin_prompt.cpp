// The administrator prompt and the quoting of what goes into its scripts.
#include "devclean/admin_prompt.h"

#include <unistd.h>

#include "base/log.h"

namespace halvora::devclean {
namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Failure text for a run that did not succeed: its output, or what the run
// itself says when the script printed nothing.
base::Error RunFailure(const cmdrun::Output& out) {
  std::string combined = out.out + out.err;
  std::string_view msg = Trim(combined);
  if (msg.empty()) return base::Error(out.Describe());
  return base::Error(std::string(msg));
}

}  // namespace

std::string shellQuote(std::string_view s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      q += "'\\''";
    } else {
      q += c;
    }
  }
  q += '\'';
  return q;
}

bool IsCancelAnswer(std::string_view output) {
  std::string_view t = Trim(output);
  return t.ends_with("(-128)") || t.ends_with("User canceled.") || t.ends_with("User canceled");
}

cmdrun::Command OsascriptCommand(const std::string& script, const std::string& prompt) {
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/usr/bin/osascript"),
            "-e",
            "on run argv",
            "-e",
            "do shell script (item 1 of argv) with prompt (item 2 of argv) with administrator "
            "privileges",
            "-e",
            "end run",
            script,
            prompt};
  return c;
}

base::Status OsascriptPrompt::Run(const std::string& script, const std::string& prompt) {
  // No time-out: the user may take as long as they like over the password.
  auto r = runner_->Run(OsascriptCommand(script, prompt));
  if (!r) return base::Fail(r.error());
  if (r->ok()) return {};
  if (IsCancelAnswer(r->out + r->err)) return base::Fail(ErrCancelled);
  return base::Fail(RunFailure(*r));
}

RootShellPrompt::RootShellPrompt(std::shared_ptr<cmdrun::Runner> runner,
                                 std::function<bool()> is_root)
    : runner_(std::move(runner)), is_root_(std::move(is_root)) {
  if (!is_root_) is_root_ = [] { return ::geteuid() == 0; };
}

base::Status RootShellPrompt::Run(const std::string& script, const std::string& prompt) {
  if (!is_root_()) {
    return base::Fail(
        "administrator rights are not available here: no password prompt exists on this system "
        "and Halvora is not running as root",
        base::ErrorKind::kPermission);
  }
  // Nobody is asked, so leave a trace of what was done with root's rights.
  base::Logf("running as administrator: %s", prompt.c_str());
  cmdrun::Command c;
  c.argv = {cmdrun::ToolPath("/bin/sh"), "-c", script};
  auto r = runner_->Run(c);
  if (!r) return base::Fail(r.error());
  if (r->ok()) return {};
  return base::Fail(RunFailure(*r));
}

std::shared_ptr<AdminPrompt> DefaultAdminPrompt() {
#ifdef __APPLE__
  return std::make_shared<OsascriptPrompt>(cmdrun::DefaultRunner());
#else
  return std::make_shared<RootShellPrompt>(cmdrun::DefaultRunner());
#endif
}

}  // namespace halvora::devclean
