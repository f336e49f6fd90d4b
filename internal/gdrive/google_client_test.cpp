// Google sign-in against the fake Google server: the whole consent flow, the
// single-use state, which OAuth client is chosen, the saved files, start-up
// loading, and the token's refresh and refusal.
#include "gdrive/google_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/files.h"
#include "gdrive/testing/fake_google.h"

namespace halvora::gdrive {
namespace {

using namespace std::chrono_literals;
using testing::FakeGoogle;
using testing::QueryOf;

const char kRedirect[] = "http://127.0.0.1:8787/api/oauth/callback";

// Keeps only the permission bits (mask 07777) so a result compares directly with 0600 or 0700. It
// returns 0 when stat fails, so a missing file fails those comparisons instead of matching.
mode_t ModeOf(const std::string& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Each test gets its own temporary directory with the cache paths beneath it, settings pointed at
// the fake server, and a clock the test moves forward by hand.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = *base::MakeTempDir("gdrive-signin");
    cache_ = dir_ + "/cache";
    cred_ = cache_ + "/credentials.json";
    tok_ = cache_ + "/token.json";
    settings_ = fake_.Settings();
    // The clock reads start_ plus skew_ seconds, so a test skips time by adding to skew_ instead
    // of sleeping. For example, 11 * 60 outlives a pending state, and 2 * 3600 outlives an access
    // token. skew_ is atomic because Client may read this clock from several test threads at once.
    settings_.Now = [this] { return start_ + std::chrono::seconds(skew_.load()); };
  }
  // The result is ignored: a failed clean-up must not turn a passing test into a failure.
  void TearDown() override { (void)base::RemoveAll(dir_); }

  // Each call builds a fresh Client over the same two files and the current settings_. A new
  // client therefore stands for a restart, and a change to settings_ reaches only clients made
  // after it.
  std::unique_ptr<Client> Make() { return std::make_unique<Client>(cred_, tok_, settings_); }

  // The browser's part: consent, then the callback's code and state.
  std::map<std::string, std::string> Consent(Client& c) {
    // Each call asks for a new consent URL, which also makes a new pending state; the tests below
    // rely on this.
    auto url = c.AuthURL(kRedirect);
    EXPECT_TRUE(url) << (url ? "" : url.error().message());
    // On failure the map is empty, so cb["code"] and cb["state"] come back empty and the exchange
    // that follows is refused.
    if (!url) return {};
    std::string back = fake_.Consent(*url);
    EXPECT_TRUE(back.starts_with(kRedirect)) << back;
    return QueryOf(back);
  }

  void SignIn(Client& c) {
    // ASSERT_* in a void helper returns only from the helper; a failed sign-in still lets the
    // calling test run on to its own checks.
    ASSERT_TRUE(c.SaveCredentials(fake_.ClientFile()));
    auto cb = Consent(c);
    auto st = c.ExchangeCode(base::Context::Background(), cb["code"], cb["state"]);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(c.IsAuthenticated());
  }

  FakeGoogle fake_;
  GoogleSettings settings_;
  std::string dir_, cache_, cred_, tok_;
  // Fixed once per test, so every Now() reading moves only when skew_ does.
  SystemTime start_ = std::chrono::system_clock::now();
  std::atomic<int64_t> skew_{0};
};

TEST_F(SignInTest, FullSignInKeepsPrivateFilesAndReachesDrive) {
  auto c = Make();
  EXPECT_FALSE(c->IsAuthenticated());
  ASSERT_TRUE(c->SaveCredentials(fake_.ClientFile()));
  // The cache directory is private (0700) and the client file owner-only (0600), both made by
  // SaveCredentials itself.
  EXPECT_EQ(ModeOf(cache_), 0700u);
  EXPECT_EQ(ModeOf(cred_), 0600u);
  EXPECT_EQ(*base::ReadFile(cred_), fake_.ClientFile()) << "a client file is kept byte for byte";

  auto cb = Consent(*c);
  EXPECT_EQ(cb["scope"], "https://www.googleapis.com/auth/drive.file");
  ASSERT_TRUE(c->ExchangeCode(base::Context::Background(), cb["code"], cb["state"]));
  EXPECT_TRUE(c->IsAuthenticated());
  EXPECT_EQ(c->UserEmail(), "someone@example.com");

  EXPECT_EQ(ModeOf(tok_), 0600u);
  auto saved = nlohmann::json::parse(*base::ReadFile(tok_));
  EXPECT_TRUE(saved["access_token"].get<std::string>().starts_with("at-"));
  EXPECT_TRUE(saved["refresh_token"].get<std::string>().starts_with("rt-"));
  EXPECT_EQ(saved["token_type"], "Bearer");
  EXPECT_TRUE(saved.contains("expiry"));
  // No stray temporary files beside the two.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(cache_)) ++entries;
  EXPECT_EQ(entries, 2);

  // A quota answer shows that the saved access token is accepted by the Drive API.
  auto q = c->StorageQuota(base::Context::Background());
  ASSERT_TRUE(q) << q.error().message();

  // The same callback again (a reload, or someone replaying it) is refused
  // before the code goes anywhere.
  auto again = c->ExchangeCode(base::Context::Background(), cb["code"], cb["state"]);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "oauth state mismatch");
  // Still one exchange: the replayed callback never reached the token endpoint.
  EXPECT_EQ(fake_.ExchangeCount(), 1);
}

