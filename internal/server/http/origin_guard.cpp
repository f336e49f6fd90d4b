// The Host and Origin rules of the dashboard; see origin_guard.h.
#include "server/http/origin_guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace halvora::server {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative
  // values, which is undefined.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool SplitHostPort(std::string_view text, std::string* host, int* port) {
  std::string_view h = text;
  std::string_view p;
  // A bracketed IPv6 host keeps its brackets, and only ":port" may follow the ']': "[::1]:9000"
  // gives "[::1]" and 9000, while "[::1]x" is refused.
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return false;
    h = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      p = rest.substr(1);
      if (p.empty()) return false;
    }
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string_view::npos) {
      if (text.find(':') != colon) return false;  // bare IPv6 without brackets
      h = text.substr(0, colon);
      p = text.substr(colon + 1);
      if (p.empty()) return false;
    }
  }
  if (h.empty()) return false;
  int value = -1;
  if (!p.empty()) {
    // from_chars must use up the whole text and takes no sign or spaces: "87x" stops at 'x', so
    // end differs and the text is refused.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
    if (ec != std::errc() || end != p.data() + p.size() || value < 0 || value > 65535) return false;
  }
  *host = std::string(h);
  *port = value;
  return true;
}

OriginGuard::OriginGuard(std::string_view listenHost, int port) : port_(port) {
  std::string own = Lower(listenHost);
  // The Host header writes an IPv6 literal in brackets, so the bare listen form is rewritten to
  // match it.
  if (own == "::1") own = "[::1]";
  names_ = {own};
  // Names that reach the same loopback socket from this machine.
  if (own == "127.0.0.1" || own == "localhost") {
    names_.push_back("127.0.0.1");
    names_.push_back("localhost");
  } else if (own == "[::1]") {
    names_.push_back("localhost");
  }
}

bool OriginGuard::HostAllowed(std::string_view host) const {
  std::string name;
  int port = 0;
  if (!SplitHostPort(host, &name, &port)) return false;
  if (port < 0) port = 80;
  if (port != port_) return false;
  name = Lower(name);
  return std::find(names_.begin(), names_.end(), name) != names_.end();
}

bool OriginGuard::OriginAllowed(std::string_view origin) const {
  constexpr std::string_view kScheme = "http://";
  if (origin.size() <= kScheme.size() || Lower(origin.substr(0, kScheme.size())) != kScheme) return false;
  std::string_view hostPort = origin.substr(kScheme.size());
  if (hostPort.find_first_of("/?#@") != std::string_view::npos) return false;
  return HostAllowed(hostPort);
}

bool OriginGuard::FetchAllowed(std::string_view site, std::string_view mode, std::string_view path) {
  // "same-site" counts as foreign: another port on this machine is another
  // program.
  if (site != "cross-site" && site != "same-site") return true;
  // The path is matched exactly, so "/index.html" or "/api/oauth/callback/" from another site are
  // refused.
  return mode == "navigate" && (path == "/" || path == "/api/oauth/callback");
}

}  // namespace halvora::server
