// What every handler does first with a request: check its method and read
// its JSON body. A check that fails has already answered, so the handler
// only returns; the answers are the ones the API has always given ("POST
// required", "invalid json").
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "server/http/http_types.h"

namespace halvora::server {

// True when the request's method is one of allowed; otherwise answers 405
// with message.
bool RequireMethod(const httplib::Request& req, httplib::Response& res,
                   std::initializer_list<std::string_view> allowed, std::string_view message);
// The common case of one method, refused with "<method> required".
bool RequireMethod(const httplib::Request& req, httplib::Response& res, std::string_view method);

// The body as a JSON object, a literal null counting as an empty one;
// anything else (an empty body included) answers 400 with message.
std::optional<nlohmann::json> ReadBody(const httplib::Request& req, httplib::Response& res,
                                       std::string_view message = "invalid json");

// One member of a body object, decoded the way a typed field would be: an
// absent or null member gives the fallback, a member of another type gives
// nullopt, which the handler answers as a bad body.
std::optional<std::string> GetString(const nlohmann::json& obj, std::string_view key, std::string fallback = {});
std::optional<bool> GetBool(const nlohmann::json& obj, std::string_view key, bool fallback = false);
// Only whole numbers that fit: 2.0, 1e3 and 2^63 are refused.
std::optional<int64_t> GetInt(const nlohmann::json& obj, std::string_view key, int64_t fallback = 0);

}  // namespace halvora::server
