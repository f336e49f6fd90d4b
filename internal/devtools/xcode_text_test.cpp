// simctl's times, identifiers and version numbers.
#include <gtest/gtest.h>

#include "devtools/xcode.h"

namespace halvora::devtools {
namespace {

// The first three cases name one instant in three zones, so the offset arithmetic and the skipping
// of the fraction are each checked against the same value. The epoch case shows that a real result
// of 0 looks the same as a rejected text.
TEST(XcodeTextTest, Times) {
  struct Case {
    const char* text;
    int64_t want;
  } cases[] = {
      {"2024-01-15T10:22:33Z", 1705314153},
      {"2024-01-15T12:22:33+02:00", 1705314153},
      {"2024-01-15T05:22:33.123-05:00", 1705314153},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-30T10:22:33Z", 0},
      {"2024-01-15 10:22:33Z", 0},
      {"2024-01-15T10:22:33", 0},
      {"2024-01-15T10:22:33z", 0},
      {"2024-01-15T25:00:00Z", 0},
      {"", 0},
      {"yesterday", 0},
  };
  // Streaming the input after the expectation names the failing case, which the loop would
  // otherwise hide.
  for (const auto& c : cases) EXPECT_EQ(ts(c.text), c.want) << c.text;
}

// Platform ids reach "iOS" through "iphone", and runtime ids reach it through "iOS". The
// upper-case "IOS" case shows that matching is case-sensitive.
TEST(XcodeTextTest, Platforms) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"com.apple.platform.iphonesimulator", "iOS"},
      {"com.apple.CoreSimulator.SimRuntime.iOS-17-2", "iOS"},
      {"com.apple.platform.watchsimulator", "watchOS"},
      {"com.apple.platform.appletvsimulator", "tvOS"},
      {"com.apple.CoreSimulator.SimRuntime.tvOS-17-0", "tvOS"},
      {"com.apple.platform.xrsimulator", "visionOS"},
      {"com.apple.CoreSimulator.SimRuntime.visionOS-1-0", "visionOS"},
      // Letter case matters: "IOS" is none of them.
      {"IOS", "Simulator"},
      {"", "Simulator"},
  };
  for (const auto& c : cases) EXPECT_EQ(platformName(c.id), c.want) << c.id;
}

// In "x.-17-2" the dash comes right after the last dot, at index 0 of the piece, so the piece is
// returned as it stands.
TEST(XcodeTextTest, RuntimeLabels) {
  struct Case {
    const char* id;
    const char* want;
  } cases[] = {
      {"com.apple.CoreSimulator.SimRuntime.iOS-17-2", "iOS 17.2"},
      {"com.apple.CoreSimulator.SimRuntime.watchOS-10-2-1", "watchOS 10.2.1"},
      {"com.apple.CoreSimulator.SimRuntime.xrOS-1-0", "xrOS 1.0"},
      {"com.apple.CoreSimulator.SimRuntime.iOS", "iOS"},
      {"plain", "plain"},
      {"x.-17-2", "-17-2"},
  };
  for (const auto& c : cases) EXPECT_EQ(runtimeLabel(c.id), c.want) << c.id;
}

// "17.x" reads its second part as 0, equal to "17.0", so it is not less. "" is one empty part read
// as 0, which is less than "0.1".
TEST(XcodeTextTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"17.2", "17.10", true}, {"17.10", "17.2", false}, {"17.2", "17.2", false}, {"17.2", "17.2.0", false},
      {"17", "17.0.1", true},  {"17.x", "17.0", false},  {"", "0.1", true},       {"9.9", "10", true},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace
}  // namespace halvora::devtools
