// The administrator prompt: the exact command, how its outcome is read, the
// stand-in that runs where no password dialog exists, and quoting that
// survives a real shell.
#include "devclean/admin_prompt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/files.h"

namespace halvora::devclean {
namespace {

// Builds a canned run result for the fake runner; err defaults to empty so a case can give only
// standard output.
cmdrun::Output Out(int code, std::string out, std::string err = {}) {
  cmdrun::Output o;
  o.exit_code = code;
  o.out = std::move(out);
  o.err = std::move(err);
  return o;
}

TEST(AdminPromptTest, OsascriptGetsScriptAndPromptAsRunArguments) {
  auto fake = std::make_shared<cmdrun::FakeRunner>();
  OsascriptPrompt p(fake);
  // The script already holds a shell-quoted apostrophe and the prompt holds double quotes and an
  // apostrophe. Both must reach osascript byte for byte as the two trailing arguments, never
  // spliced into the -e source lines.
  std::string script = "/bin/rm -rf -- '/Applications/It'\\''s.app'";
  std::string prompt = "Halvora wants to remove \"It's\".";
  ASSERT_TRUE(p.Run(script, prompt));
  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& c = calls[0];
  EXPECT_EQ(c.argv, (std::vector<std::string>{
                        "/usr/bin/osascript", "-e", "on run argv", "-e",
                        "do shell script (item 1 of argv) with prompt (item 2 of argv) with "
                        "administrator privileges",
                        "-e", "end run", script, prompt}));
  // OsascriptPrompt sets no timeout, so this stays zero and the password dialog may wait as long
  // as the user likes.
  EXPECT_EQ(c.timeout.count(), 0);
}

TEST(AdminPromptTest, OutcomeOfTheRun) {
  struct Case {
    const char* name;
    cmdrun::Output out;
    const char* want;  // "" for success
    bool cancelled;
  };
  // For the trimming case, out then err joined gives "  partly done\nthen failed \n". Trim strips
  // only the outer whitespace, leaving "partly done\nthen failed". In the last case, " \n" trims
  // to nothing, so RunFailure falls back to the run's own Describe text, "exit status 3".
  const Case cases[] = {
      {"success ignores output", Out(0, "noise\n", "warning\n"), "", false},
      {"dialog cancelled", Out(1, "", "0:121: execution error: User canceled. (-128)\n"),
       "cancelled", true},
      {"a file name holding -128 is not a cancel",
       Out(1, "", "rm: /Library/Caches/build-128: Operation not permitted\n"),
       "rm: /Library/Caches/build-128: Operation not permitted", false},
      {"output trimmed, standard output first", Out(1, "  partly done\n", "then failed \n"),
       "partly done\nthen failed", false},
      {"no output gives the run's own error", Out(3, "", " \n"), "exit status 3", false},
  };
  for (const auto& c : cases) {
    // A fresh fake per case; the lambda captures c by reference, so each run sees only that case's
    // output.
    auto fake = std::make_shared<cmdrun::FakeRunner>(
        [&](const cmdrun::Command&) -> base::Result<cmdrun::Output> { return c.out; });
    auto st = OsascriptPrompt(fake).Run("true", "Halvora wants to test.");
    // An empty want means success is expected; Is(ErrCancelled) is checked only on failures.
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.name;
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
    EXPECT_EQ(st.error().Is(ErrCancelled), c.cancelled) << c.name;
  }
}

// Trim comes first, then a suffix test. "(-128)" alone counts, but "(-128)/f: busy" does not
// because the marker is not at the end. An empty string ends with none of the three answers.
TEST(AdminPromptTest, CancelAnswerIsOnlyTheDialogsOwn) {
  EXPECT_TRUE(IsCancelAnswer("0:121: execution error: User canceled. (-128)"));
  EXPECT_TRUE(IsCancelAnswer("execution error: User canceled.\n"));
  EXPECT_TRUE(IsCancelAnswer("(-128)"));
  EXPECT_FALSE(IsCancelAnswer("rm: /tmp/x-128: Permission denied"));
  EXPECT_FALSE(IsCancelAnswer("error -128 in /tmp/(-128)/f: busy"));
  EXPECT_FALSE(IsCancelAnswer(""));
}

TEST(AdminPromptTest, StandInRefusesWithoutRootAndRunsNothing) {
  auto fake = std::make_shared<cmdrun::FakeRunner>();
  // With is_root forced false, Run refuses before building any command, so even a destructive
  // script leaves the fake with no recorded call.
  RootShellPrompt p(fake, [] { return false; });
  auto st = p.Run("rm -rf /", "Halvora wants to test.");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kPermission);
  EXPECT_NE(st.error().message().find("administrator rights are not available"),
            std::string::npos);
  EXPECT_TRUE(fake->calls().empty());
}

// As root the stand-in hands the script to /bin/sh as one argument; a path
// quoted with shellQuote arrives whole however hostile its characters.
TEST(AdminPromptTest, StandInRunsTheScriptWithTheShell) {
  auto tmp = base::MakeTempDir("devclean-admin-");
  ASSERT_TRUE(tmp.has_value());
  // The folder name holds a quote, $HOME, backticks, a semicolon and a newline. If shellQuote let
  // any of them be interpreted, mkdir would make a different path and reading out back would not
  // give "done".
  std::string dir = *tmp + "/it's $HOME `id` ; x\nnew line";
  std::string file = dir + "/out";
  // A real runner with is_root forced true, so this runs without actually being root.
  RootShellPrompt p(std::make_shared<cmdrun::SystemRunner>(), [] { return true; });
  std::string script = "/bin/mkdir -p -- " + shellQuote(dir) + " && printf %s done > " +
                       shellQuote(file);
  ASSERT_TRUE(p.Run(script, "Halvora wants to test."));
  std::ifstream in(file);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "done");

  // The shell's stderr "boom\n" trims to "boom". The bare "exit 4" prints nothing, so the message
  // is the run's own "exit status 4".
  auto st = p.Run("echo boom >&2; exit 3", "Halvora wants to test.");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "boom");
  st = p.Run("exit 4", "Halvora wants to test.");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "exit status 4");
  (void)base::RemoveAll(*tmp);
}

TEST(ShellQuoteTest, RoundTripsThroughTheShell) {
  EXPECT_EQ(shellQuote("a'b"), R"('a'\''b')");
  const std::string texts[] = {
      "",        "plain",        "a'b",          "'",          "''x''",     "$HOME",
      "${PATH}", "`id`",         "$(id)",        "two\nlines", "  spaces  ", "back\\slash",
      "*",       "a\"b",         "-n",           "!x",         "tab\there",  "~root",
      "semi; rm -rf /tmp/nothing", "/Applications/It's \"Big\" $5.app",
  };
  cmdrun::SystemRunner runner;
  for (const auto& t : texts) {
    // printf with %s prints its one argument unchanged. Output equals t only if the shell saw
    // exactly one word with no expansion; that covers "" and "-n", since the format comes first.
    auto r = runner.Run({.argv = {"/bin/sh", "-c", "printf %s " + shellQuote(t)}});
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->ok()) << t;
    EXPECT_EQ(r->out, t);
  }
}

}  // namespace
}  // namespace halvora::devclean
