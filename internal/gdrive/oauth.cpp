// OAuth 2.0 for installed applications, as Google's endpoints speak it. No
// token or secret ever reaches an error text or the log: errors carry the
// endpoint's error code and description only.
#include "gdrive/oauth.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "gdrive/google_json.h"

namespace halvora::gdrive {

using nlohmann::json;

const base::Error ErrTokenRefused =
    base::Error::Sentinel("gdrive.token_refused", "oauth token refused", base::ErrorKind::kPermission);

namespace {

// Ahead of the real expiry so a request started now still carries a live token.
constexpr auto kExpiryDelta = std::chrono::seconds(10);

// Appends the client id and secret to the caller's form and posts it as a form-encoded body. A 2xx
// answer becomes a Token. Any other status becomes an error whose text holds only the status and
// the endpoint's "error" and "error_description" fields. Both grants, ExchangeAuthCode and
// RefreshAccessToken, end here.
base::Result<Token> PostTokenEndpoint(const base::Context& ctx, const OAuthConfig& cfg,
                                      std::vector<std::pair<std::string, std::string>> form, SystemTime now,
                                      const HttpLimits& limits) {
  form.emplace_back("client_id", cfg.ClientID);
  form.emplace_back("client_secret", cfg.ClientSecret);
  HttpRequest req;
  req.method = "POST";
  req.url = cfg.TokenURL;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  req.body = FormEncode(form);
  req.hasBody = true;
  auto resp = DoHTTP(ctx, req, limits);
  if (!resp) return base::Fail(resp.error());

  // Parsed without exceptions, so a body that is not JSON does not throw here. The status is
  // checked before the body's shape, so a non-2xx answer with an HTML page still gives an HTTP
  // error rather than a JSON one.
  json j = json::parse(resp->body, nullptr, false);
  if (resp->status < 200 || resp->status > 299) {
    std::string code = JSONText(j, "error");
    std::string desc = JSONText(j, "error_description");
    std::string msg = "oauth2: cannot fetch token: HTTP " + std::to_string(resp->status);
    if (!code.empty()) msg += ": " + code;
    if (!desc.empty()) msg += ": " + desc;
    // 400 and 401 with an OAuth error code are a refusal of the grant itself;
    // anything else (5xx, a proxy page) may pass.
    if ((resp->status == 400 || resp->status == 401) && !code.empty() && code != "invalid_request") {
      base::Error e = ErrTokenRefused;
      return base::Fail(base::Error(msg, e.kind(), 0, e.code()));
    }
    return base::Fail(msg, base::ErrorKind::kUnavailable);
  }
  if (!j.is_object()) return base::Fail("oauth2: token endpoint answered something other than JSON");
  Token t;
  t.AccessToken = JSONText(j, "access_token");
  t.TokenType = JSONText(j, "token_type");
  t.RefreshToken = JSONText(j, "refresh_token");
  // Only a positive expires_in sets Expiry. With zero, a negative value or no field, Expiry stays
  // empty and Valid treats the token as never expiring. For example, 3599 at time T gives an
  // Expiry of T+3599s.
  if (auto in = JSONInt64(j, "expires_in"); in && *in > 0) {
    t.ExpiresIn = *in;
    t.Expiry = now + std::chrono::seconds(*in);
  }
  // Checked after the whole body is read, so a 2xx answer without an access token is an error even
  // when it carries a refresh token.
  if (t.AccessToken.empty()) return base::Fail("oauth2: server response missing access_token");
  return t;
}

// Unpadded base64url. Each byte adds 8 bits to acc, and a character goes out for every full 6
// bits. Only the low bits below `bits` are ever read, so older bits shifted past bit 31 do no
// harm.
std::string Base64URL(const unsigned char* p, size_t n) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | p[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(abc[(acc >> bits) & 63]);
    }
  }
  // Leftover bits, which are 2 or 4, are shifted up and zero-filled into one last character. For
  // example, the single byte 0xFF gives index 63 ('_'), then 3<<4 = 48 ('w'), so "_w". For 32
  // bytes: 42 full groups plus 4 bits, which is 43 characters.
  if (bits > 0) out.push_back(abc[(acc << (6 - bits)) & 63]);
  return out;
}

}  // namespace

