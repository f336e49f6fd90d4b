// The OAuth building blocks without a server: consent address, token file,
// client file reader, the pending sign-in state, and the time and Range
// readers Google's answers need.
#include "gdrive/oauth.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "gdrive/google_client.h"
#include "gdrive/google_json.h"
#include "gdrive/testing/fake_google.h"

namespace halvora::gdrive {
namespace {

using namespace std::chrono_literals;

using testing::QueryOf;

TEST(OAuthTest, ConsentAddressAsksForOfflineAccessAndConsent) {
  OAuthConfig cfg{"id-1", "secret", "https://accounts.example/o/oauth2/auth", "https://token.example/token",
                  "http://127.0.0.1:8787/api/oauth/callback", {"https://www.googleapis.com/auth/drive.file"}};
  // The '&' in the state must come back whole through QueryOf, which shows the value is escaped
  // rather than splitting the query.
  std::string url = AuthCodeURL(cfg, "st&ate");
  EXPECT_TRUE(url.starts_with("https://accounts.example/o/oauth2/auth?"));
  EXPECT_EQ(url.find("secret"), std::string::npos) << "the client secret never goes to the browser";
  auto q = QueryOf(url);
  std::map<std::string, std::string> want = {
      {"client_id", "id-1"},
      {"redirect_uri", "http://127.0.0.1:8787/api/oauth/callback"},
      {"response_type", "code"},
      {"scope", "https://www.googleapis.com/auth/drive.file"},
      {"state", "st&ate"},
      {"access_type", "offline"},
      {"prompt", "consent"},
  };
  // Compared as a map, so the order of the parameters does not matter, but any extra or missing
  // parameter fails.
  EXPECT_EQ(q, want);
}

TEST(OAuthTest, StatesAreLongRandomAndURLSafe) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string s = NewOAuthState();
    // 32 random bytes in unpadded base64url give 43 characters.
    EXPECT_GE(s.size(), 43u);
    EXPECT_EQ(s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(s);
  }
  // All 50 must differ. A repeat would show the random source is not being used.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(OAuthTest, PendingSignInIsSingleUseLatestOnlyAndExpires) {
  SystemTime now = SystemTime(std::chrono::seconds(1'000'000));
  // The clock lambda captures `now` by reference, so changing `now` later in the test moves the
  // object's clock.
  PendingSignIn p([&] { return now; }, 10min);

  EXPECT_FALSE(p.Consume("anything")) << "no sign-in pending";
  EXPECT_FALSE(p.Consume("")) << "an empty state never matches";

  std::string first = p.Begin("http://a/cb");
  // The second Begin replaces the first, so `first` must now be refused.
  std::string second = p.Begin("http://b/cb");
  auto r = p.Consume(first);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "oauth state mismatch");
  // One character short fails on length alone and, being a mismatch, leaves `second` pending for
  // the next line.
  EXPECT_FALSE(p.Consume(second.substr(0, second.size() - 1)));
  // A wrong guess does not cancel the real sign-in.
  auto ok = p.Consume(second);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "http://b/cb");
  EXPECT_FALSE(p.Consume(second)) << "a state is accepted once";

  std::string late = p.Begin("http://c/cb");
  // Advancing exactly the lifetime reaches now >= expires_, so the boundary itself counts as
  // expired.
  now += 10min;
  auto expired = p.Consume(late);
  ASSERT_FALSE(expired);
  EXPECT_NE(expired.error().message().find("expired"), std::string::npos);
}

TEST(OAuthTest, TokenFileRoundTripLeavesOutEmptyFields) {
  Token t;
  t.AccessToken = "at";
  t.TokenType = "Bearer";
  t.RefreshToken = "rt";
  // The extra 250 ms must come out as ".25Z" and survive the round trip, so the fractional seconds
  // are kept to the millisecond.
  t.Expiry = SystemTime(std::chrono::seconds(1767225600)) + 250ms;
  t.ExpiresIn = 3599;
  std::string js = TokenToJSON(t);
  EXPECT_EQ(js,
            "{\n  \"access_token\": \"at\",\n  \"token_type\": \"Bearer\",\n  \"refresh_token\": \"rt\",\n"
            "  \"expiry\": \"2026-01-01T00:00:00.25Z\",\n  \"expires_in\": 3599\n}");
  auto back = TokenFromJSON(js);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->AccessToken, "at");
  EXPECT_EQ(back->RefreshToken, "rt");
  EXPECT_EQ(back->Expiry, t.Expiry);

  Token bare;
  bare.AccessToken = "only";
  EXPECT_EQ(TokenToJSON(bare), "{\n  \"access_token\": \"only\"\n}");

  // In order: not JSON, not an object, no token of either kind, and an expiry that does not parse.
  for (const char* bad : {"", "[]", "{\"token_type\":\"Bearer\"}", "{\"access_token\":\"a\",\"expiry\":\"soon\"}"})
    EXPECT_FALSE(TokenFromJSON(bad)) << bad;
}

