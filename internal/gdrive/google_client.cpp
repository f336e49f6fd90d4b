// Google sign-in for the Drive client: choosing the OAuth client, the consent
// address and its single-use state, the code exchange, token.json, and the
// start-up load of a saved sign-in.
//
// A sign-in only counts while Google accepts it: a session whose refresh
// token the token endpoint refuses stops being "signed in" at once and the
// client remembers that the user must sign in again, so the dashboard can
// ask for it while uploads wait (they never fall back to the sandbox).
#include "gdrive/google_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "gdrive/google_json.h"
#include "gdrive/google_session.h"

namespace halvora::gdrive {

using nlohmann::json;

// Defined here once; the header declares it extern so every file that names the folder type shares
// this one array.
const char kFolderMimeType[] = "application/vnd.google-apps.folder";

namespace {

// The parent directory of a path, made before the credentials and the token files are written:
// "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
std::string DirName(const std::string& p) {
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool FileExists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// A file that is already gone counts as removed, so a sign-out or a switch to the built-in client
// succeeds when nothing was ever saved.
base::Status RemoveIfPresent(const std::string& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return base::FailErrno("remove " + p, errno);
  return {};
}

}  // namespace

// settings_ is declared before pending_, so its SignInLifetime is set by the time pending_ reads
// it; pending_ tells time through now(), so a test's Now seam also decides when a consent address
// expires.
Client::Client(std::string credentialsPath, std::string tokenPath, GoogleSettings settings)
    : credentialsPath_(std::move(credentialsPath)),
      tokenPath_(std::move(tokenPath)),
      settings_(std::move(settings)),
      pending_([this] { return now(); }, settings_.SignInLifetime) {}

Client::~Client() = default;

std::shared_ptr<Client> NewClient(std::string credentialsPath, std::string tokenPath, GoogleSettings settings) {
  return std::make_shared<Client>(std::move(credentialsPath), std::move(tokenPath), std::move(settings));
}

SystemTime Client::now() const { return settings_.Now ? settings_.Now() : std::chrono::system_clock::now(); }

// The condition variable is private and its predicate never holds, so only the stop token or the
// time ends the wait. With d = 2s and a context deadline 500ms away, it waits to the deadline and
// answers false.
bool Client::sleep(const Context& ctx, std::chrono::milliseconds d) const {
  if (settings_.Sleep) return settings_.Sleep(ctx, d);
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  auto until = std::chrono::steady_clock::now() + d;
  if (ctx.deadline && *ctx.deadline < until) {
    cv.wait_until(lock, ctx.stop, *ctx.deadline, [] { return false; });
    return false;
  }
  cv.wait_until(lock, ctx.stop, until, [] { return false; });
  return !ctx.Done();
}

// An unset variable reads as empty, the same as one set to nothing.
std::string Client::getenv(const std::string& name) const {
  if (settings_.Getenv) return settings_.Getenv(name);
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}

// Reads the settings, not the build's macros, so a runtime override of the pair counts here.
bool Client::HasBuiltInClient() const {
  return !base::TrimSpace(settings_.BuiltInClientID).empty() && !base::TrimSpace(settings_.BuiltInClientSecret).empty();
}

// The id and the secret fall back one at a time: with only the id in the environment, the result
// is that id paired with the built-in secret.
std::pair<std::string, std::string> Client::envOrDefaultCreds() const {
  std::string id(base::TrimSpace(getenv("HALVORA_GOOGLE_CLIENT_ID")));
  std::string secret(base::TrimSpace(getenv("HALVORA_GOOGLE_CLIENT_SECRET")));
  if (id.empty()) id = base::TrimSpace(settings_.BuiltInClientID);
  if (secret.empty()) secret = base::TrimSpace(settings_.BuiltInClientSecret);
  return {id, secret};
}

// Only a credentials file that cannot be read falls back to the environment and the built-in pair;
// one that exists but does not parse is an error.
base::Status Client::loadOAuthConfig() {
  std::vector<std::string> scopes = {settings_.Scope};
  auto raw = base::ReadFile(credentialsPath_);
  OAuthConfig cfg;
  if (raw) {
    auto parsed = ConfigFromClientFile(*raw, scopes);
    if (!parsed) return base::Fail(parsed.error());
    cfg = std::move(*parsed);
  } else {
    auto [id, secret] = envOrDefaultCreds();
    if (id.empty() || secret.empty())
      return base::Fail(raw.error().Wrap("no Google OAuth client is configured"));
    cfg.ClientID = id;
    cfg.ClientSecret = secret;
    cfg.AuthURL = settings_.AuthURL;
    cfg.TokenURL = settings_.TokenURL;
    cfg.Scopes = scopes;
  }
  std::unique_lock lock(mu_);
  oauthCfg_ = std::move(cfg);
  return {};
}

// A session Google has refused counts as signed out at once, before anyone clears it.
bool Client::IsAuthenticated() {
  std::shared_lock lock(mu_);
  return session_ && !session_->Refused();
}

std::string Client::UserEmail() {
  std::shared_lock lock(mu_);
  if (!session_ || session_->Refused()) return {};
  return userEmail_;
}

bool Client::HasCustomCredentials() { return FileExists(credentialsPath_); }

// True for a credentials file that exists, whether or not it parses; otherwise the environment or
// the built-in pair must give both halves.
bool Client::HasCredentials() {
  if (HasCustomCredentials()) return true;
  auto [id, secret] = envOrDefaultCreds();
  return !id.empty() && !secret.empty();
}

// Parsed before anything is written, so an invalid file never replaces a good one; the reload
// afterwards keeps oauthCfg_ in step with the file on disk.
base::Status Client::SaveCredentials(std::string_view raw) {
  auto parsed = ConfigFromClientFile(raw, {settings_.Scope});
  if (!parsed) return base::Fail(parsed.error().Wrap("invalid Google OAuth credentials.json"));
  if (auto st = base::MakeDirs(DirName(credentialsPath_), 0700); !st) return st;
  if (auto st = base::WriteFileAtomic(credentialsPath_, raw, 0600); !st) return st;
  return loadOAuthConfig();
}

// Builds an "installed" client file and saves it through SaveCredentials, so it is checked and
// loaded exactly as a downloaded file would be.
base::Status Client::SaveClientIDSecret(std::string_view clientID, std::string_view clientSecret) {
  std::string id(base::TrimSpace(clientID)), secret(base::TrimSpace(clientSecret));
  if (id.empty() || secret.empty()) return base::Fail("both Client ID and Client Secret are required");
  nlohmann::ordered_json inner;
  inner["auth_uri"] = settings_.AuthURL;
  inner["client_id"] = id;
  inner["client_secret"] = secret;
  inner["redirect_uris"] = {"http://localhost", "http://127.0.0.1"};
  inner["token_uri"] = settings_.TokenURL;
  nlohmann::ordered_json file;
  file["installed"] = inner;
  return SaveCredentials(file.dump(2));
}

// The sign-in is dropped first because its token belongs to the old client; removing the
// credentials file is what makes loadOAuthConfig fall through to the environment or the built-in
// pair.
base::Status Client::UseBuiltIn() {
  if (!HasBuiltInClient()) return base::Fail("this build has no built-in Google sign-in");
  if (auto st = Disconnect(); !st) return st;
  if (auto st = RemoveIfPresent(credentialsPath_); !st) return st;
  return loadOAuthConfig();
}

// Reloads the configuration on every call, so a client saved since start-up is what the consent
// address names.
base::Result<std::string> Client::AuthURL(const std::string& redirectURL) {
  if (auto st = loadOAuthConfig(); !st) return base::Fail(st.error().Wrap("credentials.json missing or invalid"));
  OAuthConfig cfg;
  {
    std::shared_lock lock(mu_);
    cfg = *oauthCfg_;
  }
  cfg.RedirectURL = redirectURL;
  std::string state = pending_.Begin(redirectURL);
  return AuthCodeURL(cfg, state);
}

// The exchange uses the configuration already loaded, with the redirect the state was issued for,
// which keeps the token request's redirect equal to the consent request's.
base::Status Client::ExchangeCode(const base::Context& ctx, const std::string& code, const std::string& state) {
  std::optional<OAuthConfig> cfg;
  {
    std::shared_lock lock(mu_);
    cfg = oauthCfg_;
  }
  if (!cfg) return base::Fail("oauth config not initialized");
  // Only the callback of a consent address this daemon handed out, once.
  auto redirect = pending_.Consume(state);
  if (!redirect) return base::Fail(redirect.error());
  cfg->RedirectURL = *redirect;
  auto tok = ExchangeAuthCode(ctx, *cfg, code, now(), settings_.MetadataLimits);
  if (!tok) return base::Fail(tok.error().Wrap("oauth token exchange"));
  if (auto st = saveToken(*tok); !st) return st;
  return initService(ctx, *cfg, *tok);
}

// Directory 0700 and file 0600; the atomic write leaves either the old token or the new one, never
// a half-written file.
base::Status Client::saveToken(const Token& t) {
  if (auto st = base::MakeDirs(DirName(tokenPath_), 0700); !st) return st;
  return base::WriteFileAtomic(tokenPath_, TokenToJSON(t), 0600);
}

// The session is built and its account asked for without the lock, so a slow answer holds up no
// reader.
base::Status Client::initService(const Context& ctx, const OAuthConfig& cfg, const Token& tok) {
  Session::Hooks hooks;
  hooks.now = [this] { return now(); };
  hooks.tokenLimits = settings_.MetadataLimits;
  // Google rarely hands out a new refresh token, but when it does the old one
  // may stop working: keep the new one for the next start.
  hooks.onRotated = [this](const Token& t) { (void)saveToken(t); };
  // Only the session in use speaks for the sign-in: one replaced by a newer
  // sign-in may still have a refresh in flight.
  hooks.onRefused = [this] {
    std::shared_lock lock(mu_);
    if (session_ && session_->Refused()) needsReconnect_ = true;
  };
  auto session = std::make_shared<Session>(cfg, tok, hooks);

  std::string email;
  auto about = apiCall(ctx, *session, "GET", "/drive/v3/about?fields=" + URLEscape("user(emailAddress)"), nullptr);
  // Any failure other than a refusal still installs the session, just with an empty email.
  if (about) {
    if (auto u = about->find("user"); u != about->end()) email = JSONText(*u, "emailAddress");
  } else if (session->Refused() || about.error().Is(ErrTokenRefused)) {
    // A revoked or expired grant is no sign-in at all.
    needsReconnect_ = true;
    return base::Fail(about.error().Wrap("google sign-in refused"));
  }
  // Only a session that was not refused reaches here; installing it clears any earlier call to
  // sign in again.
  std::unique_lock lock(mu_);
  session_ = std::move(session);
  userEmail_ = email;
  needsReconnect_ = false;
  return {};
}

base::Status Client::TryLoadSavedAuth(const base::Context& ctx) {
  // The caller's deadline wins when it has one; otherwise the start-up limit bounds the whole
  // load.
  Context c = ctx.deadline ? ctx : ctx.WithTimeout(settings_.StartupTimeout);
  if (auto st = loadOAuthConfig(); !st) return st;
  auto raw = base::ReadFile(tokenPath_);
  // A missing token file means there is no saved sign-in, and that comes back as an error.
  if (!raw) return base::Fail(raw.error());
  auto tok = TokenFromJSON(*raw);
  if (!tok) return base::Fail(tok.error());
  OAuthConfig cfg;
  {
    std::shared_lock lock(mu_);
    cfg = *oauthCfg_;
  }
  return initService(c, cfg, *tok);
}

// The in-memory sign-in goes under the lock; the token file is removed after the lock is released.
base::Status Client::Disconnect() {
  {
    std::unique_lock lock(mu_);
    session_.reset();
    userEmail_.clear();
    needsReconnect_ = false;
  }
  return RemoveIfPresent(tokenPath_);
}

// The shared pointer keeps the session alive for a call in flight even if a sign-out or a newer
// sign-in replaces session_ meanwhile.
base::Result<std::shared_ptr<Session>> Client::service() {
  std::shared_lock lock(mu_);
  if (!session_ || session_->Refused()) return base::Fail("google drive not authenticated");
  return session_;
}

}  // namespace halvora::gdrive