bool Token::Valid(SystemTime now) const {
  if (AccessToken.empty()) return false;
  // No expiry means valid for as long as the access token is present.
  if (!Expiry) return true;
  // Valid only if the expiry is more than kExpiryDelta (10 s) away. For example, with an expiry at
  // now+60s, a check at now+55s gives 65 ≥ 60, which is false.
  return now + kExpiryDelta < *Expiry;
}

base::Result<OAuthConfig> ConfigFromClientFile(std::string_view data, const std::vector<std::string>& scopes) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("oauth2: cannot parse the client file: not JSON");
  const json* c = nullptr;
  // "installed" wins when both sections are present. A section that is not an object is skipped.
  if (auto it = j.find("installed"); it != j.end() && it->is_object()) c = &*it;
  else if (auto it2 = j.find("web"); it2 != j.end() && it2->is_object()) c = &*it2;
  if (!c) return base::Fail("oauth2: no credentials found");
  OAuthConfig cfg;
  cfg.ClientID = JSONText(*c, "client_id");
  cfg.ClientSecret = JSONText(*c, "client_secret");
  cfg.AuthURL = JSONText(*c, "auth_uri");
  cfg.TokenURL = JSONText(*c, "token_uri");
  // Only the first entry is taken, and only when it is a string. Otherwise RedirectURL stays empty
  // and later requests leave redirect_uri out.
  if (auto it = c->find("redirect_uris"); it != c->end() && it->is_array() && !it->empty() && (*it)[0].is_string())
    cfg.RedirectURL = (*it)[0].get<std::string>();
  cfg.Scopes = scopes;
  // client_secret is not required. An empty secret is still sent, as an empty form field.
  if (cfg.ClientID.empty()) return base::Fail("oauth2: missing client_id");
  if (cfg.AuthURL.empty() || cfg.TokenURL.empty()) return base::Fail("oauth2: missing auth_uri or token_uri");
  return cfg;
}

std::string AuthCodeURL(const OAuthConfig& cfg, std::string_view state) {
  std::string scope;
  // Scopes are joined with single spaces. With no scopes, the scope parameter is left out.
  for (const auto& s : cfg.Scopes) {
    if (!scope.empty()) scope.push_back(' ');
    scope += s;
  }
  std::vector<std::pair<std::string, std::string>> q = {
      {"access_type", "offline"}, {"client_id", cfg.ClientID}, {"prompt", "consent"}};
  if (!cfg.RedirectURL.empty()) q.emplace_back("redirect_uri", cfg.RedirectURL);
  q.emplace_back("response_type", "code");
  if (!scope.empty()) q.emplace_back("scope", scope);
  q.emplace_back("state", std::string(state));
  std::string url = cfg.AuthURL;
  // Keeps any query string AuthURL already has by joining with '&'.
  url.push_back(url.find('?') == std::string::npos ? '?' : '&');
  return url + FormEncode(q);
}

base::Result<Token> ExchangeAuthCode(const base::Context& ctx, const OAuthConfig& cfg, std::string_view code,
                                     SystemTime now, const HttpLimits& limits) {
  std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "authorization_code"},
                                                           {"code", std::string(code)}};
  if (!cfg.RedirectURL.empty()) form.emplace_back("redirect_uri", cfg.RedirectURL);
  return PostTokenEndpoint(ctx, cfg, std::move(form), now, limits);
}

