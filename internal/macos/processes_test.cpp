// This user's processes by program name on the real machine: a child
// started under a made-up program name is found with its arguments, ended
// and waited for; one that has exited but is not reaped is not listed.
#include "macos/processes.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace halvora::macos {
namespace {

// Runs program with the given argument vector, argv0 included, so that it
// goes by a name of the test's choosing.
pid_t Spawn(const char* program, std::vector<std::string> all) {
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

bool Listed(const std::string& program, pid_t pid, std::vector<std::string>* argv = nullptr) {
  for (const auto& p : ProcessesNamed(program)) {
    if (p.pid != pid) continue;
    if (argv) *argv = p.argv;
    return true;
  }
  return false;
}

TEST(Processes, FoundByProgramNameEndedAndNotListedOnceExited) {
  const std::string program = "hv-probe-" + std::to_string(::getpid());
  const pid_t running = Spawn("/bin/sleep", {"/nowhere/" + program, "30"});
  const pid_t exiting = Spawn("/bin/true", {program});
  ASSERT_GT(running, 0);
  ASSERT_GT(exiting, 0);
  // The exiting one stays a zombie until reaped; waitid without reaping.
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(exiting), &info, WEXITED | WNOWAIT), 0);

  std::vector<std::string> argv;
  for (int i = 0; i < 500 && !Listed(program, running, &argv); ++i) ::usleep(2000);  // until it has exec'd
  EXPECT_EQ(argv, (std::vector<std::string>{"/nowhere/" + program, "30"}));
  EXPECT_FALSE(Listed(program, exiting)) << "a zombie serves nothing";
  EXPECT_TRUE(ProcessesNamed(program + "x").empty());
  EXPECT_FALSE(Listed("macos_test", ::getpid())) << "never this process";

  EXPECT_EQ(EndProcesses({running}, std::chrono::steady_clock::now() + std::chrono::seconds(10)), 1);
  int status = 0;
  EXPECT_EQ(::waitpid(running, &status, WNOHANG), running) << "waited for until it exited";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_EQ(::waitpid(exiting, &status, 0), exiting);
  EXPECT_EQ(EndProcesses({running}, std::chrono::steady_clock::now()), 0) << "gone already";
}

}  // namespace
}  // namespace halvora::macos
