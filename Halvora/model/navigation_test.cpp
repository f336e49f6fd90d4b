#include "Halvora/model/navigation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvora::app {
namespace {

TEST(IsLocal, OnlyTheDashboardsOwnOriginAndInlineSchemes) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787/", true},
      {"http://127.0.0.1:8787/#dev/caches", true},
      {"http://localhost:8787/?tab=setup", true},
      {"http://LOCALHOST:8787/", true},
      {"about:blank", true},
      {"blob:http://127.0.0.1:8787/5d1c", true},
      {"data:text/html,hi", true},
      {"http://127.0.0.1/", false},            // no port
      {"http://localhost/#files", false},      // no port
      {"http://127.0.0.1:8788/", false},       // another port
      {"http://127.0.0.1:87870/", false},
      {"https://127.0.0.1:8787/", false},      // not the daemon's scheme
      {"ws://127.0.0.1:8787/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"https://accounts.google.com/o/oauth2/auth", false},
      {"http://127.0.0.1:8787@evil.example/", false},  // user info, then the real host
      {"http://evil.example/?x=http://127.0.0.1:8787/", false},
      {"http://127.0.0.2:8787/", false},
      {"http://localhost.evil.example:8787/", false},
      {"", false},
      {"127.0.0.1:8787", false},
      {"ABOUT:blank", false},  // schemes reach us lower-cased; anything else is not ours
  };
  for (const auto& c : cases) EXPECT_EQ(IsLocal(c.url), c.local) << c.url;
  // A daemon on another port is the dashboard only on that port.
  EXPECT_TRUE(IsLocal("http://127.0.0.1:40123/#files", 40123));
  EXPECT_FALSE(IsLocal("http://127.0.0.1:8787/", 40123));
}

TEST(NavigateScript, TabStaysOneStringWhateverItHolds) {
  const std::string tabs[] = {
      "dev/caches",
      "x'; alert(1); '",
      "a\"b\\c",
      "</script><script>alert(1)</script>",
      "line\u2028break\u2029end",
      "&amp; \n\t",
  };
  for (const auto& tab : tabs) {
    const std::string script = NavigateScript(tab);
    ASSERT_TRUE(script.starts_with("location.hash = \"")) << script;
    ASSERT_TRUE(script.ends_with("\";")) << script;
    const std::string literal = script.substr(16, script.size() - 17);
    // The literal is JSON, and reads back as exactly the tab.
    EXPECT_EQ(nlohmann::json::parse(literal).get<std::string>(), tab) << script;
    for (const char* raw : {"<", ">", "&", "\u2028", "\u2029", "\n", "'"}) {
      if (std::string(raw) == "'") continue;  // harmless inside double quotes
      EXPECT_EQ(literal.find(raw), std::string::npos) << "raw " << raw << " in " << script;
    }
  }
  EXPECT_EQ(NavigateScript("dev/caches"), "location.hash = \"dev/caches\";");
}

}  // namespace
}  // namespace halvora::app
