// Scans and changes on a fake machine (a scratch home and system root with
// plistlib-written fixtures) against the real launchctl stand-in, with the
// administrator prompt played by sh.
#include "startup/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "devclean/testing/fake_roots.h"
#include "plist/testing/fixture.h"
#include "walk/testing/tree.h"

namespace halvora::startup {
namespace {

using plist::testing::Format;

// The system runner with the stand-in's environment added to every command,
// so that the scripts the prompt runs reach the same state file.
class EnvRunner : public cmdrun::Runner {
 public:
  // These entries are appended after the command's own environment on every Run. SetEnv replaces
  // the whole list.
  std::vector<std::string> env;
  base::Result<cmdrun::Output> Run(const cmdrun::Command& cmd, std::stop_token stop) override {
    // Works on a copy, so the caller's command keeps its own environment.
    cmdrun::Command c = cmd;
    c.env.insert(c.env.end(), env.begin(), env.end());
    return inner_.Run(c, stop);
  }
  base::Status Start(const cmdrun::Command& cmd) override { return inner_.Start(cmd); }

 private:
  cmdrun::SystemRunner inner_;
};

// Records what it was asked, then either cancels or runs the script with sh.
class TestPrompt : public devclean::AdminPrompt {
 public:
  explicit TestPrompt(std::shared_ptr<cmdrun::Runner> runner) : sh_(std::move(runner), [] { return true; }) {}
  // The script and prompt are recorded before cancel is checked, so a cancelled request counts
  // too. The removal test relies on this when it expects two scripts after one cancel and one
  // success.
  base::Status Run(const std::string& script, const std::string& prompt) override {
    scripts.push_back(script);
    prompts.push_back(prompt);
    if (cancel) return base::Fail(devclean::ErrCancelled);
    return sh_.Run(script, prompt);
  }
  bool cancel = false;
  std::vector<std::string> scripts, prompts;

 private:
  devclean::RootShellPrompt sh_;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test stops at once if the scratch roots could not be made.
    ASSERT_TRUE(roots_.ok());
    savedHome_ = home;
    // From here on, every scan and change reads the scratch home; TearDown puts the saved function
    // back.
    home = [h = roots_.home()] { return h; };
    cmdrun::SetToolPath("/bin/launchctl", HALVORA_LAUNCHCTL_BIN);
    // No systemd user manager here: these tests are about launchd's items.
    cmdrun::SetToolPath("systemctl", roots_.tree().Path("no-systemctl"));
    runner_ = std::make_shared<EnvRunner>();
    // An empty fail value lets every launchctl subcommand succeed.
    SetEnv("");
    prompt_ = std::make_shared<TestPrompt>(runner_);
    deps_ = {runner_, prompt_};
    user_ = roots_.home() + "/Library/LaunchAgents/";
    global_ = roots_.root() + "/Library/LaunchAgents/";
    system_ = roots_.root() + "/Library/LaunchDaemons/";
    // This is the user's launchd domain as the expected calls spell it, for example "gui/501" for
    // uid 501.
    gui_ = "gui/" + std::to_string(::getuid());
  }
  void TearDown() override {
    // Jobs a test started are stopped.
    for (const Item& it : Scan(ctx_, deps_)) {
      // Only running jobs are booted out, each in the domain its scope maps to, so sleep processes
      // started through Sleeper do not outlive the test.
      if (it.running) Launchctl({"bootout", (it.scope == "system" ? std::string("system") : gui_) + "/" + it.label});
    }
    home = savedHome_;
    // Restoring both hooks keeps one test's home and tool paths from leaking into the next.
    cmdrun::ResetToolPaths();
  }