TEST_F(SignInTest, CallbackOnlyAcceptsTheLatestUnexpiredState) {
  auto c = Make();
  ASSERT_TRUE(c->SaveCredentials(fake_.ClientFile()));

  // Nothing pending: a page that sends the browser to the callback with a
  // code of the attacker's account must not sign the daemon in.
  for (std::string state : {"", "halvora-1700000000000000000", "guess"}) {
    auto st = c->ExchangeCode(base::Context::Background(), "code-x", state);
    ASSERT_FALSE(st) << state;
    EXPECT_EQ(st.error().message(), "oauth state mismatch");
  }

  // Two consents in a row: the second AuthURL replaces the first pending state, so only the latest
  // callback can finish.
  auto first = Consent(*c);
  auto second = Consent(*c);
  EXPECT_NE(first["state"], second["state"]);
  EXPECT_FALSE(c->ExchangeCode(base::Context::Background(), first["code"], first["state"]));
  EXPECT_TRUE(c->ExchangeCode(base::Context::Background(), second["code"], second["state"]));

  auto late = Consent(*c);
  // Eleven minutes later the pending state is refused as expired, and the fake sees no exchange
  // for it.
  skew_ += 11 * 60;
  auto st = c->ExchangeCode(base::Context::Background(), late["code"], late["state"]);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("expired"), std::string::npos);
  EXPECT_EQ(fake_.ExchangeCount(), 1);
}

TEST_F(SignInTest, ChoiceOfOAuthClient) {
  struct Case {
    const char* what;
    std::string file;  // credentials.json, "" for none
    std::string envID, envSecret, builtID, builtSecret;
    bool hasCredentials;
    std::string error;  // expected start of AuthURL's error; "" for success
  } cases[] = {
      {"nothing configured", "", "", "", "", "", false, "credentials.json missing or invalid: no Google OAuth client is configured: open "},
      {"environment pair, trimmed", "", "  " + fake_.clientID + "\n", "\t" + fake_.clientSecret + " ", "", "", true, ""},
      {"environment id with the built-in secret", "", fake_.clientID, "", "other-id", fake_.clientSecret, true, ""},
      {"built-in pair", "", "", "", fake_.clientID, fake_.clientSecret, true, ""},
      {"id without any secret", "", fake_.clientID, "", "", "", false, "credentials.json missing or invalid: "},
      {"client file wins over the environment", fake_.ClientFile(), "wrong-id", "wrong", "", "", true, ""},
      {"broken client file is not replaced by the built-in pair", "{broken", "", "", fake_.clientID, fake_.clientSecret,
       true, "credentials.json missing or invalid: oauth2: cannot parse"},
  };
  // Each case starts with no cache directory. It writes a client file only when the case has one,
  // so no case sees another case's file.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    (void)base::RemoveAll(cache_);
    if (!k.file.empty()) {
      ASSERT_TRUE(base::MakeDirs(cache_, 0700));
      ASSERT_TRUE(base::WriteFileAtomic(cred_, k.file, 0600));
    }
    GoogleSettings s = settings_;
    // Only the two client variables answer; any other name reads as unset.
    s.Getenv = [&](const std::string& n) {
      if (n == "HALVORA_GOOGLE_CLIENT_ID") return k.envID;
      if (n == "HALVORA_GOOGLE_CLIENT_SECRET") return k.envSecret;
      return std::string();
    };
    s.BuiltInClientID = k.builtID;
    s.BuiltInClientSecret = k.builtSecret;
    Client c(cred_, tok_, s);
    // HasCredentials can be true while AuthURL still fails, as in the broken-file case: a file
    // that is there counts, even before it is parsed.
    EXPECT_EQ(c.HasCredentials(), k.hasCredentials);
    auto url = c.AuthURL(kRedirect);
    if (!k.error.empty()) {
      ASSERT_FALSE(url);
      EXPECT_TRUE(url.error().message().starts_with(k.error)) << url.error().message();
      continue;
    }
    ASSERT_TRUE(url) << url.error().message();
    // The fake only accepts its own id and secret, so a finished sign-in
    // shows that the right pair was put together.
    auto cb = QueryOf(fake_.Consent(*url));
    auto st = c.ExchangeCode(base::Context::Background(), cb["code"], cb["state"]);
    EXPECT_TRUE(st) << st.error().message();
  }
}

