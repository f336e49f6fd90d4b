// The OAuth 2.0 pieces of Google sign-in for an installed application: the
// client configuration (from Google's client file or an id and secret), the
// consent-screen address, the token endpoint's two grants (code and refresh
// token), the token's file form, and the pending sign-in state that ties a
// callback to the consent address this daemon handed out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gdrive/google_http.h"

namespace halvora::gdrive {

using SystemTime = std::chrono::system_clock::time_point;

struct OAuthConfig {
  std::string ClientID;
  std::string ClientSecret;
  std::string AuthURL;
  std::string TokenURL;
  std::string RedirectURL;
  std::vector<std::string> Scopes;
};

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::optional<SystemTime> Expiry;
  int64_t ExpiresIn = 0;

  // Usable for a request at `now`: an access token that does not expire
  // within the next few seconds (a request in flight must not outlive it).
  bool Valid(SystemTime now) const;
};

// The token endpoint refused a grant (revoked or expired refresh token, a
// code used twice): signing in again is the only way on.
extern const base::Error ErrTokenRefused;

// Google's client file: an object with "installed" (or "web") holding
// "client_id", "client_secret", "auth_uri", "token_uri" and "redirect_uris".
// The first redirect address becomes RedirectURL.
base::Result<OAuthConfig> ConfigFromClientFile(std::string_view data, const std::vector<std::string>& scopes);

// The consent-screen address: asks for a refresh token (offline access) and
// forces the consent prompt, so Google hands out a refresh token every time.
std::string AuthCodeURL(const OAuthConfig& cfg, std::string_view state);

// The two grants of the token endpoint. `now` stamps the expiry. A refresh
// answer without a new refresh token keeps the one given.
base::Result<Token> ExchangeAuthCode(const base::Context& ctx, const OAuthConfig& cfg, std::string_view code,
                                     SystemTime now, const HttpLimits& limits);
base::Result<Token> RefreshAccessToken(const base::Context& ctx, const OAuthConfig& cfg,
                                       std::string_view refreshToken, SystemTime now, const HttpLimits& limits);

// token.json: indented by two spaces; empty or zero fields left out.
std::string TokenToJSON(const Token& t);
base::Result<Token> TokenFromJSON(std::string_view data);

// A random, unguessable state value (256 bits, URL-safe).
std::string NewOAuthState();

// The one sign-in that may currently come back through the callback. Starting
// a new sign-in replaces the earlier one; a state is accepted once, before it
// expires, and only when it matches exactly.
class PendingSignIn {
 public:
  using Clock = std::function<SystemTime()>;
  PendingSignIn(Clock now, std::chrono::milliseconds lifetime) : now_(std::move(now)), lifetime_(lifetime) {}

  // Remembers a fresh state for this redirect address and returns it.
  std::string Begin(const std::string& redirectURL);
  // On a match, forgets the state and returns the redirect address it was
  // issued for; otherwise an error, and the pending sign-in stays.
  base::Result<std::string> Consume(std::string_view state);
  void Clear();

 private:
  Clock now_;
  std::chrono::milliseconds lifetime_;
  std::mutex mu_;
  std::string state_;
  std::string redirect_;
  SystemTime expires_{};
};

}  // namespace halvora::gdrive
