// The dispatcher's precedence: exact beats subtree, the longest subtree
// wins, and "/" takes everything else.
#include "server/http/router.h"

#include <gtest/gtest.h>

namespace halvora::server {
namespace {

TEST(Router, MostSpecificPatternWins) {
  Router r;
  // Exact and subtree patterns share prefixes ("/api/files" beside "/api/files/", "/api/dev/auto"
  // with no subtree), so each precedence rule gets a case. Registering "/" means every path
  // matches.
  for (const char* p : {"/", "/api/status", "/api/files", "/api/files/mkdir", "/api/files/", "/api/devtools/",
                        "/api/dev/auto", "/api/dev/auto/run"}) {
    ASSERT_TRUE(r.Handle(p, [](const httplib::Request&, httplib::Response&) {})) << p;
  }
  struct Case {
    const char* path;
    const char* want;
  };
  // Each case pairs a path with the pattern expected to claim it. For "/api/dev/auto/other" there
  // is no "/api/dev/auto/" subtree, so the walk back through slashes ends at "/".
  const Case cases[] = {
      {"/", "/"},
      {"/api/status", "/api/status"},
      {"/api/status/", "/"},  // exact patterns do not take their subtree
      {"/api/statusx", "/"},
      {"/api/files", "/api/files"},
      {"/api/files/", "/api/files/"},
      {"/api/files/mkdir", "/api/files/mkdir"},  // exact beats the subtree it lies in
      {"/api/files/mkdirx", "/api/files/"},
      {"/api/files/a/b/c", "/api/files/"},
      {"/api/devtools", "/"},  // a subtree does not claim its bare name
      {"/api/devtools/docker/clean", "/api/devtools/"},
      {"/api/dev/auto/run", "/api/dev/auto/run"},
      {"/api/dev/auto/other", "/"},
      {"/api/nonexistent", "/"},
      {"/assets/index-abc.js", "/"},
  };
  for (const auto& c : cases) {
    const Router::Route* got = r.Match(c.path);
    // This is an ASSERT rather than an EXPECT, because a null route would make the next line
    // dereference nullptr.
    ASSERT_NE(got, nullptr) << c.path;
    EXPECT_EQ(got->pattern, c.want) << c.path;
  }
}

TEST(Router, RefusesBadAndDuplicatePatterns) {
  Router r;
  auto h = [](const httplib::Request&, httplib::Response&) {};
  EXPECT_TRUE(r.Handle("/api/status", h));
  // The duplicate is refused and the first registration stays in place. size() below counts
  // exactly one route.
  EXPECT_FALSE(r.Handle("/api/status", h));
  EXPECT_FALSE(r.Handle("", h));
  EXPECT_FALSE(r.Handle("api/x", h));
  EXPECT_EQ(r.size(), 1u);
  // With "/" unregistered, an unmatched path gives nullptr, which is the only way Match returns
  // it.
  EXPECT_EQ(r.Match("/other"), nullptr);  // no "/" registered
}

TEST(CanonicalPath, RemovesDotsAndRepeatedSlashes) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"", "/"},
      {"/api/status", "/api/status"},
      {"/api/files/", "/api/files/"},
      {"//api///status", "/api/status"},
      {"/api/files/../status", "/api/status"},
      {"/api/files/./a/", "/api/files/a/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/a/..", "/"},
      {"relative", "/relative"},
  };
  // The cases cover empty input, repeated slashes, ".." that climbs past the root, a trailing
  // "/..", and a relative path, which gains a leading slash.
  for (const auto& c : cases) EXPECT_EQ(CanonicalPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvora::server
