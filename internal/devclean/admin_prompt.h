// Running a shell script as the administrator after asking for the password.
// The app remover, the system junk cleaner and the background-items manager
// each run their own script and prompt through an AdminPrompt and turn its
// failures into their own messages; "cancelled" is the one answer they share,
// and callers treat it as a quiet cancellation.
//
// On a Mac the prompt is osascript's "do shell script ... with administrator
// privileges", with the script and the prompt handed over as run arguments so
// neither is ever spliced into AppleScript source. Elsewhere there is no such
// dialog: the stand-in runs the script with /bin/sh when the daemon already
// is root and otherwise refuses.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmdrun/runner.h"

namespace halvora::devclean {

// The user dismissed the password dialog.
inline const base::Error ErrCancelled =
    base::Error::Sentinel("devclean.cancelled", "cancelled", base::ErrorKind::kCancelled);

class AdminPrompt {
 public:
  virtual ~AdminPrompt() = default;
  // Success; ErrCancelled; or an error whose message is the script's
  // combined output trimmed, or the run's own error text ("exit status 1")
  // when there was no output.
  virtual base::Status Run(const std::string& script, const std::string& prompt) = 0;
};

// The text single-quoted for a POSIX shell: a'b becomes 'a'\''b'. Every path
// put into an administrator script goes through it.
std::string shellQuote(std::string_view s);

// Whether osascript's output is its answer to a cancelled password dialog
// ("... User canceled. (-128)"), as opposed to any text that merely holds
// "-128", such as a file name in an error message.
bool IsCancelAnswer(std::string_view output);

// osascript's argument vector: the script and the prompt become argv of the
// "on run" handler.
cmdrun::Command OsascriptCommand(const std::string& script, const std::string& prompt);

class OsascriptPrompt : public AdminPrompt {
 public:
  explicit OsascriptPrompt(std::shared_ptr<cmdrun::Runner> runner) : runner_(std::move(runner)) {}
  base::Status Run(const std::string& script, const std::string& prompt) override;

 private:
  std::shared_ptr<cmdrun::Runner> runner_;
};

// The stand-in where no password dialog exists.
class RootShellPrompt : public AdminPrompt {
 public:
  // is_root defaults to asking whether the effective user is root.
  explicit RootShellPrompt(std::shared_ptr<cmdrun::Runner> runner,
                           std::function<bool()> is_root = {});
  base::Status Run(const std::string& script, const std::string& prompt) override;

 private:
  std::shared_ptr<cmdrun::Runner> runner_;
  std::function<bool()> is_root_;
};

// The prompt of this platform over the default command runner.
std::shared_ptr<AdminPrompt> DefaultAdminPrompt();

}  // namespace halvora::devclean
