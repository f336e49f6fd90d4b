// The one way the dashboard writes JSON. Every answer and every event-stream
// frame goes through EncodeJSON so that text from the drive (file names,
// error messages) can never close a <script> or start markup when a page
// shows it, and so that a file name with broken UTF-8 cannot make an answer
// fail halfway.
#pragma once

#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace halvora::server {

// Compact JSON with invalid UTF-8 replaced by U+FFFD and <, > and & written
// as \u003c, \u003e and \u0026. Never throws.
std::string EncodeJSON(const nlohmann::json& value);
std::string EncodeJSON(const nlohmann::ordered_json& value);

// Content-Type "application/json", the status, the value and a line feed.
void writeJSON(httplib::Response& res, int status, const nlohmann::json& value);
void writeJSON(httplib::Response& res, int status, const nlohmann::ordered_json& value);

// writeJSON of {"error": message}.
void writeError(httplib::Response& res, int status, std::string_view message);

}  // namespace halvora::server
