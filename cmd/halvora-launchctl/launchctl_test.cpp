// The stand-in from outside, as the daemon and the desktop app run it: real
// jobs (sleep under sh) started, listed with their live pid, killed, booted
// out, restarted; the text formats; and the two test hooks.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "job.h"
#include "plist/testing/fixture.h"

namespace halvora::launchctl {
namespace {

using plist::testing::Format;

// Each test gets its own temporary folder, which holds the state file, the plists and the jobs'
// logs. A test run therefore never reads or changes the user's real launchctl state.
class LaunchctlTest : public ::testing::Test {
 protected:
  // gui_ is "gui/<uid>" for the test's own uid, the one domain that list reports, because List
  // looks up "gui/" plus the caller's uid.
  void SetUp() override {
    auto d = base::MakeTempDir("hv-launchctl-");
    ASSERT_TRUE(d);
    dir_ = *d;
    gui_ = "gui/" + std::to_string(::getuid());
  }
  // The bootouts must come before RemoveAll: the state file that records the jobs' pids lives in
  // dir_. A label that is not loaded only makes its bootout exit 113, which is ignored here.
  void TearDown() override {
    // Whatever a failed test left loaded is stopped, not left running.
    for (const char* label : {"com.test.sleeper", "com.test.other"}) Run({"bootout", gui_ + "/" + label});
    (void)base::RemoveAll(dir_);
  }

  // HV_LAUNCHCTL_STATE pins the state file inside dir_, so StatePath never falls back to
  // XDG_RUNTIME_DIR or the cache folder. Extra variables come after the fixed ones; the hook test
  // uses this to add its variables.
  cmdrun::Output Run(std::vector<std::string> args, std::vector<std::string> env = {}) {
    cmdrun::Command c;
    c.argv = {HALVORA_LAUNCHCTL_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.env = {"HV_LAUNCHCTL_STATE=" + dir_ + "/state/launchctl.json", "HOME=" + dir_,
             "XDG_CONFIG_HOME=" + dir_ + "/config"};
    c.env.insert(c.env.end(), env.begin(), env.end());
    // Bounds a hung binary so a broken build fails the test instead of stalling it.
    c.timeout = std::chrono::seconds(60);
    auto out = cmdrun::SystemRunner().Run(c);
    // Only a failure to run the binary fails here; a nonzero exit is an ordinary Output that the
    // tests check themselves.
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : cmdrun::Output{};
  }

  // A job that writes a line to each output and then sleeps.
  std::string SleeperPlist(const std::string& label = "com.test.sleeper", bool run_at_load = true) {
    const std::string path = dir_ + "/" + label + ".plist";
    // Both outputs point into dir_. Because of "exec", sh is replaced by sleep under the same pid,
    // so the pid that list shows is the sleep process, which is what Cmdline checks.
    std::string value = "{'Label': '" + label +
                        "', 'ProgramArguments': ['/bin/sh', '-c', 'echo out-line; echo err-line >&2; exec sleep 300'],"
                        " 'RunAtLoad': " +
                        (run_at_load ? "True" : "False") + ", 'StandardOutPath': '" + dir_ +
                        "/out.log',"
                        " 'StandardErrorPath': '" +
                        dir_ + "/err.log'}";
    EXPECT_TRUE(plist::testing::WritePlist(path, Format::kXml, value));
    return path;
  }

  // The pid that list shows for label: 0 for "-", -1 when not listed.
  long ListedPid(const std::string& label) {
    auto out = Run({"list"});
    // rfind with start 0 matches only at position 0, so this is a prefix check: every list output
    // must begin with the header.
    EXPECT_EQ(out.out.rfind("PID\tStatus\tLabel\n", 0), 0u) << out.out;
    // The leading tab and trailing newline match the whole label column. A longer label that
    // merely ends in label is not taken for it.
    size_t at = out.out.find("\t" + label + "\n");
    if (at == std::string::npos) return -1;
    // The header line guarantees a newline before any job line. The character after it is the
    // start of the label's line; for "1234\t0\tcom.test.sleeper\n" the first field is "1234".
    size_t line = out.out.rfind('\n', at) + 1;
    std::string first = out.out.substr(line, out.out.find('\t', line) - line);
    return first == "-" ? 0 : std::stol(first);
  }

  // The job is not the test's child, so waitpid cannot be used. A pidfd becomes readable when the
  // process exits, and the wait is capped at 30 s. If pidfd_open fails, for instance because the
  // process is already gone, it returns at once.
  static void WaitGone(pid_t pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 30000);
    ::close(fd);
  }

