// The launch agent: the exact plist layout, values that need escaping read
// back by a real plist parser and the plist tool, and the launchctl runs of
// install and uninstall against a recording runner and a fake launchctl.
#include <gtest/gtest.h>

#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "cmdrun/runner.h"
#include "macos/launch_agent.h"
#include "macos/platform.h"

namespace halvora::macos {
namespace {

// A plist node tree freed on scope exit.
struct PlistTree {
  // Null until a parser fills it, so a parse that fails leaves nothing for the destructor to free.
  plist_t root = nullptr;
  ~PlistTree() {
    if (root) plist_free(root);
  }
};

// A missing node or one of another type yields "<not a string>", so a wrong key fails an EXPECT_EQ
// with a readable value instead of crashing; the library's copy of the string is freed here.
std::string StringOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_STRING) return "<not a string>";
  char* v = nullptr;
  plist_get_string_val(node, &v);
  std::string out = v ? v : "";
  std::free(v);
  return out;
}

// A missing or non-boolean node counts as false, so an absent RunAtLoad or KeepAlive key fails the
// EXPECT_TRUE.
bool TrueOf(plist_t node) {
  if (!node || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t v = 0;
  plist_get_bool_val(node, &v);
  return v != 0;
}

class LaunchAgentTest : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary home and a FakeRunner that records every command; find_tool
  // maps any name to "/fake/bin/<name>", which is why the recorded launchctl runs start with
  // "/fake/bin/launchctl".
  void SetUp() override {
    auto dir = base::MakeTempDir("hv-agent");
    ASSERT_TRUE(dir);
    home_ = *dir;
    runner_ = std::make_shared<cmdrun::FakeRunner>();
    SetPlatform({.home_dir = [h = home_] { return h; },
                 .runner = runner_,
                 .find_tool = [](const std::string& name) -> base::Result<std::string> {
                   return "/fake/bin/" + name;
                 }});
  }
  // The platform and any tool path a test set are reset before the home is removed, so one test's
  // overrides never reach the next.
  void TearDown() override {
    ResetPlatform();
    cmdrun::ResetToolPaths();
    (void)base::RemoveAll(home_);
  }

  // Spelled out by hand rather than taken from LaunchAgentPath, so a change to that path shows up
  // as a failure.
  std::string PlistPath() const { return home_ + "/Library/LaunchAgents/com.halvora.daemon.plist"; }

  // Only the argv of each recorded run, in call order, which is all the tests compare.
  std::vector<std::vector<std::string>> Calls() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner_->calls()) out.push_back(c.argv);
    return out;
  }

  std::string home_;
  std::shared_ptr<cmdrun::FakeRunner> runner_;
};

// No listen address is given, so no "--listen" pair appears; the exact text fixes four spaces per
// level and the order of the keys.
TEST_F(LaunchAgentTest, PlistLayout) {
  auto text = LaunchAgentPlist("/opt/halvora/bin/halvora", "/Users/u/Halvora", "/Users/u/.halvora", 30);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
    <key>Label</key>
    <string>com.halvora.daemon</string>
    <key>ProgramArguments</key>
    <array>
        <string>/opt/halvora/bin/halvora</string>
        <string>--mount</string>
        <string>/Users/u/Halvora</string>
        <string>--cache</string>
        <string>/Users/u/.halvora</string>
        <string>--stale-days</string>
        <string>30</string>
        <string>--auto-mount</string>
        <string>--no-browser</string>
    </array>
    <key>RunAtLoad</key>
    <true/>
    <key>KeepAlive</key>
    <true/>
    <key>StandardOutPath</key>
    <string>/Users/u/.halvora/daemon.out.log</string>
    <key>StandardErrorPath</key>
    <string>/Users/u/.halvora/daemon.err.log</string>
</dict>
</plist>
)");
}