  void SetEnv(const std::string& fail) {
    // HV_LAUNCHCTL_FAIL names the subcommand to refuse, as in SetEnv("disable") below. The state
    // file and the call log both live in the scratch tree.
    runner_->env = {"HV_LAUNCHCTL_STATE=" + roots_.tree().Path("launchctl.json"),
                    "HV_LAUNCHCTL_LOG=" + roots_.tree().Path("calls.log"), "HV_LAUNCHCTL_FAIL=" + fail,
                    // Loaded agents get login entries under the config folder.
                    "XDG_CONFIG_HOME=" + roots_.tree().Path("config")};
  }
  cmdrun::Output Launchctl(std::vector<std::string> args) {
    cmdrun::Command c;
    c.argv = {HALVORA_LAUNCHCTL_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // Runs through runner_, so it uses the same state file and log as the code under test. A
    // failed run yields a default Output, and callers check its exit_code against 0.
    auto out = runner_->Run(c, {});
    return out ? *out : cmdrun::Output{};
  }
  std::vector<std::string> Calls() {
    // Each log line is one call, the subcommand and its arguments, as compared after the first
    // SetEnabled. A missing log gives an empty list.
    auto text = base::ReadFile(roots_.tree().Path("calls.log"));
    std::vector<std::string> lines;
    if (!text) return lines;
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      lines.push_back(text->substr(start, nl - start));
      start = nl + 1;
    }
    return lines;
  }
  // Clearing the log lets a test compare only the calls of its next step; a missing file is
  // ignored.
  void ClearCalls() { (void)::unlink(roots_.tree().Path("calls.log").c_str()); }

  // Returns the first item with that label, or nullptr. The pointer stays valid only while the
  // vector it points into lives.
  static const Item* Find(const std::vector<Item>& items, const std::string& label) {
    for (const Item& it : items)
      if (it.label == label) return &it;
    return nullptr;
  }

  // A user agent that runs sleep at load, and its plist path.
  std::string Sleeper(const std::string& label = "com.vendor.updater") {
    // RunAtLoad with a long sleep means that bootstrapping the item gives it a live pid for the
    // running checks.
    const std::string path = user_ + label + ".plist";
    EXPECT_TRUE(plist::testing::WritePlist(
        path, Format::kXml,
        "{'Label': '" + label + "', 'ProgramArguments': ['/bin/sh', '-c', 'exec sleep 300'], 'RunAtLoad': True}"));
    return path;
  }

