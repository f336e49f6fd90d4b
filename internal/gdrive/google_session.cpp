// The token lifecycle of a signed-in session. The session's mutex guards only
// the token and the "a refresh is running" flag; the refresh request itself
// runs without it, and other tasks that need a token meanwhile wait on the
// condition variable (within their own context) instead of refreshing again.
#include "gdrive/google_session.h"

#include <nlohmann/json.hpp>

#include "gdrive/google_json.h"

namespace halvora::gdrive {

Session::Session(OAuthConfig cfg, Token tok, Hooks hooks)
    : cfg_(std::move(cfg)), hooks_(std::move(hooks)), tok_(std::move(tok)) {}

Token Session::CurrentToken() {
  std::lock_guard lock(mu_);
  return tok_;
}

base::Result<std::string> Session::AccessToken(const base::Context& ctx, const std::string& stale) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (refused_) return base::Fail(ErrTokenRefused);
    if (tok_.Valid(hooks_.now()) && (stale.empty() || tok_.AccessToken != stale)) return tok_.AccessToken;
    if (!refreshing_) break;
    auto done = [&] { return !refreshing_; };
    bool ok = ctx.deadline ? cv_.wait_until(lock, ctx.stop, *ctx.deadline, done) : cv_.wait(lock, ctx.stop, done);
    if (!ok) {
      if (ctx.Cancelled()) return base::Fail("context canceled", base::ErrorKind::kCancelled);
      return base::Fail("context deadline exceeded", base::ErrorKind::kTimeout);
    }
  }
  refreshing_ = true;
  std::string refresh = tok_.RefreshToken;
  lock.unlock();

  auto fresh = RefreshAccessToken(ctx, cfg_, refresh, hooks_.now(), hooks_.tokenLimits);

  lock.lock();
  refreshing_ = false;
  if (!fresh) {
    bool refused = fresh.error().Is(ErrTokenRefused);
    if (refused) refused_ = true;
    lock.unlock();
    cv_.notify_all();
    if (refused && hooks_.onRefused) hooks_.onRefused();
    return base::Fail(fresh.error());
  }
  bool rotated = fresh->RefreshToken != refresh;
  tok_ = *fresh;
  Token copy = tok_;
  lock.unlock();
  cv_.notify_all();
  if (rotated && hooks_.onRotated) hooks_.onRotated(copy);
  return copy.AccessToken;
}

base::Result<HttpResponse> Session::Do(const base::Context& ctx, const std::function<HttpRequest()>& build,
                                       const HttpLimits& limits) {
  std::string stale;
  for (int attempt = 0;; ++attempt) {
    auto access = AccessToken(ctx, stale);
    if (!access) return base::Fail(access.error());
    HttpRequest req = build();
    req.headers.emplace_back("Authorization", "Bearer " + *access);
    auto resp = DoHTTP(ctx, req, limits);
    if (!resp) return resp;
    if (resp->status != 401 || attempt > 0) return resp;
    stale = *access;
  }
}

base::Error DriveAPIError(const HttpResponse& resp) {
  std::string message, reason;
  auto j = nlohmann::json::parse(resp.body, nullptr, false);
  if (j.is_object()) {
    if (auto it = j.find("error"); it != j.end()) {
      if (it->is_object()) {
        message = JSONText(*it, "message");
        if (auto e = it->find("errors"); e != it->end() && e->is_array() && !e->empty())
          reason = JSONText((*e)[0], "reason");
        if (reason.empty()) reason = JSONText(*it, "status");
      } else if (it->is_string()) {
        message = it->get<std::string>();
      }
    }
  }
  if (message.empty() && !j.is_object()) message = resp.body.substr(0, 200);
  std::string text = "drive api: HTTP " + std::to_string(resp.status);
  if (!message.empty()) text += ": " + message;
  if (!reason.empty()) text += " (" + reason + ")";
  base::ErrorKind kind = base::ErrorKind::kOther;
  if (resp.status == 404) kind = base::ErrorKind::kNotFound;
  // Drive answers a rate limit with 403 as often as with 429: it is a wait,
  // not a refusal.
  else if (resp.status == 403 && (reason == "rateLimitExceeded" || reason == "userRateLimitExceeded"))
    kind = base::ErrorKind::kUnavailable;
  // A full account is a wait for room, not a refusal of the sign-in.
  else if (resp.status == 403 && reason == "storageQuotaExceeded")
    kind = base::ErrorKind::kNoSpace;
  else if (resp.status == 401 || resp.status == 403) kind = base::ErrorKind::kPermission;
  else if (resp.status == 429 || resp.status >= 500) kind = base::ErrorKind::kUnavailable;
  return base::Error(text, kind);
}

}  // namespace halvora::gdrive