TEST_F(SignInTest, TypedClientPairBecomesAnInstalledClientFile) {
  auto c = Make();
  // The id is blank once trimmed, so the pair is refused and no client file is written.
  auto st = c->SaveClientIDSecret("  ", "secret");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "both Client ID and Client Secret are required");
  EXPECT_FALSE(c->HasCustomCredentials());

  ASSERT_TRUE(c->SaveClientIDSecret(" " + fake_.clientID + " ", "\n" + fake_.clientSecret + "\t"));
  // The exact bytes expected: the trimmed pair wrapped in an "installed" object with the settings'
  // auth and token URIs and two loopback redirect URIs. Keys are in alphabetical order with a
  // two-space indent.
  std::string want = "{\n  \"installed\": {\n    \"auth_uri\": \"" + settings_.AuthURL + "\",\n    \"client_id\": \"" +
                     fake_.clientID + "\",\n    \"client_secret\": \"" + fake_.clientSecret +
                     "\",\n    \"redirect_uris\": [\n      \"http://localhost\",\n      \"http://127.0.0.1\"\n    ],\n"
                     "    \"token_uri\": \"" + settings_.TokenURL + "\"\n  }\n}";
  EXPECT_EQ(*base::ReadFile(cred_), want);
  EXPECT_EQ(ModeOf(cred_), 0600u);
  auto cb = Consent(*c);
  EXPECT_TRUE(c->ExchangeCode(base::Context::Background(), cb["code"], cb["state"]));

  // An "installed" object with no fields is refused with the invalid-credentials prefix.
  auto bad = c->SaveCredentials("{\"installed\":{}}");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid Google OAuth credentials.json: ")) << bad.error().message();
}

TEST_F(SignInTest, DisconnectAndReturnToTheBuiltInClient) {
  auto c = Make();
  SignIn(*c);
  // Signing out deletes token.json and clears the address but keeps the client file, so a new
  // consent works straight away.
  ASSERT_TRUE(c->Disconnect());
  EXPECT_FALSE(c->IsAuthenticated());
  EXPECT_EQ(c->UserEmail(), "");
  EXPECT_FALSE(std::filesystem::exists(tok_));
  EXPECT_TRUE(c->Disconnect()) << "a second sign-out finds nothing to delete";
  auto q = c->StorageQuota(base::Context::Background());
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "google drive not authenticated");
  auto cb = Consent(*c);
  EXPECT_TRUE(c->ExchangeCode(base::Context::Background(), cb["code"], cb["state"]));

  // Without a built-in pair, the switch is refused and leaves the current sign-in as it was.
  auto st = c->UseBuiltIn();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "this build has no built-in Google sign-in");
  EXPECT_TRUE(c->IsAuthenticated()) << "a refused switch changes nothing";

  // Only clients made from here on see the built-in pair, so b has it and c does not.
  settings_.BuiltInClientID = "builtin-id";
  settings_.BuiltInClientSecret = "builtin-secret";
  auto b = Make();
  SignIn(*b);
  // Switching drops both the custom client file and the sign-in, yet credentials remain, and the
  // next consent URL names the built-in id.
  ASSERT_TRUE(b->UseBuiltIn());
  EXPECT_FALSE(b->IsAuthenticated());
  EXPECT_FALSE(b->HasCustomCredentials());
  EXPECT_TRUE(b->HasCredentials());
  auto url = b->AuthURL(kRedirect);
  ASSERT_TRUE(url);
  EXPECT_EQ(QueryOf(*url)["client_id"], "builtin-id");
}