  // A job's output arrives in its own time; a bounded wait for it.
  static std::string WaitForFile(const std::string& path, const std::string& want) {
    // The file is polled every 20 ms for up to 30 s. The last text read is returned even on
    // timeout, so a failing EXPECT shows what the file actually held.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string got;
    while (std::chrono::steady_clock::now() < deadline) {
      auto t = base::ReadFile(path);
      got = t ? *t : std::string();
      if (got == want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }

  static std::string Cmdline(pid_t pid) {
    // cmdline holds the arguments separated by NUL bytes; searching for "sleep" works across them.
    auto t = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    return t ? *t : std::string();
  }

  std::string dir_, gui_;
};

TEST_F(LaunchctlTest, BootstrappedJobRunsIsListedWithItsPidAndBootoutEndsIt) {
  // Pre-seeding out.log with "kept\n" shows later that the job's output is appended, not written
  // over the file.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ + "/out.log", "kept\n", 0644));
  const std::string plist = SleeperPlist();
  auto boot = Run({"bootstrap", gui_, plist});
  ASSERT_EQ(boot.exit_code, 0) << boot.err;

  long pid = ListedPid("com.test.sleeper");
  ASSERT_GT(pid, 0);
  EXPECT_NE(Cmdline(pid).find("sleep"), std::string::npos);
  // The job is in a session of its own, not in the caller's.
  EXPECT_EQ(::getsid(pid), pid);

  auto print = Run({"print", gui_ + "/com.test.sleeper"});
  EXPECT_EQ(print.exit_code, 0);
  // Print's lines are tab-indented, and the pid line appears only while the job runs.
  EXPECT_NE(print.out.find("\tpid = " + std::to_string(pid) + "\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\tpath = " + plist + "\n"), std::string::npos) << print.out;

  // Loading it twice is refused and leaves the running job alone.
  EXPECT_EQ(Run({"bootstrap", gui_, plist}).exit_code, 37);
  // An unchanged pid shows the refused second bootstrap did not restart the job.
  EXPECT_EQ(ListedPid("com.test.sleeper"), pid);

  // Output is appended to what the files held.
  EXPECT_EQ(WaitForFile(dir_ + "/out.log", "kept\nout-line\n"), "kept\nout-line\n");
  EXPECT_EQ(WaitForFile(dir_ + "/err.log", "err-line\n"), "err-line\n");

  auto out = Run({"bootout", gui_ + "/com.test.sleeper"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The test waits until the process is really gone. Only then does it expect ProcessStartTicks to
  // report 0 for that pid and list to drop the label.
  WaitGone(static_cast<pid_t>(pid));
  EXPECT_EQ(ProcessStartTicks(static_cast<pid_t>(pid)), 0u);
  EXPECT_EQ(ListedPid("com.test.sleeper"), -1);

  // A second bootout of the label finds nothing and exits 113. Its message differs from print's
  // "Could not find service" text.
  auto again = Run({"bootout", gui_ + "/com.test.sleeper"});
  EXPECT_EQ(again.exit_code, 113);
  EXPECT_NE(again.err.find("Could not find specified service"), std::string::npos);
  auto gone = Run({"print", gui_ + "/com.test.sleeper"});
  EXPECT_NE(gone.exit_code, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find("Could not find service"), std::string::npos);
}

TEST_F(LaunchctlTest, KilledJobShowsNoPidAndKickstartStartsItAgain) {
  ASSERT_EQ(Run({"bootstrap", gui_, SleeperPlist()}).exit_code, 0);
  long pid = ListedPid("com.test.sleeper");
  ASSERT_GT(pid, 0);
  // The job is killed behind the manager's back, so the state file still records the old pid.
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  WaitGone(static_cast<pid_t>(pid));

  // LivePid has to notice the dead process, so list shows "-" and the label stays loaded.
  EXPECT_EQ(ListedPid("com.test.sleeper"), 0);
  auto print = Run({"print", gui_ + "/com.test.sleeper"});
  EXPECT_EQ(print.exit_code, 0);
  EXPECT_EQ(print.out.find("\tpid = "), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("state = not running"), std::string::npos);

  // With -p, kickstart prints the new process's pid on stdout; the test compares it with list.
  auto kick = Run({"kickstart", "-p", gui_ + "/com.test.sleeper"});
  ASSERT_EQ(kick.exit_code, 0) << kick.err;
  long second = ListedPid("com.test.sleeper");
  ASSERT_GT(second, 0);
  EXPECT_EQ(kick.out, std::to_string(second) + "\n");

  // -k restarts a running job under a new process.
  ASSERT_EQ(Run({"kickstart", "-k", gui_ + "/com.test.sleeper"}).exit_code, 0);
  // The old process must be gone before list is read. The third pid then shows that -k started a
  // new process rather than keeping the old one.
  WaitGone(static_cast<pid_t>(second));
  long third = ListedPid("com.test.sleeper");
  EXPECT_GT(third, 0);
  EXPECT_NE(third, second);

  // Kickstarting a label that was never loaded gives the same 113 as a missing service.
  EXPECT_EQ(Run({"kickstart", gui_ + "/com.test.nothing"}).exit_code, 113);
}

TEST_F(LaunchctlTest, OverridesArePrintedAndADisabledJobDoesNotLoad) {
  // Overrides can be set for labels that are not loaded. print-disabled shows them in label order,
  // and an explicit enable is listed as "enabled", not dropped.
  ASSERT_EQ(Run({"disable", gui_ + "/com.test.sleeper"}).exit_code, 0);
  ASSERT_EQ(Run({"enable", gui_ + "/com.test.other"}).exit_code, 0);
  auto pd = Run({"print-disabled", gui_});
  EXPECT_EQ(pd.exit_code, 0);
  EXPECT_EQ(pd.out,
            "disabled services = {\n"
            "\t\"com.test.other\" => enabled\n"
            "\t\"com.test.sleeper\" => disabled\n"
            "}\n");
  // The system domain has no overrides here, so only the empty braces are printed.
  EXPECT_EQ(Run({"print-disabled", "system"}).out, "disabled services = {\n}\n");

  auto boot = Run({"bootstrap", gui_, SleeperPlist()});
  // A disabled label is refused with 119 and nothing is loaded.
  EXPECT_EQ(boot.exit_code, 119);
  EXPECT_EQ(ListedPid("com.test.sleeper"), -1);

  ASSERT_EQ(Run({"enable", gui_ + "/com.test.sleeper"}).exit_code, 0);
  EXPECT_EQ(Run({"bootstrap", gui_, SleeperPlist()}).exit_code, 0);
  EXPECT_GT(ListedPid("com.test.sleeper"), 0);
}

TEST_F(LaunchctlTest, OlderLoadAndUnloadWorkByPath) {
  // Without RunAtLoad the job is loaded but not started, so list shows "-" and ListedPid returns
  // 0.
  const std::string plist = SleeperPlist("com.test.sleeper", /*run_at_load=*/false);
  ASSERT_EQ(Run({"load", plist}).exit_code, 0);
  EXPECT_EQ(ListedPid("com.test.sleeper"), 0);  // loaded, not started
  // With -w, unload also records the label as disabled. A plain load then fails with 119, while
  // load -w clears the override and loads the job.
  auto out = Run({"unload", "-w", plist});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(ListedPid("com.test.sleeper"), -1);
  EXPECT_NE(Run({"print-disabled", gui_}).out.find("\"com.test.sleeper\" => disabled"), std::string::npos);
  EXPECT_EQ(Run({"load", plist}).exit_code, 119);
  EXPECT_EQ(Run({"load", "-w", plist}).exit_code, 0);
  EXPECT_EQ(ListedPid("com.test.sleeper"), 0);
  // Unloading a path that was never loaded exits 113.
  EXPECT_EQ(Run({"unload", dir_ + "/not-loaded.plist"}).exit_code, 113);
}

TEST_F(LaunchctlTest, BadInputIsRefusedWithoutTouchingTheState) {
  const std::string broken = dir_ + "/broken.plist";
  // The bad inputs cover text that is not a plist, a plist with no Label, a binary plist with an
  // empty ProgramArguments, and a path that does not exist. Every one must give exit 5 with the
  // same message.
  ASSERT_TRUE(base::WriteFileAtomic(broken, "not a plist", 0644));
  ASSERT_TRUE(plist::testing::WritePlists({
      {dir_ + "/nolabel.plist", Format::kXml, "{'ProgramArguments': ['/bin/true']}"},
      {dir_ + "/noprogram.plist", Format::kBinary, "{'Label': 'com.test.other', 'ProgramArguments': []}"},
  }));
  for (const std::string& p : {broken, dir_ + "/nolabel.plist", dir_ + "/noprogram.plist", dir_ + "/none.plist"}) {
    auto r = Run({"bootstrap", gui_, p});
    EXPECT_EQ(r.exit_code, 5) << p;
    EXPECT_EQ(r.err, "Bootstrap failed: 5: Input/output error\n");
  }
  // A list with only the header shows none of the refused bootstraps left a job behind.
  EXPECT_EQ(Run({"list"}).out, "PID\tStatus\tLabel\n");
  // The cases are no arguments, an unknown sub-command, a domain with no label, a gui domain whose
  // uid part is not a number, and an unknown domain.
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {}, {"frobnicate"}, {"print", "nodomain"}, {"enable", "gui/x/label"}, {"bootstrap", "mars", "/x"}}) {
    EXPECT_NE(Run(bad).exit_code, 0);
  }
}

TEST_F(LaunchctlTest, TestHooksLogEveryRunAndFailTheNamedSubcommand) {
  const std::string log = dir_ + "/calls.log";
  // Only disable and bootout are set to fail, so enable goes through normally.
  const std::vector<std::string> env = {"HV_LAUNCHCTL_LOG=" + log, "HV_LAUNCHCTL_FAIL=disable,bootout"};
  EXPECT_EQ(Run({"enable", gui_ + "/com.test.other"}, env).exit_code, 0);
  auto failed = Run({"disable", gui_ + "/com.test.other"}, env);
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_FALSE(failed.err.empty());
  // The failed run changed nothing.
  EXPECT_NE(Run({"print-disabled", gui_}).out.find("\"com.test.other\" => enabled"), std::string::npos);
  // main logs a run before checking the fail list, so the failed disable is still logged. The
  // print-disabled check runs without the hook variables and is not logged.
  auto calls = base::ReadFile(log);
  ASSERT_TRUE(calls);
  EXPECT_EQ(*calls, "enable " + gui_ + "/com.test.other\ndisable " + gui_ + "/com.test.other\n");
}

}  // namespace
}  // namespace halvora::launchctl
