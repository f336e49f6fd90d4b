#include "Halvora/model/navigation.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace halvora::app {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsLocal(std::string_view url, int dashboard_port) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string_view scheme = url.substr(0, colon);
  if (scheme == "about" || scheme == "blob" || scheme == "data") return true;
  // Only the dashboard's own origin: https or any other scheme on the
  // loopback port is not the daemon we started.
  if (scheme != "http") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  const auto port_colon = authority.rfind(':');
  if (port_colon == std::string_view::npos) return false;
  const std::string host = Lower(authority.substr(0, port_colon));
  const std::string_view port = authority.substr(port_colon + 1);
  if (host != "127.0.0.1" && host != "localhost") return false;
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == static_cast<unsigned>(dashboard_port);
}

std::string NavigateScript(std::string_view tab) {
  const std::string literal =
      nlohmann::json(std::string(tab)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  safe.reserve(literal.size());
  for (size_t i = 0; i < literal.size(); ++i) {
    const char c = literal[i];
    if (c == '<') {
      safe += "\\u003c";
    } else if (c == '>') {
      safe += "\\u003e";
    } else if (c == '&') {
      safe += "\\u0026";
    } else if (c == '\xE2' && i + 2 < literal.size() && literal[i + 1] == '\x80' &&
               (literal[i + 2] == '\xA8' || literal[i + 2] == '\xA9')) {
      safe += literal[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      safe += c;
    }
  }
  return "location.hash = " + safe + ";";
}

}  // namespace halvora::app