  devclean::testing::FakeRoots roots_;
  std::function<std::string()> savedHome_;
  std::shared_ptr<EnvRunner> runner_;
  std::shared_ptr<TestPrompt> prompt_;
  Deps deps_;
  base::Context ctx_;
  std::string user_, global_, system_, gui_;
};

// The user's LaunchAgents folder made a link to a folder of root's: nothing
// in it is listed as the user's, and a left-behind agent there is not
// removed through the link.
TEST_F(StartupTest, LaunchAgentsFolderThatIsALinkHoldsNothingOfTheUsers) {
  const std::string theirs = roots_.tree().Path("theirs") + "/";
  ASSERT_TRUE(plist::testing::WritePlist(theirs + "com.gone.agent.plist", Format::kXml,
                                         "{'Label': 'com.gone.agent', 'ProgramArguments': ['/opt/gone/agent']}"));
  ASSERT_TRUE(base::MakeDirs(roots_.home() + "/Library", 0755));
  // With the folder itself a link, the scan lists nothing from it and Remove refuses, so the file
  // behind the link survives.
  walk::testing::Link(roots_.home() + "/Library/LaunchAgents", theirs);

  EXPECT_EQ(Find(Scan(ctx_, deps_), "com.gone.agent"), nullptr);
  EXPECT_FALSE(Remove(ctx_, user_ + "com.gone.agent.plist", deps_));
  EXPECT_TRUE(walk::testing::Exists(theirs + "com.gone.agent.plist"));
}

TEST_F(StartupTest, ScanDescribesSortsAndSkipsWhatItCannotTrust) {
  // 1,100,000 bytes of padding exceed the 1,048,576-byte cap on the user's folder, so
  // com.huge.item is never listed.
  const std::string huge =
      "{'Label': 'com.huge.item', 'Program': '/bin/sh', 'Pad': '" + std::string(1100000, 'x') + "'}";
  ASSERT_TRUE(plist::testing::WritePlists({
      {user_ + "com.vendor.updater.plist", Format::kXml,
       "{'Label': 'com.vendor.updater', 'ProgramArguments': ['/bin/sh', '-c', 'true'], 'StartInterval': 7199}"},
      {user_ + "homebrew.mxcl.postgresql.plist", Format::kBinary,
       "{'Label': 'homebrew.mxcl.postgresql', 'Program': '/bin/sh', 'KeepAlive': True, 'RunAtLoad': True}"},
      {user_ + "com.gone.agent.plist", Format::kXml,
       "{'Label': 'com.gone.agent', 'ProgramArguments': ['/Applications/Foo.app/Contents/MacOS/foo']}"},
      {user_ + "com.apple.hidden.plist", Format::kXml, "{'Label': 'com.apple.hidden', 'Program': '/bin/sh'}"},
      {user_ + "com.halvora.daemon.plist", Format::kXml,
       "{'Label': 'com.halvora.daemon', 'Program': '/bin/sh', 'KeepAlive': {'SuccessfulExit': False}}"},
      {user_ + "leftover-xml.plist", Format::kXml, "{}"},
      {user_ + "com.wrong.types.plist", Format::kBinary,
       "{'Label': 'com.wrong.types', 'ProgramArguments': [], 'AssociatedBundleIdentifiers': {'a': 'b'},"
       " 'KeepAlive': 'yes', 'StartInterval': nan, 'Disabled': 'yes'}"},
      {user_ + "number-label.plist", Format::kXml, "{'Label': 5, 'Program': '/bin/sh'}"},
      {user_ + "array-root.plist", Format::kXml, "['not', 'a', 'dictionary']"},
      {user_ + "with-date.plist", Format::kXml, "{'Label': 'com.dated', 'When': datetime.datetime(2024, 1, 1)}"},
      {user_ + "huge.plist", Format::kXml, huge},
      {user_ + "not-a-plist.txt", Format::kXml, "{'Label': 'com.not.listed', 'Program': '/bin/sh'}"},
      {user_ + "com.off.byplist.plist", Format::kXml,
       "{'Label': 'com.off.byplist', 'Program': '/bin/sh', 'Disabled': True, 'StartInterval': 86400}"},
      {user_ + "com.on.byoverride.plist", Format::kXml,
       "{'Label': 'com.on.byoverride', 'Program': '/bin/sh', 'Disabled': True, 'StartInterval': 90}"},
      {global_ + "com.global.gone.plist", Format::kBinary,
       "{'Label': 'com.global.gone', 'Program': '/Applications/Gone.app/../../bin/sh',"
       " 'AssociatedBundleIdentifiers': ['org.vendor.app']}"},
      {global_ + "leftover-bin.plist", Format::kBinary, "{}"},
      {system_ + "com.sys.daemon.plist", Format::kXml,
       "{'Label': 'com.sys.daemon', 'Program': '/bin/sh', 'StartCalendarInterval': {'Hour': 3}}"},
  }));
  // Files that do not parse are left out. So are the array root, the number label, the dated
  // entry, the .txt file and the skipped label prefix, none of which appear in the expected list.
  walk::testing::File(user_ + "broken.plist", "<?xml version=\"1.0\"?><plist><dict><key>Label</key>");
  walk::testing::File(user_ + "binary-junk.plist", std::string("bplist00\x01\x02\x03junk", 15));
  // These overrides beat the plists. com.on.byoverride says Disabled True but is listed as
  // enabled, and com.sys.daemon has no Disabled key but is listed as off.
  ASSERT_EQ(Launchctl({"enable", gui_ + "/com.on.byoverride"}).exit_code, 0);
  ASSERT_EQ(Launchctl({"disable", "system/com.sys.daemon"}).exit_code, 0);

  const auto items = Scan(ctx_, deps_);
  std::vector<std::string> labels;
  for (const Item& it : items) labels.push_back(it.label);
  // Missing items first, then by name without regard to case.
  EXPECT_EQ(labels, (std::vector<std::string>{"com.gone.agent", "com.global.gone", "leftover-bin", "leftover-xml",
                                              "com.halvora.daemon", "com.off.byplist", "com.on.byoverride",
                                              "homebrew.mxcl.postgresql", "com.sys.daemon", "com.vendor.updater",
                                              "com.wrong.types"}));

  // There is one row per listed item. Wrong types fall back to defaults, so com.wrong.types is on,
  // present and "When needed". admin is set for the system item and for both global items, which
  // are missing.
  struct Want {
    const char* label;
    const char* name;
    const char* scope;
    const char* when;
    bool missing, enabled, admin;
  };
  for (const Want& w : std::vector<Want>{
           {"com.gone.agent", "Foo", "user", "When needed", true, true, false},
           {"com.global.gone", "Gone", "global", "When needed", true, true, true},
           {"leftover-bin", "leftover-bin", "global", "Empty, does nothing", true, true, true},
           {"leftover-xml", "leftover-xml", "user", "Empty, does nothing", true, true, false},
           {"com.halvora.daemon", "Halvora", "user", "Kept running", false, true, false},
           {"com.off.byplist", "Off", "user", "Every 24 h", false, false, false},
           {"com.on.byoverride", "On", "user", "Every 90 s", false, true, false},
           {"homebrew.mxcl.postgresql", "postgresql (Homebrew)", "user", "Always running", false, true, false},
           {"com.sys.daemon", "Sys", "system", "On a schedule", false, false, true},
           {"com.vendor.updater", "Vendor", "user", "Every 119 min", false, true, false},
           {"com.wrong.types", "Wrong", "user", "When needed", false, true, false},
       }) {
    SCOPED_TRACE(w.label);
    const Item* it = Find(items, w.label);
    ASSERT_NE(it, nullptr);
    EXPECT_EQ(it->name, w.name);
    EXPECT_EQ(it->scope, w.scope);
    EXPECT_EQ(it->when, w.when);
    EXPECT_EQ(it->missing, w.missing);
    EXPECT_EQ(it->enabled, w.enabled);
    EXPECT_EQ(it->admin, w.admin);
    // Nothing was bootstrapped in this test, so no item runs.
    EXPECT_FALSE(it->running);
    EXPECT_EQ(it->pid, 0);
    // Every listed file could be read with lstat, so each has a time.
    EXPECT_GT(it->modified, 0);
  }
  EXPECT_EQ(Find(items, "com.halvora.daemon")->locked, "Halvora\u2019s own service");
  EXPECT_EQ(Find(items, "com.vendor.updater")->locked, "");
  EXPECT_EQ(Find(items, "com.vendor.updater")->plist, user_ + "com.vendor.updater.plist");
  EXPECT_EQ(Find(items, "com.vendor.updater")->program, "/bin/sh");
  // An empty ProgramArguments array with no Program or BundleProgram leaves the program empty, and
  // an empty program does not make the item missing.
  EXPECT_EQ(Find(items, "com.wrong.types")->program, "");
  // The program path is checked as written: Gone.app does not exist, so
  // its ".." cannot be walked through, whatever /bin/sh is.
  EXPECT_EQ(Find(items, "com.global.gone")->program, "/Applications/Gone.app/../../bin/sh");

  // Without a home folder the user's place is left out, never read as a
  // relative path.
  home = [] { return std::string(); };
  // Every remaining item comes from the global or the system folder.
  for (const Item& it : Scan(ctx_, deps_)) EXPECT_NE(it.scope, "user") << it.label;
}

TEST_F(StartupTest, TurningAUserAgentOffAndOnGoesThroughLaunchctl) {
  const std::string plist = Sleeper();
  // The change begins with a fresh scan and its three launchctl reads, then enables the item
  // before bootstrapping the plist by its full path.
  ASSERT_TRUE(SetEnabled(ctx_, plist, true, deps_));
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"list", "print-disabled " + gui_, "print-disabled system",
                                      "enable " + gui_ + "/com.vendor.updater", "bootstrap " + gui_ + " " + plist}));
  auto items = Scan(ctx_, deps_);
  const Item* on = Find(items, "com.vendor.updater");
  ASSERT_NE(on, nullptr);
  EXPECT_TRUE(on->enabled);
  EXPECT_TRUE(on->running);
  EXPECT_GT(on->pid, 0);

  ClearCalls();
  ASSERT_TRUE(SetEnabled(ctx_, plist, false, deps_));
  auto calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  // Only the last two calls are compared, because the scan's reads come first; disable comes
  // before bootout.
  EXPECT_EQ(
      std::vector<std::string>(calls.end() - 2, calls.end()),
      (std::vector<std::string>{"disable " + gui_ + "/com.vendor.updater", "bootout " + gui_ + "/com.vendor.updater"}));
  items = Scan(ctx_, deps_);
  const Item* off = Find(items, "com.vendor.updater");
  ASSERT_NE(off, nullptr);
  EXPECT_FALSE(off->enabled);
  EXPECT_FALSE(off->running);
  EXPECT_EQ(off->pid, 0);

  // A refused disable is the switch's error; bootout is not attempted.
  SetEnv("disable");
  ClearCalls();
  auto refused = SetEnabled(ctx_, plist, false, deps_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "disable failed: 1: Operation not permitted");
  // The log ends at the refused disable, and a user agent never goes through the prompt.
  EXPECT_EQ(Calls().back(), "disable " + gui_ + "/com.vendor.updater");
  EXPECT_TRUE(prompt_->scripts.empty());
}

