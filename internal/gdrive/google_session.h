// A signed-in Google session: the client configuration and the token, and
// the one way Drive requests are made with it. The access token is refreshed
// when it runs out (or the API says it has), one refresh at a time however
// many tasks need a token at once; a refresh the token endpoint refuses marks
// the session dead so it no longer counts as signed in.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "gdrive/google_http.h"
#include "gdrive/oauth.h"

namespace halvora::gdrive {

class Session {
 public:
  struct Hooks {
    std::function<SystemTime()> now;
    HttpLimits tokenLimits;
    // The token endpoint handed out a new refresh token (the old one may stop
    // working, so it is worth keeping).
    std::function<void(const Token&)> onRotated;
    // The token endpoint refused the refresh token.
    std::function<void()> onRefused;
  };

  Session(OAuthConfig cfg, Token tok, Hooks hooks);

  // A live access token, refreshed first when needed. `stale` names a token
  // the API just rejected, so it is refreshed even if its expiry says it is
  // still good.
  base::Result<std::string> AccessToken(const base::Context& ctx, const std::string& stale = {});

  // Builds and sends a request with the access token. A 401 answer refreshes
  // the token and sends the request once more (build is called again, so a
  // streamed body starts over).
  base::Result<HttpResponse> Do(const base::Context& ctx, const std::function<HttpRequest()>& build,
                                const HttpLimits& limits);

  bool Refused() const { return refused_.load(); }
  Token CurrentToken();

 private:
  const OAuthConfig cfg_;
  const Hooks hooks_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool refreshing_ = false;
  Token tok_;
  std::atomic<bool> refused_{false};
};

// The error of a Drive API answer outside 2xx: its status, Google's message
// and reason. 404 has the kind kNotFound; 401 and 403 kPermission; 429 and
// 5xx kUnavailable.
base::Error DriveAPIError(const HttpResponse& resp);

}  // namespace halvora::gdrive