TEST(OAuthTest, TokenValidityKeepsAMargin) {
  SystemTime now = SystemTime(std::chrono::seconds(5000));
  // The expiry is 60 s away. At 55 s, the 10 s margin makes the token invalid.
  Token t{"at", "Bearer", "rt", now + 60s, 60};
  EXPECT_TRUE(t.Valid(now));
  EXPECT_FALSE(t.Valid(now + 55s)) << "a token about to run out is refreshed first";
  t.Expiry.reset();
  EXPECT_TRUE(t.Valid(now + 1000h)) << "no expiry: valid until the API says otherwise";
  t.AccessToken.clear();
  EXPECT_FALSE(t.Valid(now));
}

TEST(OAuthTest, ClientFileReader) {
  struct Case {
    const char* json;
    bool ok;
    const char* redirect;
  } cases[] = {
      {R"({"installed":{"client_id":"i","client_secret":"s","auth_uri":"https://a","token_uri":"https://t",
          "redirect_uris":["http://localhost","http://127.0.0.1"]}})",
       true, "http://localhost"},
      {R"({"web":{"client_id":"i","client_secret":"s","auth_uri":"https://a","token_uri":"https://t"}})", true, ""},
      {R"({"installed":{"client_secret":"s","auth_uri":"https://a","token_uri":"https://t"}})", false, ""},
      {R"({"other":{}})", false, ""},
      {"not json", false, ""},
  };
  for (const auto& c : cases) {
    auto cfg = ConfigFromClientFile(c.json, {"scope-x"});
    EXPECT_EQ(cfg.has_value(), c.ok) << c.json;
    if (cfg) {
      EXPECT_EQ(cfg->ClientID, "i");
      EXPECT_EQ(cfg->ClientSecret, "s");
      EXPECT_EQ(cfg->TokenURL, "https://t");
      EXPECT_EQ(cfg->RedirectURL, c.redirect);
      EXPECT_EQ(cfg->Scopes, std::vector<std::string>{"scope-x"});
    }
  }
}

TEST(GoogleReadersTest, RFC3339) {
  struct Case {
    const char* in;
    std::optional<int64_t> secs;
  } cases[] = {
      {"2026-01-01T00:00:00Z", 1767225600},
      {"2026-01-01T00:00:00.999Z", 1767225600},
      {"2026-01-01T02:00:00+02:00", 1767225600},
      {"2025-12-31T23:30:00-00:30", 1767225600},
      {"2026-01-01 00:00:00Z", std::nullopt},
      {"2026-01-01T00:00:00", std::nullopt},
      {"yesterday", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    ASSERT_EQ(t.has_value(), c.secs.has_value()) << c.in;
    if (t) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count(), *c.secs) << c.in;
    }
  }
}

TEST(GoogleReadersTest, RangeEndAndQueryLiterals) {
  EXPECT_EQ(ParseRangeEnd("bytes=0-8388607"), 8388607);
  EXPECT_EQ(ParseRangeEnd("bytes=0-4194303"), 4194303);
  // An open end, a missing "bytes=" prefix and trailing junk after the number each give nullopt.
  EXPECT_EQ(ParseRangeEnd("bytes=0-"), std::nullopt);
  EXPECT_EQ(ParseRangeEnd("8388607"), std::nullopt);
  EXPECT_EQ(ParseRangeEnd("bytes=0-12x"), std::nullopt);

  EXPECT_EQ(EscapeQueryLiteral("Bob's"), "Bob\\'s");
  EXPECT_EQ(EscapeQueryLiteral("a\\b"), "a\\\\b");
  EXPECT_EQ(EscapeQueryLiteral("\\'"), "\\\\\\'");
}

TEST(GoogleReadersTest, NumbersArriveAsStrings) {
  auto j = nlohmann::json::parse(R"({"a":"17179869184","b":5,"c":"x","d":null})");
  // A string holding a number past 32 bits is read as int64. A non-numeric string, null and a
  // missing key all give nullopt.
  EXPECT_EQ(JSONInt64(j, "a"), int64_t(17179869184));
  EXPECT_EQ(JSONInt64(j, "b"), 5);
  EXPECT_EQ(JSONInt64(j, "c"), std::nullopt);
  EXPECT_EQ(JSONInt64(j, "d"), std::nullopt);
  EXPECT_EQ(JSONInt64(j, "missing"), std::nullopt);
}

}  // namespace
}  // namespace halvora::gdrive