base::Result<Token> RefreshAccessToken(const base::Context& ctx, const OAuthConfig& cfg,
                                       std::string_view refreshToken, SystemTime now, const HttpLimits& limits) {
  // Fails at once, without a network call, with the refused kind, so the caller goes back to
  // sign-in just as for a revoked token.
  if (refreshToken.empty()) {
    base::Error e = ErrTokenRefused;
    return base::Fail(base::Error("oauth2: token expired and refresh token is not set", e.kind(), 0, e.code()));
  }
  auto t = PostTokenEndpoint(
      ctx, cfg, {{"grant_type", "refresh_token"}, {"refresh_token", std::string(refreshToken)}}, now, limits);
  // The endpoint may leave refresh_token out of a refresh answer. The one given is kept so the
  // saved token can still be refreshed later.
  if (t && t->RefreshToken.empty()) t->RefreshToken = std::string(refreshToken);
  return t;
}

std::string TokenToJSON(const Token& t) {
  // ordered_json keeps insertion order, so the file's fields always come out in this order.
  // access_token is written even when empty, while the other fields are written only when set.
  nlohmann::ordered_json j;
  j["access_token"] = t.AccessToken;
  if (!t.TokenType.empty()) j["token_type"] = t.TokenType;
  if (!t.RefreshToken.empty()) j["refresh_token"] = t.RefreshToken;
  if (t.Expiry) j["expiry"] = FormatRFC3339(*t.Expiry);
  if (t.ExpiresIn) j["expires_in"] = t.ExpiresIn;
  return j.dump(2);
}

base::Result<Token> TokenFromJSON(std::string_view data) {
  json j = json::parse(data, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("decode token: not a JSON object");
  Token t;
  t.AccessToken = JSONText(j, "access_token");
  t.TokenType = JSONText(j, "token_type");
  t.RefreshToken = JSONText(j, "refresh_token");
  // An absent or empty expiry leaves Expiry unset rather than failing. A non-empty one that does
  // not parse fails the whole decode.
  if (auto e = JSONText(j, "expiry"); !e.empty()) {
    auto tp = ParseRFC3339(e);
    if (!tp) return base::Fail("decode token: bad expiry time");
    t.Expiry = *tp;
  }
  t.ExpiresIn = JSONInt64(j, "expires_in").value_or(0);
  // A file with only a refresh token is accepted. Such a token is never Valid, so its first use
  // must go through a refresh.
  if (t.AccessToken.empty() && t.RefreshToken.empty()) return base::Fail("decode token: no token in the file");
  return t;
}

std::string NewOAuthState() {
  unsigned char buf[32];
  // RAND_bytes returns 1 only on success. Any other result stops the process instead of handing
  // out a guessable state.
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // The system's random source failing is not something to sign in through.
    std::abort();
  }
  return Base64URL(buf, sizeof buf);
}

std::string PendingSignIn::Begin(const std::string& redirectURL) {
  // Generated before taking the lock. A second Begin overwrites the earlier state, so only the
  // latest consent address can be completed.
  std::string s = NewOAuthState();
  std::lock_guard lock(mu_);
  state_ = s;
  redirect_ = redirectURL;
  expires_ = now_() + lifetime_;
  return s;
}

base::Result<std::string> PendingSignIn::Consume(std::string_view state) {
  std::lock_guard lock(mu_);
  // An empty state_ means nothing is pending, and no input matches it, not even an empty one. The
  // length check comes first because CRYPTO_memcmp compares a fixed count in constant time.
  if (state_.empty() || state.size() != state_.size() ||
      CRYPTO_memcmp(state.data(), state_.data(), state_.size()) != 0)
    return base::Fail("oauth state mismatch", base::ErrorKind::kPermission);
  // The expiry is checked only after a match. An expired state is forgotten, but a mismatch
  // returns earlier and leaves the pending sign-in in place.
  if (now_() >= expires_) {
    state_.clear();
    redirect_.clear();
    return base::Fail("oauth sign-in expired: start it again", base::ErrorKind::kPermission);
  }
  // Clearing after the move makes the state single-use. A second Consume with the same value then
  // hits the empty-state branch.
  std::string redirect = std::move(redirect_);
  state_.clear();
  redirect_.clear();
  return redirect;
}

void PendingSignIn::Clear() {
  std::lock_guard lock(mu_);
  state_.clear();
  redirect_.clear();
}

}  // namespace halvora::gdrive