TEST_F(SignInTest, FailedEmailLookupStillSignsIn) {
  // The user lookup fails with 403 during sign-in. Signing in still succeeds and the address stays
  // empty until a quota answer supplies it.
  fake_.SetAboutFails(403);
  auto c = Make();
  SignIn(*c);
  EXPECT_EQ(c->UserEmail(), "");
  fake_.SetAboutFails(0);
  ASSERT_TRUE(c->StorageQuota(base::Context::Background()));
  EXPECT_EQ(c->UserEmail(), "someone@example.com") << "learnt later from the quota answer";
}

TEST_F(SignInTest, SavedSignInLoadsAtStartUpUnlessGoogleRefusesIt) {
  {
    auto c = Make();
    SignIn(*c);
  }
  auto again = Make();
  ASSERT_TRUE(again->TryLoadSavedAuth(base::Context::Background()));
  EXPECT_TRUE(again->IsAuthenticated());
  EXPECT_EQ(again->UserEmail(), "someone@example.com");

  // With its refresh tokens revoked, a new client's start-up check fails and leaves it signed out.
  // The error text is then checked to hold no refresh token.
  fake_.RevokeRefreshTokens();
  std::string saved = *base::ReadFile(tok_);
  auto refused = Make();
  auto st = refused->TryLoadSavedAuth(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_FALSE(refused->IsAuthenticated());
  std::string rt = nlohmann::json::parse(saved)["refresh_token"];
  EXPECT_EQ(st.error().message().find(rt), std::string::npos) << "tokens stay out of error texts";

  // The client from the first load deletes token.json, so a later start has nothing to load.
  ASSERT_TRUE(again->Disconnect());
  auto none = Make();
  EXPECT_FALSE(none->TryLoadSavedAuth(base::Context::Background()));
  EXPECT_FALSE(none->IsAuthenticated());
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  // Binds a loopback socket with port 0, so the kernel picks a free port, which getsockname then
  // reports. The kernel completes connections into the listen backlog, but nothing ever reads or
  // writes, so any request waits until the client's own limits end it.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 64), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Closing the socket also drops any connections still queued in the backlog.
  ~SilentServer() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_ = -1;
  std::string url_;
};

TEST_F(SignInTest, StartUpCheckGivesUpAtItsDeadline) {
  {
    auto c = Make();
    SignIn(*c);
  }
  SilentServer dead;
  settings_.APIBase = dead.url();
  settings_.StartupTimeout = 300ms;

  // Two rounds: with no caller deadline only StartupTimeout can end the check; with one, the 200ms
  // caller deadline comes before the 300ms start-up timeout.
  for (bool ownDeadline : {false, true}) {
    auto c = Make();
    auto ctx = ownDeadline ? base::Context::Background().WithTimeout(200ms) : base::Context::Background();
    auto t0 = std::chrono::steady_clock::now();
    (void)c->TryLoadSavedAuth(ctx);
    // The server never answers: ending at all is the time-out's doing. The
    // bound only tells a hang from a busy machine's slowness.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
  }
}

TEST_F(SignInTest, EveryRequestEndsEvenWithoutACallerDeadline) {
  {
    auto c = Make();
    SignIn(*c);
  }
  // Uploads run while a drive file's lock is held: a server that stops
  // answering must not hold it for ever.
  SilentServer dead;
  settings_.APIBase = dead.url();
  settings_.UploadBase = dead.url();
  settings_.StartupTimeout = 200ms;
  // Short limits for metadata and uploads, and a transfer with no total cap, so each call below
  // has to end through its own limit.
  settings_.MetadataLimits = {1s, 1s, 300ms};
  settings_.UploadLimits = {1s, 1s, 300ms};
  settings_.TransferLimits = {1s, 1s, 0ms};  // no total cap: the stall rule ends it
  auto c = Make();
  (void)c->TryLoadSavedAuth(base::Context::Background());
  // Unlike a refused refresh token, an unreachable Google leaves the saved sign-in in place.
  ASSERT_TRUE(c->IsAuthenticated()) << "Google could not be asked; the saved sign-in stands";
  std::string small = dir_ + "/small";
  ASSERT_TRUE(base::WriteFileAtomic(small, "hello", 0600));

  // Each call must fail and must return within 60 seconds. That bound only tells a hang from a
  // slow machine.
  auto timed = [&](const char* what, auto call) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = call();
    EXPECT_FALSE(r) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s) << what;  // a hang, not slowness
  };
  const auto bg = base::Context::Background();
  timed("quota", [&] { return c->StorageQuota(bg); });
  timed("upload", [&] { return c->UploadFile(bg, small, "small", "", "", nullptr); });
  timed("download", [&] { return c->DownloadFile(bg, "id", dir_ + "/dl", nullptr); });
}

