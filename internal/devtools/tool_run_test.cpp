// The runner's environment and failure messages, the search path, and the
// regular-file size of a tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "devclean/testing/fake_roots.h"
#include "devtools/shared.h"
#include "walk/testing/tree.h"

namespace halvora::devtools {
namespace {

// Each test sees the fake roots' home through the global home function, and TearDown puts the
// earlier function back, because tests below reassign home and the next test would otherwise
// inherit that.
class ToolRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(roots_.ok());
    saved_ = home;
    home = [h = roots_.home()] { return h; };
  }
  void TearDown() override { home = saved_; }
  // Writes an executable shell script (mode 0755) into the temp tree and returns its path; the
  // shebang line lets run start it directly as the tool.
  std::string Script(const std::string& name, const std::string& body) {
    return roots_.tree().File(name, "#!/bin/sh\n" + body, 0755);
  }

  devclean::testing::FakeRoots roots_;
  std::function<std::string()> saved_;
};

TEST_F(ToolRunTest, SearchPath) {
  const std::string r = roots_.root(), h = roots_.home();
  // Under a stand-in root the machine's own program folders still follow,
  // so a tool that is a script finds the shell's programs.
  const std::string system = ":/usr/bin:/bin:/usr/sbin:/sbin";
  // Expected order: root-prefixed package-manager folders, then the two folders under the home,
  // then the root-prefixed app and system folders, and last the machine's own system folders.
  EXPECT_EQ(toolPath(), r + "/opt/homebrew/bin:" + r + "/usr/local/bin:" + h + "/.docker/bin:" + h +
                            "/.orbstack/bin:" + r + "/Applications/Docker.app/Contents/Resources/bin:" + r +
                            "/usr/bin:" + r + "/bin:" + r + "/usr/sbin:" + r + "/sbin" + system);
  // No home: no relative entries searched from the daemon's working folder.
  for (const char* h2 : {"", "relative"}) {
    // An empty home and a relative home both drop the two home entries, so the result has the same
    // list minus those two.
    home = [h2] { return std::string(h2); };
    EXPECT_EQ(toolPath(), r + "/opt/homebrew/bin:" + r + "/usr/local/bin:" + r +
                              "/Applications/Docker.app/Contents/Resources/bin:" + r + "/usr/bin:" + r + "/bin:" +
                              r + "/usr/sbin:" + r + "/sbin" + system);
  }
  // The real root: each folder once.
  devclean::systemRoot = [] { return std::string(); };
  // With systemRoot returning an empty string the root-prefixed system folders would equal the
  // machine's own, and the path must still name each only once.
  const std::string p = toolPath();
  // find and rfind return the same position only when "/usr/bin:" occurs exactly once in the path.
  EXPECT_EQ(p.find("/usr/bin:"), p.rfind("/usr/bin:")) << p;
  // The machine's system folders close the path with no trailing colon.
  EXPECT_TRUE(p.ends_with("/usr/bin:/bin:/usr/sbin:/sbin")) << p;
}

TEST_F(ToolRunTest, EnvironmentIsTheToolPathThenTheExtras) {
  std::string tool = Script("env-tool", "printf '%s|%s|%s' \"$PATH\" \"$A\" \"$B\"\n");
  // A is given twice; the tool prints 3, so a later assignment of the same name wins over an
  // earlier one.
  auto r = run(base::Context::Background(), std::chrono::seconds(30), {"A=1", "B=2", "A=3"}, tool, {});
  ASSERT_TRUE(r.status) << r.status.error().message();
  EXPECT_EQ(r.out, toolPath() + "|3|2");
  // An extra PATH replaces the tool path, and variables not passed this time print empty.
  r = run(base::Context::Background(), std::chrono::seconds(30), {"PATH=/x"}, tool, {});
  EXPECT_EQ(r.out, "/x||");
}

TEST_F(ToolRunTest, FailureMessages) {
  auto ctx = base::Context::Background();
  // Each case gives a script body, its time-out, the standard output expected even on failure, and
  // the exact error message.
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds timeout;
    const char* out;
    const char* message;
  } cases[] = {
      {"stderr trimmed", "printf partial; printf '  no engine here \\n\\n' >&2; exit 3\n", std::chrono::seconds(30),
       "partial", "no engine here"},
      {"silent failure", "printf partial; exit 3\n", std::chrono::seconds(30), "partial", "exit status 3"},
      {"killed by a signal", "kill -TERM $$\n", std::chrono::seconds(30), "", "signal: terminated"},
      // The time-out wins over whatever the tool wrote to standard error.
      {"time-out", "printf partial; printf 'slow\\n' >&2; exec /bin/sleep 600\n", std::chrono::milliseconds(1000),
       "partial", "timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Standard output is kept when the tool fails, which is why out still reads "partial" in the
    // failing cases.
    auto r = run(ctx, c.timeout, {}, Script("tool", c.body), {});
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().message(), c.message);
    EXPECT_EQ(r.out, c.out);
  }
  // A program that does not exist fails, and its error message names the path it tried.
  auto r = run(ctx, std::chrono::seconds(30), {}, roots_.tree().Path("missing"), {});
  ASSERT_FALSE(r.status);
  EXPECT_NE(r.status.error().message().find("missing"), std::string::npos) << r.status.error().message();

  // The stop is requested before run starts, so even a script that would exit 0 is reported with
  // the same "timed out" message as a deadline.
  std::stop_source stop;
  stop.request_stop();
  r = run(ctx.WithStop(stop.get_token()), std::chrono::seconds(30), {}, Script("ok", "exit 0\n"), {});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "timed out");
}

// dirSize counts bytes allocated to regular files only: no link is followed, and the FIFO and the
// empty folder add nothing.
TEST(DirSizeTest, RegularFilesOnly) {
  walk::testing::TempTree t;
  ASSERT_TRUE(t.ok());
  t.Sized("tree/a", 10000);
  t.Sized("tree/sub/deeper/b", 70000);
  t.Dir("tree/empty");
  // The 1 MiB file lies outside the tree and is reachable only through the link, so following the
  // link would push the result above want.
  t.Link("tree/link-to-outside", t.Sized("outside/big", 1 << 20));
  ASSERT_EQ(::mkfifo(t.Path("tree/fifo").c_str(), 0644), 0);
  int64_t want = 0;
  for (const char* f : {"tree/a", "tree/sub/deeper/b"}) {
    struct stat st;
    ASSERT_EQ(::lstat(t.Path(f).c_str(), &st), 0);
    // want uses allocated blocks times 512 rather than the logical sizes, since dirSize reports
    // space on disk; a 10000-byte file takes whole blocks.
    want += st.st_blocks * 512;
  }
  // Guards against a file system reporting zero blocks, which would let the comparisons below pass
  // without meaning anything.
  ASSERT_GT(want, 0);
  EXPECT_EQ(dirSize(base::Context::Background(), t.Path("tree")), want);
  // A link standing for the tree counts nothing.
  t.Link("tree-link", t.Path("tree"));
  EXPECT_EQ(dirSize(base::Context::Background(), t.Path("tree-link")), 0);
  // A path that does not exist gives 0 rather than an error.
  EXPECT_EQ(dirSize(base::Context::Background(), t.Path("absent")), 0);

  std::stop_source stop;
  stop.request_stop();
  // A context whose stop is already requested makes dirSize give 0 for a tree that does have
  // files.
  EXPECT_EQ(dirSize(base::Context::Background().WithStop(stop.get_token()), t.Path("tree")), 0);
}

}  // namespace
}  // namespace halvora::devtools