TEST_F(StartupTest, SystemSwitchRunsAsAdminAndReportsAFailedDisable) {
  const std::string plist = system_ + "com.sys.daemon.plist";
  ASSERT_TRUE(plist::testing::WritePlist(plist, Format::kXml,
                                         "{'Label': 'com.sys.daemon', 'ProgramArguments': ['/bin/sleep', '300']}"));
  ASSERT_TRUE(SetEnabled(ctx_, plist, false, deps_));
  ASSERT_EQ(prompt_->prompts.size(), 1u);
  // The prompt names the item by its display name and label. The script stops with disable's
  // status when disable fails, and ignores bootout's output and status.
  EXPECT_EQ(prompt_->prompts[0], "Halvora wants to turn off the background item \u201cSys\u201d (com.sys.daemon).");
  EXPECT_EQ(prompt_->scripts[0],
            "'" HALVORA_LAUNCHCTL_BIN "' disable system/com.sys.daemon || exit; '" HALVORA_LAUNCHCTL_BIN
            "' bootout system/com.sys.daemon 2>/dev/null; exit 0");
  EXPECT_FALSE(Find(Scan(ctx_, deps_), "com.sys.daemon")->enabled);

  // Turning the item on mirrors this: enable must succeed, then bootstrapping the quoted plist
  // path is best effort.
  ASSERT_TRUE(SetEnabled(ctx_, plist, true, deps_));
  EXPECT_EQ(prompt_->scripts[1], "'" HALVORA_LAUNCHCTL_BIN
                                 "' enable system/com.sys.daemon || exit; '" HALVORA_LAUNCHCTL_BIN
                                 "' bootstrap system '" +
                                     plist + "' 2>/dev/null; exit 0");
  EXPECT_TRUE(Find(Scan(ctx_, deps_), "com.sys.daemon")->enabled);

  // A failing disable is an error, not a success: the script ends with its
  // status.
  SetEnv("disable");
  auto s = SetEnabled(ctx_, plist, false, deps_);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "disable failed: 1: Operation not permitted");
  // The item is still enabled from the previous step, since the refused disable changed nothing.
  EXPECT_TRUE(Find(Scan(ctx_, deps_), "com.sys.daemon")->enabled);
  // ...while a failing bootout after a good disable stays best effort.
  SetEnv("bootout");
  EXPECT_TRUE(SetEnabled(ctx_, plist, false, deps_));
  EXPECT_FALSE(Find(Scan(ctx_, deps_), "com.sys.daemon")->enabled);

  prompt_->cancel = true;
  // A dismissed prompt surfaces as ErrCancelled, whose message is "cancelled".
  auto c = SetEnabled(ctx_, plist, true, deps_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "cancelled");
  EXPECT_TRUE(c.error().Is(devclean::ErrCancelled));
}