// The values hold "&", "<", ">", both kinds of quote, a two-byte UTF-8 "é" and a trailing carriage
// return; each must come back unchanged after a real XML parse, the carriage return only because
// it is written as "&#13;".
TEST_F(LaunchAgentTest, EscapedValuesReadBackUnchanged) {
  const std::string exe = "/opt/R&D <tools>/halvora";
  const std::string mount = home_ + "/Tom & Jerry <drive>";
  const std::string cache = home_ + "/.cache & \"more\" 'quotes' \xc3\xa9t\xc3\xa9\r";
  ASSERT_TRUE(InstallLaunchAgent(exe, mount, cache, 30));

  struct stat st;
  ASSERT_EQ(::stat(PlistPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(IsLaunchAgentInstalled());
  EXPECT_EQ(LaunchAgentPath(), PlistPath());

  auto xml = base::ReadFile(PlistPath());
  ASSERT_TRUE(xml);
  PlistTree tree;
  plist_from_xml(xml->data(), static_cast<uint32_t>(xml->size()), &tree.root);
  ASSERT_NE(tree.root, nullptr) << *xml;
  ASSERT_EQ(plist_get_node_type(tree.root), PLIST_DICT);
  // Label, ProgramArguments, RunAtLoad, KeepAlive, StandardOutPath and StandardErrorPath: six keys
  // and nothing else.
  EXPECT_EQ(plist_dict_get_size(tree.root), 6u);
  EXPECT_EQ(StringOf(plist_dict_get_item(tree.root, "Label")), "com.halvora.daemon");
  plist_t args = plist_dict_get_item(tree.root, "ProgramArguments");
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(plist_get_node_type(args), PLIST_ARRAY);
  std::vector<std::string> got;
  for (uint32_t i = 0; i < plist_array_get_size(args); ++i) got.push_back(StringOf(plist_array_get_item(args, i)));
  EXPECT_EQ(got, (std::vector<std::string>{exe, "--mount", mount, "--cache", cache, "--stale-days", "30",
                                           "--auto-mount", "--no-browser"}));
  EXPECT_TRUE(TrueOf(plist_dict_get_item(tree.root, "RunAtLoad")));
  EXPECT_TRUE(TrueOf(plist_dict_get_item(tree.root, "KeepAlive")));
  EXPECT_EQ(StringOf(plist_dict_get_item(tree.root, "StandardOutPath")), cache + "/daemon.out.log");
  EXPECT_EQ(StringOf(plist_dict_get_item(tree.root, "StandardErrorPath")), cache + "/daemon.err.log");

  // The converter exits 0 even when it cannot read its input; its output
  // tells: a binary plist on success, an "ERROR" line otherwise.
  cmdrun::SystemRunner real;
  // The real runner, so plistutil must be on PATH; it converts the written XML to a binary plist,
  // a second parser's judgement on the file.
  auto conv = real.Run({.argv = {"plistutil", "-i", PlistPath()}});
  ASSERT_TRUE(conv) << conv.error().message();
  EXPECT_EQ(conv->out.substr(0, 8), "bplist00") << conv->out << conv->err;
  EXPECT_EQ(conv->out.find("ERROR"), std::string::npos);
  EXPECT_EQ(conv->err.find("ERROR"), std::string::npos) << conv->err;
}

// A control byte, 0xFF (no valid UTF-8 lead byte), 0xC0 0xAF (an overlong form that decodes to
// 0x2F, below the two-byte minimum of 0x80) and an embedded NUL; the explicit length 8 keeps the
// NUL and the "b" after it in the string.
TEST_F(LaunchAgentTest, ValuesXmlCannotCarryAreRefused) {
  for (const std::string& bad : {std::string("/tmp/a\x01"), std::string("/tmp/\xff\xfe"),
                                std::string("/tmp/\xc0\xaf"), std::string("/tmp/a\0b", 8)}) {
    auto s = InstallLaunchAgent("/bin/halvora", bad, "/tmp/cache", 30);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), base::ErrorKind::kInvalid);
  }
  // The plist is built before anything is written, so a refused value leaves no file and starts no
  // launchctl run.
  EXPECT_FALSE(IsLaunchAgentInstalled());
  EXPECT_TRUE(Calls().empty());
}

// The second install replaces the first file in place; a single entry in the folder shows no
// temporary file is left beside it.
TEST_F(LaunchAgentTest, InstallTwiceLeavesOneFileAndReloads) {
  ASSERT_TRUE(InstallLaunchAgent("/bin/halvora", "/m1", "/c1", 30));
  ASSERT_TRUE(InstallLaunchAgent("/bin/halvora", "/m2", "/c2", 7));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(home_ + "/Library/LaunchAgents")) {
    names.push_back(e.path().filename());
  }
  EXPECT_EQ(names, std::vector<std::string>{"com.halvora.daemon.plist"});
  auto text = base::ReadFile(PlistPath());
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<string>/m2</string>"), std::string::npos);
  EXPECT_NE(text->find("<string>7</string>"), std::string::npos);
  const std::string p = PlistPath();
  EXPECT_EQ(Calls(), (std::vector<std::vector<std::string>>{{"/fake/bin/launchctl", "unload", p},
                                                           {"/fake/bin/launchctl", "load", p},
                                                           {"/fake/bin/launchctl", "unload", p},
                                                           {"/fake/bin/launchctl", "load", p}}));
}