TEST_F(SignInTest, ExpiredAccessTokenIsRefreshedAndTheRefreshTokenKept) {
  auto c = Make();
  SignIn(*c);
  std::string saved = *base::ReadFile(tok_);

  // Two hours on, the access token is past its expiry: the first call refreshes it, and the second
  // reuses the new one.
  skew_ += 2 * 3600;  // past the access token's hour
  ASSERT_TRUE(c->StorageQuota(base::Context::Background()));
  EXPECT_EQ(fake_.RefreshCount(), 1);
  ASSERT_TRUE(c->StorageQuota(base::Context::Background()));
  EXPECT_EQ(fake_.RefreshCount(), 1) << "the fresh token is reused";

  // Google's refresh answers carry no refresh token: the one we had must
  // still be there for the next refresh.
  skew_ += 2 * 3600;
  ASSERT_TRUE(c->StorageQuota(base::Context::Background()));
  EXPECT_EQ(fake_.RefreshCount(), 2);

  // The API rejects a token its expiry still calls good: refresh and retry.
  fake_.ExpireAccessTokens();
  auto q = c->StorageQuota(base::Context::Background());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(fake_.RefreshCount(), 3);
  // Refresh answers with no new refresh token leave token.json byte for byte as saved.
  EXPECT_EQ(*base::ReadFile(tok_), saved) << "refreshed access tokens stay in memory";

  // A new refresh token is kept for the next start.
  fake_.SetRotateRefreshToken(true);
  skew_ += 2 * 3600;
  ASSERT_TRUE(c->StorageQuota(base::Context::Background()));
  auto now = nlohmann::json::parse(*base::ReadFile(tok_));
  EXPECT_NE(now["refresh_token"], nlohmann::json::parse(saved)["refresh_token"]);
  EXPECT_EQ(ModeOf(tok_), 0600u);
}

TEST_F(SignInTest, OneRefreshAtATimeAcrossThreads) {
  auto c = Make();
  SignIn(*c);
  // The 150ms token delay keeps the first refresh in flight while the other seven threads arrive,
  // so they must wait for it rather than start their own.
  fake_.SetTokenDelay(150ms);
  skew_ += 2 * 3600;
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      if (c->StorageQuota(base::Context::Background())) ++ok;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(fake_.RefreshCount(), 1);
}

TEST_F(SignInTest, RevokedGrantNoLongerCountsAsSignedIn) {
  auto c = Make();
  SignIn(*c);
  // A refused refresh signs the client out: the quota call fails and the address is cleared.
  fake_.RevokeRefreshTokens();
  auto q = c->StorageQuota(base::Context::Background());
  ASSERT_FALSE(q);
  EXPECT_FALSE(c->IsAuthenticated());
  EXPECT_EQ(c->UserEmail(), "");
  // With the request log cleared, an empty log after the next call shows it failed locally without
  // contacting Google.
  fake_.ClearRequests();
  auto again = c->ListFolderFiles(base::Context::Background(), "x");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "google drive not authenticated");
  EXPECT_TRUE(fake_.Requests().empty());
}

}  // namespace
}  // namespace halvora::gdrive
