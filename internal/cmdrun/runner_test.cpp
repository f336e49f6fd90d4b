#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "cmdrun/runner.h"

namespace halvora::cmdrun {
namespace {

TEST(SystemRunnerTest, ArgvIsNeverAShellString) {
  SystemRunner r;
  auto out = r.Run({.argv = {"/bin/echo", "a b", "$(touch /tmp/hv-never)", ";", "c"}});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok());
  EXPECT_EQ(out->out, "a b $(touch /tmp/hv-never) ; c\n");
  EXPECT_NE(::access("/tmp/hv-never", F_OK), 0);
}

TEST(SystemRunnerTest, SeparatesStreamsExitStatusInputEnvAndDir) {
  SystemRunner r;
  auto out = r.Run({.argv = {"sh", "-c", "cat; echo err >&2; echo \"$HV_X $PWD\"; exit 3"},
                    .env = {"HV_X=first", "HV_X=second"},
                    .dir = "/tmp",
                    .input = "in\n"});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_EQ(out->out, "in\nsecond /tmp\n");
  EXPECT_EQ(out->err, "err\n");
  EXPECT_EQ(out->Describe(), "exit status 3");
  EXPECT_FALSE(out->AsStatus());
}

TEST(SystemRunnerTest, TimeoutKillsTheWholeProcessGroup) {
  SystemRunner r;
  auto start = std::chrono::steady_clock::now();
  // The grandchild would keep the pipe open for 30 s if only the child died.
  auto out = r.Run({.argv = {"sh", "-c", "sleep 30 & sleep 30; echo never"},
                    .timeout = std::chrono::milliseconds(200)});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_EQ(out->Describe(), "signal: killed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
}

TEST(SystemRunnerTest, MissingProgramAndStopToken) {
  SystemRunner r;
  auto out = r.Run({.argv = {"hv-no-such-program"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), base::ErrorKind::kNotFound);

  std::stop_source src;
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    src.request_stop();
  });
  auto slept = r.Run({.argv = {"sleep", "30"}}, src.get_token());
  t.join();
  ASSERT_TRUE(slept);
  EXPECT_FALSE(slept->ok());
}

TEST(SystemRunnerTest, DaemonDescriptorsDoNotLeak) {
  int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SystemRunner r;
  auto out = r.Run({.argv = {"sh", "-c", "ls /proc/self/fd | wc -l"}});
  ::close(fd);
  ASSERT_TRUE(out);
  // 0, 1, 2 and the descriptor ls uses for the listing.
  EXPECT_LE(std::stoi(out->out), 4);
}

// The pid a command printed, for cleaning up what it left behind.
pid_t PidFrom(const std::string& text) { return static_cast<pid_t>(std::stol(text)); }

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(SystemRunnerTest, RunEndsWhenALeftBehindProcessHoldsThePipe) {
  SystemRunner r;
  auto start = std::chrono::steady_clock::now();
  auto out = r.Run({.argv = {"sh", "-c", "setsid sleep 30 & echo $!"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  pid_t left = PidFrom(out->out);
  EXPECT_TRUE(Alive(left));
  ::kill(left, SIGKILL);
  EXPECT_TRUE(out->ok());
  EXPECT_LT(took, std::chrono::seconds(15));
}

struct Streamed {
  std::vector<std::string> lines;
  Output out;
};

Streamed StreamOf(const Command& cmd, size_t max_line = 1 << 20, std::stop_token stop = {},
                  std::chrono::milliseconds grace = std::chrono::seconds(5)) {
  Streamed s;
  SystemRunner r;
  auto out = r.Stream(cmd, {.on_line = [&](std::string_view l) { s.lines.emplace_back(l); },
                            .max_line = max_line, .grace = grace}, stop);
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  if (out) s.out = *out;
  return s;
}

TEST(SystemRunnerStreamTest, MergedLinesCutAtTheLimit) {
  auto s = StreamOf({.argv = {"sh", "-c",
                              "printf 'a\r\n\nerr\n' ; echo e >&2; printf '0123456789abc\nnext\nlast'; exit 4"}},
                    10);
  EXPECT_EQ(s.lines, (std::vector<std::string>{"a", "", "err", "e", "0123456789", "next", "last"}));
  EXPECT_EQ(s.out.exit_code, 4);
  EXPECT_EQ(s.out.Describe(), "exit status 4");
  EXPECT_TRUE(s.out.out.empty());
}

TEST(SystemRunnerStreamTest, OwnSessionNullInputNoLeakedDescriptors) {
  int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GE(fd, 0);
  // The shell's descriptors are listed by a plain command, while the shell
  // holds nothing but its own: in a pipeline it would still hold the pipe's
  // read end until it had started the next command, and on a busy machine
  // the listing saw that now and then. (Not the last command, so no shell
  // runs it in its own place, where it would list its own.)
  auto s = StreamOf({.argv = {"sh", "-c",
                              "echo $$; cut -d' ' -f6 /proc/$$/stat; readlink /proc/$$/fd/0; ls /proc/$$/fd; true"},
                     .dir = "/tmp"});
  ::close(fd);
  ASSERT_GE(s.lines.size(), 3u);
  EXPECT_EQ(s.lines[1], s.lines[0]) << "the shell leads a session of its own";
  EXPECT_EQ(s.lines[2], "/dev/null");
  const std::vector<std::string> fds(s.lines.begin() + 3, s.lines.end());
  for (const auto& d : fds) EXPECT_TRUE(d == "0" || d == "1" || d == "2") << "descriptor " << d << " leaked";
}

TEST(SystemRunnerStreamTest, StopTermsThenKillsTheGroup) {
  std::stop_source stop;
  std::string leader;
  SystemRunner r;
  std::thread stopper;
  auto start = std::chrono::steady_clock::now();
  // The shell and its child ignore SIGTERM; only the SIGKILL after the
  // grace period ends them.
  auto out = r.Stream({.argv = {"sh", "-c", "trap '' TERM; echo $$; sleep 30 & wait; sleep 30"}},
                      {.on_line =
                           [&](std::string_view l) {
                             leader = std::string(l);
                             if (!stopper.joinable()) stopper = std::thread([&] { stop.request_stop(); });
                           },
                       .grace = std::chrono::milliseconds(300)},
                      stop.get_token());
  auto took = std::chrono::steady_clock::now() - start;
  stopper.join();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->stopped);
  EXPECT_EQ(out->Describe(), "signal: killed");
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_FALSE(leader.empty());
  // The killed child may stay a zombie for a moment until it is reaped.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::kill(-PidFrom(leader), 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(-PidFrom(leader), 0), 0) << "a process of the group is left";
}

// A child that starts a session of its own and loses its parent at once,
// as a daemonising tool does, is found by the token it carries and ended
// by a stop like the rest; it ignores SIGTERM, so only the SIGKILL after
// the grace period ends it.
TEST(SystemRunnerStreamTest, StopEndsAChildThatLeftTheSession) {
  std::stop_source stop;
  std::string escaped;
  std::thread stopper;
  SystemRunner r;
  auto out = r.Stream(
      {.argv = {"sh", "-c",
                "(setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 1000' &); exec sleep 1000"}},
      {.on_line =
           [&](std::string_view l) {
             escaped = std::string(l);
             if (!stopper.joinable()) stopper = std::thread([&] { stop.request_stop(); });
           },
       .grace = std::chrono::milliseconds(300)},
      stop.get_token());
  if (stopper.joinable()) stopper.join();
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->stopped);
  ASSERT_FALSE(escaped.empty());
  const pid_t pid = PidFrom(escaped);
  // Ended by the time Stream returns; whoever adopted it may not have
  // reaped it yet.
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat ? stat->rfind(')') : std::string::npos;
  const char state = paren != std::string::npos ? (*stat)[paren + 2] : 0;
  EXPECT_TRUE(state == 0 || state == 'Z' || state == 'X') << "still running: " << *stat;
  if (state != 0 && state != 'Z') ::kill(pid, SIGKILL);
}

TEST(SystemRunnerStreamTest, TimeOutAndLeftBehindProcess) {
  auto start = std::chrono::steady_clock::now();
  auto timed = StreamOf({.argv = {"sleep", "30"}, .timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(timed.out.timed_out);
  EXPECT_EQ(timed.out.Describe(), "signal: killed");

  auto held = StreamOf({.argv = {"sh", "-c", "setsid sleep 30 & echo $!; echo done"}});
  ASSERT_EQ(held.lines.size(), 2u);
  ::kill(PidFrom(held.lines[0]), SIGKILL);
  EXPECT_EQ(held.lines[1], "done");
  EXPECT_TRUE(held.out.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Run by InteractiveLoginShellUnderATerminal inside a pseudo-terminal:
// an interactive shell must not stop itself reaching for the terminal.
TEST(SystemRunnerStreamTest, PtyChild) {
  if (std::getenv("HV_PTY_CHILD") == nullptr) GTEST_SKIP() << "run by the terminal test";
  std::string said;
  SystemRunner r;
  auto out = r.Stream({.argv = {"bash", "-ilc", "echo from-bash"}, .timeout = std::chrono::seconds(20)},
                      {.on_line = [&](std::string_view l) {
                         if (l == "from-bash") said = "said";
                       }});
  ASSERT_TRUE(out);
  std::printf("PTY-RESULT %s %s\n", said.c_str(), out->Describe().c_str());
}

TEST(SystemRunnerStreamTest, InteractiveLoginShellUnderATerminal) {
  if (!LookPath("script") || !LookPath("bash")) GTEST_SKIP() << "needs script and bash";
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  SystemRunner r;
  auto start = std::chrono::steady_clock::now();
  auto out = r.Run({.argv = {"script", "-qec", std::string(self) + " --gtest_filter=SystemRunnerStreamTest.PtyChild",
                             "/dev/null"},
                    .env = {"HV_PTY_CHILD=1"},
                    .timeout = std::chrono::seconds(60)});
  ASSERT_TRUE(out);
  EXPECT_NE(out->out.find("PTY-RESULT said exit status 0"), std::string::npos) << out->out;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(FakeRunnerTest, RecordsCallsAndToolTable) {
  FakeRunner f([](const Command& c) -> base::Result<Output> {
    Output o;
    o.exit_code = c.argv[0] == "fail" ? 1 : 0;
    o.out = "ok";
    return o;
  });
  EXPECT_TRUE(f.Run({.argv = {"x", "y"}})->ok());
  EXPECT_FALSE(f.Run({.argv = {"fail"}})->ok());
  ASSERT_EQ(f.calls().size(), 2u);
  EXPECT_EQ(f.calls()[0].argv[1], "y");

  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/usr/bin/mdls");
  SetToolPath("/usr/bin/mdls", "/tmp/fake-mdls");
  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/tmp/fake-mdls");
  ResetToolPaths();
  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/usr/bin/mdls");
}

// launchctl does not exist here: its entries fall back to our stand-in,
// found on PATH when it is not beside this program; the table still wins.
TEST(ToolTableTest, LaunchctlFallsBackToTheStandIn) {
  if (::access("/bin/launchctl", X_OK) == 0) GTEST_SKIP() << "this machine has a launchctl";
  auto dir = base::MakeTempDir("hv-tools-");
  ASSERT_TRUE(dir);
  const std::string standin = *dir + "/halvora-launchctl";
  ASSERT_TRUE(base::WriteFileAtomic(standin, "#!/bin/sh\n", 0755));
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path ? old_path : "";
  ::setenv("PATH", dir->c_str(), 1);
  EXPECT_EQ(ToolPath("/bin/launchctl"), standin);
  EXPECT_EQ(ToolPath("launchctl"), standin);
  EXPECT_EQ(ToolPath("/usr/bin/mdls"), "/usr/bin/mdls");
  SetToolPath("/bin/launchctl", "/tmp/fake-launchctl");
  EXPECT_EQ(ToolPath("/bin/launchctl"), "/tmp/fake-launchctl");
  ResetToolPaths();
  // A launchctl of the machine's own on PATH is used as it is.
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/launchctl", "#!/bin/sh\n", 0755));
  EXPECT_EQ(ToolPath("launchctl"), "launchctl");
  ::setenv("PATH", saved.c_str(), 1);
  (void)base::RemoveAll(*dir);
}

// A command run as another user runs with that user's ids and groups, and
// only in a folder of that user's; root's own run only in a folder no one
// else can write to.
TEST(SystemRunnerTest, RunsAsAUserOnlyInThatUsersFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  auto tmp = base::MakeTempDir("cmdrun-as-");
  ASSERT_TRUE(tmp);
  const std::string users = *tmp + "/users", roots = *tmp + "/roots", shared = *tmp + "/shared";
  for (const auto& d : {users, roots, shared}) ASSERT_TRUE(base::MakeDirs(d, 0755));
  ASSERT_EQ(::chmod(tmp->c_str(), 0755), 0);
  ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const Identity nobody{.uid = 65534, .gid = 65534, .groups = {65534}};
  struct Case {
    std::string dir;
    std::optional<Identity> as;
    uid_t owner;
    std::string want;  // what the command prints, or "" when it must not start
  } cases[] = {
      {users, nobody, 65534, "65534 65534 65534\n"},
      {roots, nobody, 65534, ""},
      {roots, std::nullopt, 0, "0 0 0\n"},
      {shared, std::nullopt, 0, ""},
  };
  for (const Case& c : cases) {
    Command cmd{.argv = {"/bin/sh", "-c", "echo $(id -u) $(id -g) $(id -G)"}, .dir = c.dir, .timeout = std::chrono::seconds(10)};
    cmd.as = c.as;
    cmd.dir_owner = c.owner;
    auto out = SystemRunner().Run(cmd);
    if (c.want.empty()) {
      ASSERT_FALSE(out) << c.dir << ": ran, printing " << (out ? out->out : "");
      EXPECT_EQ(out.error().message(), c.dir + " is not a folder of the user the command was to run as alone");
    } else {
      ASSERT_TRUE(out) << c.dir << ": " << out.error().message();
      EXPECT_EQ(out->out, c.want) << c.dir;
    }
  }
  (void)base::RemoveAll(*tmp);
}

}  // namespace
}  // namespace halvora::cmdrun
