// Which Host and Origin values reach the dashboard: only names of the
// loopback listener, with its port.
#include "server/http/origin_guard.h"

#include <gtest/gtest.h>

namespace halvora::server {
namespace {

TEST(OriginGuard, HostMustNameTheListener) {
  OriginGuard g("127.0.0.1", 8787);
  struct Case {
    const char* host;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", true},
      {"localhost:8787", true},
      {"LOCALHOST:8787", true},
      {"127.0.0.1:8788", false},  // another port is another service
      {"127.0.0.1", false},       // implies port 80
      {"evil.test:8787", false},  // a rebound DNS name
      {"127.0.0.1.evil.test:8787", false},
      {"[::1]:8787", false},  // the listener is IPv4 only
      {"", false},
      {"127.0.0.1:", false},
      {"127.0.0.1:87x", false},
      {"127.0.0.1:8787:1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.HostAllowed(c.host), c.ok) << c.host;
}

TEST(OriginGuard, OriginMustBeTheDashboardsOwn) {
  OriginGuard g("127.0.0.1", 8787);
  struct Case {
    const char* origin;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", true},
      {"http://localhost:8787", true},
      {"HTTP://LocalHost:8787", true},
      {"https://127.0.0.1:8787", false},
      {"http://127.0.0.1:8787/", false},
      {"http://evil.test", false},
      {"http://127.0.0.1:3000", false},  // a dev server or another local app
      {"http://user@127.0.0.1:8787", false},
      {"null", false},  // sandboxed frames and file: pages
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(g.OriginAllowed(c.origin), c.ok) << c.origin;
}

TEST(OriginGuard, OtherSitesMayOnlyNavigate) {
  struct Case {
    const char* site;
    const char* mode;
    const char* path;
    bool ok;
  };
  const Case cases[] = {
      {"", "", "/api/dev/clean", true},                       // curl, the desktop app
      {"none", "navigate", "/api/status", true},              // typed into the address bar
      {"same-origin", "cors", "/api/settings", true},         // the web app's own fetches
      {"same-origin", "no-cors", "/api/files", true},
      {"same-origin", "navigate", "/api/oauth/start", true},  // the web app's Connect
      {"cross-site", "navigate", "/api/oauth/callback", true},  // the return from Google's sign-in
      {"cross-site", "navigate", "/", true},                  // a link to the dashboard
      {"cross-site", "navigate", "/api/open-finder", false},  // a framed or linked action
      {"cross-site", "navigate", "/api/dev/rebuild/cancel", false},
      {"cross-site", "navigate", "/assets/index.js", false},
      {"cross-site", "no-cors", "/", false},                  // <img src> on some page
      {"cross-site", "cors", "/api/status", false},
      {"same-site", "no-cors", "/api/status", false},         // another port on this machine
      {"same-site", "navigate", "/", true},
      {"same-site", "navigate", "/api/files/download", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OriginGuard::FetchAllowed(c.site, c.mode, c.path), c.ok) << c.site << " " << c.mode << " " << c.path;
  }
}

TEST(OriginGuard, IPv6Listener) {
  OriginGuard g("::1", 9000);
  EXPECT_TRUE(g.HostAllowed("[::1]:9000"));
  EXPECT_TRUE(g.HostAllowed("localhost:9000"));
  EXPECT_FALSE(g.HostAllowed("127.0.0.1:9000"));
  EXPECT_TRUE(g.OriginAllowed("http://[::1]:9000"));
}

}  // namespace
}  // namespace halvora::server
