// Kept-alive jobs from outside, as the daemon's launch agent runs: a small
// HTTP server bootstrapped with KeepAlive answers, comes back after being
// killed (never sooner than its throttle, with one log line), is given time
// for a clean shutdown at bootout, and leaves nothing running behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "autostart.h"
#include "base/files.h"
#include "cmdrun/runner.h"
#include "plist/testing/fixture.h"

namespace halvora::launchctl {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using plist::testing::Format;

// Upper bound for every WaitFor: a condition is polled every 50 ms for this long, then checked
// once more.
constexpr auto kPatience = 60s;

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads that port back and
// closes the socket; nothing holds the port afterwards, so the server must bind it before anything
// else takes it.
int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// True only if a TCP connect to the loopback port succeeds, that is, something is listening there;
// a refused connect gives false.
bool Answers(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The check after the loop counts a condition that became true during the last 50 ms sleep before
// the deadline.
template <class F>
bool WaitFor(F cond) {
  const auto deadline = Clock::now() + kPatience;
  while (Clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// Signal 0 only checks that the pid exists; a process that has ended but has not yet been reaped
// still counts as alive.
bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Splits on '\n' with no trailing empty element, so "a\n\nb\n" gives {"a", "", "b"}; a file that
// cannot be read gives an empty vector.
std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  auto t = base::ReadFile(path);
  if (!t) return out;
  size_t pos = 0;
  while (pos < t->size()) {
    size_t nl = t->find('\n', pos);
    if (nl == std::string::npos) nl = t->size();
    out.push_back(t->substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh directory per test keeps the state file, logs, plist and autostart entries of one
    // test away from the others.
    auto d = base::MakeTempDir("hv-supervisor-");
    ASSERT_TRUE(d);
    dir_ = *d;
    gui_ = "gui/" + std::to_string(::getuid());
  }
  void TearDown() override {
    // Runs even after a failed test so that no job or supervisor outlives it; its exit status is
    // not checked.
    Run({"bootout", gui_ + "/com.test.kept"});
    (void)base::RemoveAll(dir_);
  }

  cmdrun::Output Run(std::vector<std::string> args) {
    cmdrun::Command c;
    c.argv = {HALVORA_LAUNCHCTL_BIN};
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    // State, HOME and XDG_CONFIG_HOME all point into the temp dir, so the launchctl state and the
    // autostart entry land there and not in the user's real config.
    c.env = {"HV_LAUNCHCTL_STATE=" + dir_ + "/state/launchctl.json", "HOME=" + dir_,
             "XDG_CONFIG_HOME=" + dir_ + "/config"};
    c.timeout = 120s;
    auto out = cmdrun::SystemRunner().Run(c);
    EXPECT_TRUE(out) << out.error().message();
    // A run that could not be made at all is already reported by the EXPECT above; a default
    // Output is returned so the caller's own checks fail instead of dereferencing an error.
    return out ? *out : cmdrun::Output{};
  }

  // A kept-alive job running script under sh; each start appends
  // "start <pid> <nanoseconds>" to the starts file through its output.
  std::string KeptPlist(const std::string& script, int throttle) {
    const std::string path = dir_ + "/com.test.kept.plist";
    // $$ is the shell's pid, and with "exec" it stays the program's pid, so the pid recorded here
    // is the one that print and kill see.
    const std::string full = "echo start $$ $(date +%s%N); " + script;
    std::string value = "{'Label': 'com.test.kept', 'ProgramArguments': ['/bin/sh', '-c', '''" + full +
                        "'''], 'RunAtLoad': True, 'KeepAlive': True, 'ThrottleInterval': " +
                        std::to_string(throttle) + ", 'StandardOutPath': '" + dir_ +
                        "/out.log', 'StandardErrorPath': '" + dir_ + "/err.log'}";
    EXPECT_TRUE(plist::testing::WritePlist(path, Format::kXml, value));
    return path;
  }

  std::vector<std::pair<pid_t, long long>> Starts() {
    std::vector<std::pair<pid_t, long long>> out;
    for (const auto& l : Lines(dir_ + "/out.log")) {
      if (!l.starts_with("start ")) continue;
      // 6 is the length of "start "; the pid runs from there to the next space and the nanoseconds
      // follow it.
      size_t sp = l.find(' ', 6);
      out.emplace_back(std::stoi(l.substr(6, sp - 6)), std::stoll(l.substr(sp + 1)));
    }
    return out;
  }

  int CountErrLines(const std::string& needle) {
    int n = 0;
    // The bool is added as 0 or 1, so this counts the lines that contain needle, not the number of
    // matches.
    for (const auto& l : Lines(dir_ + "/err.log")) n += l.find(needle) != std::string::npos;
    return n;
  }

  pid_t PrintedPid() {
    auto out = Run({"print", gui_ + "/com.test.kept"});
    // 7 is the length of "\tpid = "; 0 stands for no pid printed, meaning nothing is running.
    size_t at = out.out.find("\tpid = ");
    return at == std::string::npos ? 0 : std::stoi(out.out.substr(at + 7));
  }

  std::string dir_, gui_;
};

TEST_F(SupervisorTest, KilledServerComesBackAfterTheThrottleAndBootoutEndsEverything) {
  const int port = FreePort();
  const std::string plist =
      KeptPlist("exec python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1", 3);
  ASSERT_EQ(Run({"bootstrap", gui_, plist}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return Answers(port); })) << "the job's server never answered";
  ASSERT_EQ(Starts().size(), 1u);
  const pid_t first = Starts()[0].first;
  EXPECT_EQ(PrintedPid(), first);

  // Loaded agents come back at the next login.
  const auto entry = base::ReadFile(dir_ + "/config/autostart/halvora-launchctl.com.test.kept.desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find(std::string("Exec=\"") + HALVORA_LAUNCHCTL_BIN + "\" bootstrap \"" + gui_ + "\" \"" +
                        plist + "\"\n"),
            std::string::npos)
      << *entry;

  // SIGKILL gives the supervisor an end by signal 9, which is the reason the log line below must
  // name.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] { return Starts().size() == 2 && Answers(port); })) << "not started again";
  const auto starts = Starts();
  EXPECT_NE(starts[1].first, first);
  // Each start is stamped once its shell runs, which a loaded machine may
  // delay: a second of slack below the 3 s throttle.
  EXPECT_GE(starts[1].second - starts[0].second, 2'000'000'000LL) << "started again before the throttle";
  EXPECT_EQ(CountErrLines("ended (signal 9); starting it again"), 1);
  // print may lag behind the restart, so it is polled until it reports the new pid.
  ASSERT_TRUE(WaitFor([&] { return PrintedPid() == starts[1].first; }));

  ASSERT_EQ(Run({"bootout", gui_ + "/com.test.kept"}).exit_code, 0);
  EXPECT_FALSE(Alive(starts[1].first));
  EXPECT_FALSE(Answers(port));
  // After bootout, print of the job fails, so the job is no longer known.
  EXPECT_NE(Run({"print", gui_ + "/com.test.kept"}).exit_code, 0);
  EXPECT_FALSE(base::ReadFile(dir_ + "/config/autostart/halvora-launchctl.com.test.kept.desktop"));
  // Nothing comes back once booted out.
  std::this_thread::sleep_for(3s);
  // Two starts: the first one and the restart after the kill.
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(SupervisorTest, ProgramThatEndsAtOnceIsStartedOncePerThrottle) {
  // Like a second daemon that finds the first one running and exits 0.
  ASSERT_EQ(Run({"bootstrap", gui_, KeptPlist("exit 0", 2)}).exit_code, 0);
  // Three starts mean at least two restarts, each of which must wait the 2 s throttle.
  ASSERT_TRUE(WaitFor([&] { return Starts().size() >= 3; }));
  ASSERT_EQ(Run({"bootout", gui_ + "/com.test.kept"}).exit_code, 0);
  const auto starts = Starts();
  for (size_t i = 1; i < starts.size(); ++i)
    EXPECT_GE(starts[i].second - starts[i - 1].second, 1'000'000'000LL) << "start " << i;
  // One log line for each restart: n starts give n - 1 lines.
  EXPECT_EQ(CountErrLines("ended (exit status 0); starting it again"), static_cast<int>(starts.size()) - 1);
}

TEST_F(SupervisorTest, BootoutGivesTheProgramTimeForACleanShutdown) {
  // Takes 6 s to shut down: longer than a short kill delay, well inside 20 s.
  const std::string script = "trap 'kill $s; sleep 6; echo clean-exit; exit 0' TERM; sleep 300 & s=$!; wait $s";
  // A 10 s throttle keeps a restart out of the test's time, so a single start also shows that the
  // TERM exit was not followed by another start.
  ASSERT_EQ(Run({"bootstrap", gui_, KeptPlist(script, 10)}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return PrintedPid() > 0; }));
  const pid_t pid = PrintedPid();
  ASSERT_EQ(Run({"bootout", gui_ + "/com.test.kept"}).exit_code, 0);
  EXPECT_FALSE(Alive(pid));
  // clean-exit being the last line shows that bootout returned only after the trap's 6 s shutdown
  // had finished.
  EXPECT_EQ(Lines(dir_ + "/out.log").back(), "clean-exit");
  EXPECT_EQ(Starts().size(), 1u);
}

// Supervisors of this test's job, found by their command line.
int Supervisors(const std::string& plist) {
  int n = 0;
  std::error_code ec;
  // Any /proc entry that is not a process has no cmdline and is skipped; an error on the directory
  // just ends the scan.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto cmd = base::ReadFile(e.path().string() + "/cmdline");
    // cmdline holds the arguments separated by NULs; each substring is looked for on its own, so
    // both the hidden command and this plist must appear.
    if (cmd && cmd->find("__supervise") != std::string::npos && cmd->find(plist) != std::string::npos) ++n;
  }
  return n;
}

TEST_F(SupervisorTest, KickstartKillRestartsUnderOneSupervisor) {
  const std::string plist = KeptPlist("exec sleep 300", 10);
  ASSERT_EQ(Run({"bootstrap", gui_, plist}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return PrintedPid() > 0; }));
  const pid_t first = PrintedPid();

  // With -k the running program is killed and started again; the check below shows that this did
  // not leave a second supervisor behind.
  ASSERT_EQ(Run({"kickstart", "-k", gui_ + "/com.test.kept"}).exit_code, 0);
  EXPECT_FALSE(Alive(first));
  ASSERT_TRUE(WaitFor([&] { return PrintedPid() > 0; }));
  const pid_t second = PrintedPid();
  EXPECT_NE(second, first);
  EXPECT_EQ(Supervisors(plist), 1);

  // Without -k a running job is left as it is.
  ASSERT_EQ(Run({"kickstart", gui_ + "/com.test.kept"}).exit_code, 0);
  EXPECT_EQ(PrintedPid(), second);
  EXPECT_EQ(Supervisors(plist), 1);

  ASSERT_EQ(Run({"bootout", gui_ + "/com.test.kept"}).exit_code, 0);
  EXPECT_FALSE(Alive(second));
  // No supervisor is left once the job is booted out.
  EXPECT_EQ(Supervisors(plist), 0);
}

TEST(Autostart, EntryQuotesWhatTheDesktopFormatReserves) {
  // The Exec value is escaped twice: once for a quoted argument and once for the desktop format's
  // string escapes. So a quote becomes \\", a dollar sign \\$, a backslash four backslashes, and %
  // becomes %%.
  EXPECT_EQ(AutostartEntry("/opt/my \"app\"/launchctl", "com.x", "gui/1000", "/home/u/$HOME/a%b\\c.plist"),
            "[Desktop Entry]\nType=Application\nName=com.x\nComment=Loads the launch agent com.x at login\n"
            "Exec=\"/opt/my \\\\\"app\\\\\"/launchctl\" bootstrap \"gui/1000\" \"/home/u/\\\\$HOME/a%%b\\\\\\\\c.plist\"\n"
            "NoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
  // A newline in the plist path could start a new key of its own, so no entry is made at all.
  EXPECT_EQ(AutostartEntry("/bin/l", "com.x", "gui/1", "/a\nExec=/bin/evil"), "");
}

}  // namespace
}  // namespace halvora::launchctl
