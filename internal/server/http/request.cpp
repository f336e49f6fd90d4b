// The method check and the body reader every handler shares.
#include "server/http/request.h"

#include <limits>

#include <httplib.h>

#include "server/http/json_writer.h"

namespace halvora::server {

bool RequireMethod(const httplib::Request& req, httplib::Response& res,
                   std::initializer_list<std::string_view> allowed, std::string_view message) {
  for (std::string_view m : allowed) {
    // The comparison is exact and case-sensitive, so "post" does not match "POST".
    if (req.method == m) return true;
  }
  // The body is {"error": message}, written by writeError with the JSON content type.
  writeError(res, 405, message);
  return false;
}

bool RequireMethod(const httplib::Request& req, httplib::Response& res, std::string_view method) {
  // For method "POST" the message becomes "POST required".
  std::string message(method);
  message += " required";
  return RequireMethod(req, res, {method}, message);
}

std::optional<nlohmann::json> ReadBody(const httplib::Request& req, httplib::Response& res,
                                       std::string_view message) {
  // With no callback and exceptions off, a parse failure yields a discarded value instead of
  // throwing; an empty body and "{} trailing" both fail this way.
  nlohmann::json j = nlohmann::json::parse(req.body, nullptr, false);
  // A literal null becomes an empty object, so handlers can look up members without checking for
  // null.
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) {  // a parse failure is "discarded", not an object
    writeError(res, 400, message);
    return std::nullopt;
  }
  return j;
}

namespace {

// The member, or nullptr when it is absent or null.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view key) {
  // A body that is not an object has no members, so every getter returns its fallback for it.
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // A null member counts as absent, so {"name": null} gives the fallback, not nullopt.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

std::optional<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string fallback) {
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr) return fallback;
  if (!m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

std::optional<bool> GetBool(const nlohmann::json& obj, std::string_view key, bool fallback) {
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr) return fallback;
  if (!m->is_boolean()) return std::nullopt;
  return m->get<bool>();
}

std::optional<int64_t> GetInt(const nlohmann::json& obj, std::string_view key, int64_t fallback) {
  const nlohmann::json* m = Member(obj, key);
  if (m == nullptr) return fallback;
  // The parser stores non-negative integers as unsigned; above INT64_MAX, such as
  // 18446744073709551615, the value is refused instead of wrapping.
  if (m->is_number_unsigned()) {
    auto u = m->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  // A float such as 2.0 or 1e3 is not number_integer, so it is refused even when whole.
  if (!m->is_number_integer()) return std::nullopt;
  return m->get<int64_t>();
}

}  // namespace halvora::server