TEST_F(StartupTest, RemovalTakesOnlyMissingItemsAndOnlyTheirPlist) {
  const std::string present = Sleeper();
  const std::string global_gone = global_ + "com.global.gone.plist";
  const std::string user_gone = user_ + "com.user.gone.plist";
  // This plist sits outside every launchd folder and is linked into the user's folder below.
  const std::string target = roots_.tree().Path("elsewhere/target.plist");
  ASSERT_TRUE(plist::testing::WritePlists({
      {global_gone, Format::kXml, "{'Label': 'com.global.gone', 'Program': '/nonexistent/halvora-test/prog'}"},
      {user_gone, Format::kBinary, "{'Label': 'com.user.gone', 'Program': '/nonexistent/halvora-test/prog'}"},
      {target, Format::kXml, "{'Label': 'com.linked.gone', 'Program': '/nonexistent/halvora-test/prog'}"},
      {global_ + "com.global.keep.plist", Format::kXml, "{'Label': 'com.global.keep', 'Program': '/bin/sh'}"},
  }));
  walk::testing::Link(user_ + "com.linked.gone.plist", target);

  // Removing an item whose program exists is refused outright, and the file stays.
  auto refused = Remove(ctx_, present, deps_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only items whose program is gone can be removed; turn this one off instead");
  EXPECT_TRUE(walk::testing::Exists(present));

  prompt_->cancel = true;
  // A cancelled prompt leaves the global plist in place, although the prompt still recorded the
  // script.
  auto cancelled = Remove(ctx_, global_gone, deps_);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "cancelled");
  EXPECT_TRUE(walk::testing::Exists(global_gone));
  prompt_->cancel = false;

  ASSERT_TRUE(Remove(ctx_, global_gone, deps_));
  // There are two scripts: the cancelled attempt and this one. This one boots the label out of the
  // user's GUI domain with errors hidden, then deletes the plist with rm -f.
  ASSERT_EQ(prompt_->scripts.size(), 2u);
  EXPECT_EQ(prompt_->scripts[1], "'" HALVORA_LAUNCHCTL_BIN "' bootout " + gui_ +
                                     "/com.global.gone 2>/dev/null; '/bin/rm' -f -- '" + global_gone + "'");
  EXPECT_EQ(prompt_->prompts[1],
            "Halvora wants to remove \u201cGlobal\u201d, a background item left behind by a deleted app.");
  EXPECT_FALSE(walk::testing::Exists(global_gone));
  // The present global item beside it is left alone.
  EXPECT_TRUE(walk::testing::Exists(global_ + "com.global.keep.plist"));

  // The user's own left-behind item goes without the prompt; a plist that is
  // a symbolic link loses the link, not what it points at.
  ASSERT_TRUE(Remove(ctx_, user_gone, deps_));
  EXPECT_FALSE(walk::testing::Exists(user_gone));
  ASSERT_TRUE(Remove(ctx_, user_ + "com.linked.gone.plist", deps_));
  EXPECT_FALSE(walk::testing::Exists(user_ + "com.linked.gone.plist"));
  EXPECT_TRUE(walk::testing::Exists(target));
  // There are still two scripts, because both user removals ran without the prompt.
  EXPECT_EQ(prompt_->scripts.size(), 2u);
  EXPECT_TRUE(walk::testing::Exists(present));
}

