// Checks and builds the Google links the dashboard hands out; see
// google_links.h.
#include "server/google/google_links.h"

#include <algorithm>
#include <cctype>
#include <sstream>

#include "gdrive/oauth.h"

namespace halvora::server {
namespace {

// An address starting with base on the same host: base itself, or base
// followed by a path, query or fragment. "https://console.example.com.evil"
// is not on "https://console.example.com".
bool OnBase(std::string_view url, std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  // Trailing slashes are dropped from base first, so a base given with or without a final "/"
  // matches the same URLs. An empty base matches nothing.
  if (base.empty() || !url.starts_with(base)) return false;
  if (url.size() == base.size()) return true;
  char next = url[base.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Each character is passed to tolower as unsigned char, since a negative char value there is
  // undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

std::string ExtractHelpURL(std::string_view errorText, const gdrive::GoogleSettings& google) {
  // The text is split on whitespace. Each word is tested on its own.
  std::istringstream words{std::string(errorText)};
  std::string w;
  while (words >> w) {
    // The host rule is applied before trimming, so a word that starts with a bracket or quote is
    // skipped whole.
    if (!OnBase(w, google.ConsoleBase)) continue;
    while (!w.empty() && std::string_view(".,);\"'").find(w.back()) != std::string_view::npos) w.pop_back();
    // The word is checked again after trimming, so the returned link still meets the same host
    // rule.
    if (OnBase(w, google.ConsoleBase)) return w;
  }
  // The fallback is case-insensitive: "DRIVE" or "Drive" count like "drive", and "403" anywhere
  // counts too.
  std::string lower = Lower(errorText);
  if (lower.find("drive") != std::string::npos || lower.find("403") != std::string::npos)
    return google.ConsoleDriveAPIPage;
  return {};
}

bool IsGoogleConsentURL(std::string_view url, const gdrive::GoogleSettings& google) {
  std::string_view base = google.AuthURL;
  // Unlike OnBase, trailing slashes are not trimmed here. A bare AuthURL with nothing after it is
  // refused, since a consent address needs a query.
  if (base.empty() || !url.starts_with(base) || url.size() == base.size()) return false;
  char next = url[base.size()];
  return next == '?' || (next == '&' && base.find('?') != std::string_view::npos);
}

base::Status CheckClientFileAddresses(std::string_view raw, const gdrive::GoogleSettings& google) {
  // The file is parsed with the configured scope. A parse failure is wrapped with the credentials
  // file message.
  auto cfg = gdrive::ConfigFromClientFile(raw, {google.Scope});
  if (!cfg) return base::Fail(cfg.error().Wrap("invalid Google OAuth credentials.json"));
  // Both addresses are compared as exact strings with the configured ones, so any difference (even
  // a trailing slash) refuses the file.
  if (cfg->AuthURL != google.AuthURL || cfg->TokenURL != google.TokenURL)
    return base::Fail("invalid Google OAuth credentials.json: its auth_uri and token_uri must be Google's (" +
                      google.AuthURL + ", " + google.TokenURL + ")");
  return {};
}

}  // namespace halvora::server