// An unload exiting 1 is ignored, so this install succeeds; only the load's outcome reaches the
// caller.
TEST_F(LaunchAgentTest, OnlyTheLoadDecides) {
  runner_->set_handler([](const cmdrun::Command& c) -> base::Result<cmdrun::Output> {
    cmdrun::Output o;
    o.exit_code = c.argv[1] == "unload" ? 1 : 0;
    return o;
  });
  EXPECT_TRUE(InstallLaunchAgent("/bin/halvora", "/m", "/c", 30));

  runner_->set_handler([](const cmdrun::Command& c) -> base::Result<cmdrun::Output> {
    cmdrun::Output o;
    o.exit_code = c.argv[1] == "load" ? 5 : 0;
    o.err = c.argv[1] == "load" ? "Load failed: 5: Input/output error\n" : "";
    return o;
  });
  auto s = InstallLaunchAgent("/bin/halvora", "/m", "/c", 30);
  ASSERT_FALSE(s);
  // The message is the verb, the exit description and the error output with its trailing line feed
  // trimmed, joined by ": ".
  EXPECT_EQ(s.error().message(), "launchctl load: exit status 5: Load failed: 5: Input/output error");
  // The file was written before the load failed and stays for a later load.
  EXPECT_TRUE(IsLaunchAgentInstalled());
}

// Uninstalling with no plist still runs the unload and succeeds, because ENOENT from unlink is no
// error; it gives calls[0], the install adds an unload and a load, and the last uninstall makes
// the fourth call.
TEST_F(LaunchAgentTest, UninstallRemovesAndToleratesMissing) {
  ASSERT_TRUE(UninstallLaunchAgent());
  ASSERT_TRUE(InstallLaunchAgent("/bin/halvora", "/m", "/c", 30));
  ASSERT_TRUE(UninstallLaunchAgent());
  EXPECT_FALSE(IsLaunchAgentInstalled());
  const std::string p = PlistPath();
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"/fake/bin/launchctl", "unload", p}));
  EXPECT_EQ(calls[3], (std::vector<std::string>{"/fake/bin/launchctl", "unload", p}));

  // Something that cannot be deleted as a file is reported.
  ASSERT_TRUE(base::MakeDirs(p + "/inside", 0755));
  // A folder at the plist path makes unlink fail with something other than ENOENT, so the error is
  // returned and names the path.
  auto s = UninstallLaunchAgent();
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find(p), std::string::npos);
}

// An empty home folder gives the path relative to the working folder rather than one starting with
// "/".
TEST_F(LaunchAgentTest, NoHomeGivesRelativePath) {
  SetPlatform({.home_dir = [] { return std::string(); }, .runner = runner_});
  EXPECT_EQ(LaunchAgentPath(), "Library/LaunchAgents/com.halvora.daemon.plist");
}

// The real runner and the real search-path lookup, with a launchctl script
// on PATH that logs its arguments.
TEST_F(LaunchAgentTest, RealRunnerWithFakeLaunchctl) {
  const std::string log = home_ + "/launchctl.log";
  const std::string bin = home_ + "/bin";
  ASSERT_TRUE(base::MakeDirs(bin, 0755));
  // The script appends its arguments, one line per run, to the file named by HV_LOG.
  ASSERT_TRUE(base::WriteFileAtomic(bin + "/launchctl", "#!/bin/sh\necho \"$@\" >> \"$HV_LOG\"\n", 0755));
  // PATH is saved so it can be put back after the fake launchctl is prepended.
  const char* old_path = std::getenv("PATH");
  const std::string saved_path = old_path ? old_path : "/usr/bin:/bin";
  ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
  ::setenv("HV_LOG", log.c_str(), 1);
  // Only home_dir is set here, so the runner and tool lookup are not the fakes from SetUp.
  SetPlatform({.home_dir = [h = home_] { return h; }});

  ASSERT_TRUE(InstallLaunchAgent("/bin/halvora", "/m", "/c", 30));
  ASSERT_TRUE(InstallLaunchAgent("/bin/halvora", "/m", "/c", 30));
  ASSERT_TRUE(UninstallLaunchAgent());
  auto got = base::ReadFile(log);
  ASSERT_TRUE(got);
  const std::string p = PlistPath();
  // Two installs and one uninstall: unload and load twice, then one unload, five lines in all.
  EXPECT_EQ(*got, "unload " + p + "\nload " + p + "\nunload " + p + "\nload " + p + "\nunload " + p + "\n");

  // Without launchctl the install still writes the file and says why it
  // could not load it; the uninstall still removes it.
  cmdrun::SetToolPath("launchctl", home_ + "/no-such-launchctl");
  // With launchctl pointing at a missing file, the ignored unload fails quietly and the load's
  // failure is returned; the plist was already written before either run.
  auto s = InstallLaunchAgent("/bin/halvora", "/m", "/c", 30);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("launchctl load: ", 0), 0u) << s.error().message();
  EXPECT_TRUE(IsLaunchAgentInstalled());
  // The uninstall succeeds without launchctl because the unload's outcome is ignored and only the
  // delete counts.
  EXPECT_TRUE(UninstallLaunchAgent());
  EXPECT_FALSE(IsLaunchAgentInstalled());
  ::setenv("PATH", saved_path.c_str(), 1);
  ::unsetenv("HV_LOG");
}

}  // namespace
}  // namespace halvora::macos
