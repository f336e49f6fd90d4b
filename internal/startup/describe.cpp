// The display texts of an item.
#include "startup/describe.h"

#include <re2/re2.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/log.h"

namespace halvora::startup {
namespace {

const RE2& AppInPath() {
  static const RE2 re(R"(/([^/]+)\.app/)");
  return re;
}

// A quotient of a finite positive interval, clamped into the integer range
// so that a huge value cannot overflow the conversion.
int64_t Whole(double v) {
  constexpr double kMax = 9.2233720368547748e18;  // 2^63, the first double past INT64_MAX
  if (v >= kMax) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(v);
}

}  // namespace

std::string str(const nlohmann::json& doc, const char* key) {
  if (!doc.is_object()) return {};
  auto it = doc.find(key);
  if (it == doc.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string when(const nlohmann::json& doc) {
  auto has = [&](const char* k) { return doc.is_object() && doc.contains(k); };
  if (has("KeepAlive")) {
    const auto& k = doc["KeepAlive"];
    if (k.is_boolean() && k.get<bool>()) return "Always running";
    if (k.is_object()) return "Kept running";
  }
  if (has("StartInterval") && doc["StartInterval"].is_number()) {
    const double n = doc["StartInterval"].get<double>();
    // NaN and infinities are not "above 0".
    if (std::isfinite(n) && n > 0) {
      if (n < 120) return base::Sprintf("Every %lld s", static_cast<long long>(Whole(n)));
      if (n < 7200) return base::Sprintf("Every %lld min", static_cast<long long>(Whole(n / 60)));
      return base::Sprintf("Every %lld h", static_cast<long long>(Whole(n / 3600)));
    }
  }
  if (has("StartCalendarInterval")) return "On a schedule";
  if (has("RunAtLoad") && doc["RunAtLoad"].is_boolean() && doc["RunAtLoad"].get<bool>()) return "At login";
  if (has("WatchPaths")) return "When files change";
  return "When needed";
}

std::string owner(const std::string& label, const std::string& program, const nlohmann::json& doc) {
  std::string app;
  if (RE2::PartialMatch(program, AppInPath(), &app)) return app;
  constexpr std::string_view kBrew = "homebrew.mxcl.";
  if (label.starts_with(kBrew)) return label.substr(kBrew.size()) + " (Homebrew)";

  std::string id = label;
  if (doc.is_object() && doc.contains("AssociatedBundleIdentifiers")) {
    const auto& a = doc["AssociatedBundleIdentifiers"];
    if (a.is_array() && !a.empty() && a[0].is_string()) {
      id = a[0].get<std::string>();
    } else if (a.is_string()) {
      id = a.get<std::string>();
    }
  }
  const size_t dot = id.find('.');
  if (dot == std::string::npos) return id;
  const size_t end = id.find('.', dot + 1);
  std::string part = id.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
  // Two dots in a row leave no vendor part to show; the whole identifier
  // says more than an empty name.
  if (part.empty()) return id;
  // Only an ASCII letter is upper-cased: half of a multi-byte character
  // would not be text any more.
  if (part[0] >= 'a' && part[0] <= 'z') part[0] = static_cast<char>(part[0] - 'a' + 'A');
  return part;
}

}  // namespace halvora::startup