TEST_F(StartupTest, ChangesFindTheirItemByItsExactPathOnly) {
  const std::string plist = Sleeper();
  // Label 'a b' with a missing program exercises the label check, and the own-service label
  // exercises the lock.
  ASSERT_TRUE(plist::testing::WritePlists({
      {user_ + "spaced.plist", Format::kXml, "{'Label': 'a b', 'Program': '/nonexistent/halvora-test/prog'}"},
      {user_ + "com.halvora.daemon.plist", Format::kXml, "{'Label': 'com.halvora.daemon', 'Program': '/bin/sh'}"},
  }));
  struct Case {
    std::string path;
    std::string want;
  };
  const std::string gone = "that item is gone; refresh the list";
  // Paths that reach the same file through "..", a doubled slash or a relative form, and the empty
  // path, match no scanned item, because changes compare the exact plist string.
  for (const Case& c : std::vector<Case>{
           {user_ + "nothing.plist", gone},
           {user_ + "../LaunchAgents/com.vendor.updater.plist", gone},
           {roots_.home() + "/Library//LaunchAgents/com.vendor.updater.plist", gone},
           {"Library/LaunchAgents/com.vendor.updater.plist", gone},
           {"", gone},
           {user_ + "spaced.plist", "unexpected label"},
           {user_ + "com.halvora.daemon.plist", "Halvora\u2019s own service can\u2019t be changed here"},
       }) {
    SCOPED_TRACE(c.path);
    // op 0 turns the item off, 1 turns it on and 2 removes it; each path must give the same error
    // for all three.
    for (int op = 0; op < 3; ++op) {
      auto s = op == 2 ? Remove(ctx_, c.path, deps_) : SetEnabled(ctx_, c.path, op == 1, deps_);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  // No case reached the prompt, and the spaced item's file was not removed.
  EXPECT_TRUE(prompt_->scripts.empty());
  EXPECT_TRUE(walk::testing::Exists(user_ + "spaced.plist"));
}

}  // namespace
}  // namespace halvora::startup
