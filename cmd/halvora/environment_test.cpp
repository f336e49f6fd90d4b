/*
 * Checks HV_TOOL_PATH parsing case by case, and that an accepted value reaches the command table
 * while a refused one leaves the tool's default.
 */
#include "cmd/halvora/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cmdrun/runner.h"

namespace halvora::cmd {
namespace {

TEST(ToolOverride, Parse) {
  struct Case {
    const char* text;
    const char* name;  // nullptr: refused
    const char* path;
  };
  // The second case splits at the first '=' even though the name is itself a path, and keeps "x=y"
  // whole in the path.
  const Case cases[] = {
      {"docker=/tmp/fake docker", "docker", "/tmp/fake docker"},
      {"/usr/bin/xcode-select=/tmp/x=y", "/usr/bin/xcode-select", "/tmp/x=y"},
      {"docker=bin/docker", nullptr, nullptr},
      {"docker=", nullptr, nullptr},
      {"=/tmp/docker", nullptr, nullptr},
      {"docker", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto o = ParseToolOverride(c.text);
    if (c.name == nullptr) {
      EXPECT_FALSE(o.has_value());
      continue;
    }
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->name, c.name);
    EXPECT_EQ(o->path, c.path);
  }
}

TEST(ToolOverride, ReachesTheCommandTable) {
  ::setenv("HV_TOOL_PATH", "docker=/recorded/docker", 1);
  ApplyToolOverrideFromEnv();
  EXPECT_EQ(cmdrun::ToolPath("docker"), "/recorded/docker");
  // Resetting between steps clears the first override. The second check then shows that the
  // relative path changed nothing, rather than seeing the old entry.
  cmdrun::ResetToolPaths();
  ::setenv("HV_TOOL_PATH", "docker=recorded/docker", 1);
  ApplyToolOverrideFromEnv();
  EXPECT_EQ(cmdrun::ToolPath("docker"), "docker");
  ::unsetenv("HV_TOOL_PATH");
  cmdrun::ResetToolPaths();
}

}  // namespace
}  // namespace halvora::cmd
