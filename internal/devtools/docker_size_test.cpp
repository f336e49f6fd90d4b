// Docker's size texts, checked against numfmt's reading of the same amount.
#include <gtest/gtest.h>

#include "cmdrun/runner.h"
#include "devtools/docker.h"

namespace halvora::devtools {
namespace {

// Each case runs numfmt with --round=nearest, so its whole-byte reading rounds the way
// parseDockerSize does; where numfmt is not on the path the test is skipped.
TEST(DockerSizeTest, AgreesWithNumfmt) {
  if (!cmdrun::LookPath("numfmt")) GTEST_SKIP() << "no numfmt";
  struct Case {
    const char* text;
    const char* numfmt;  // the same amount as numfmt reads it
    // numfmt's --from mode: "si" reads K, M and G as powers of 1000, and "iec-i" reads Ki, Mi and
    // Gi as powers of 1024.
    const char* from;
  } cases[] = {
      {"8.2MB", "8.2M", "si"},      {"1.5GB", "1.5G", "si"},          {"1.25kB", "1.25K", "si"},
      {"1.25KB", "1.25K", "si"},    {"117.4MB", "117.4M", "si"},      {"3.7TB", "3.7T", "si"},
      {"1.5PB", "1.5P", "si"},      {"512B", "512", "si"},            {"0B", "0", "si"},
      {"2.5 GiB (30%)", "2.5Gi", "iec-i"}, {"0.5KiB", "0.5Ki", "iec-i"}, {"100.3MiB", "100.3Mi", "iec-i"},
      {"1.234GiB", "1.234Gi", "iec-i"},    {"7.25TiB", "7.25Ti", "iec-i"}, {"1PiB", "1Pi", "iec-i"},
  };
  for (const auto& c : cases) {
    cmdrun::Command cmd;
    cmd.argv = {"numfmt", std::string("--from=") + c.from, "--round=nearest", c.numfmt};
    cmd.timeout = std::chrono::seconds(30);
    auto out = cmdrun::SystemRunner().Run(cmd);
    ASSERT_TRUE(out && out->ok()) << c.numfmt;
    EXPECT_EQ(parseDockerSize(c.text), std::stoll(out->out)) << c.text;
  }
}

// "12" has no unit and "-1GB" has no leading digit. "1.2.3MB" and ".MB" match the pattern but fail
// readDecimal. Text after the unit is ignored, and an amount too large for int64 clamps to
// INT64_MAX.
TEST(DockerSizeTest, TextsThatAreNoSize) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"", 0},       {"abc", 0},         {"12", 0},         {"5XB", 0},        {"1.2.3MB", 0},
      {".MB", 0},    {"  42 B \n", 42},  {"1.5GBextra", 1500000000},           {"-1GB", 0},
      {"99999999999999999999PB", INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDockerSize(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace halvora::devtools
