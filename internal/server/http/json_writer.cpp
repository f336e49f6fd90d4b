// JSON encoding for answers and event frames; see json_writer.h.
#include "server/http/json_writer.h"

namespace halvora::server {
namespace {

// '<', '>' and '&' are never JSON syntax, so outside of strings they cannot
// occur in a dump: replacing them everywhere touches string contents only.
std::string EscapeMarkup(std::string text) {
  size_t extra = 0;
  for (char c : text) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

template <class Json>
std::string Encode(const Json& value) {
  try {
    return EscapeMarkup(value.dump(-1, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    // Only allocation failure is left once invalid UTF-8 is replaced.
    return "null";
  }
}

template <class Json>
void Write(httplib::Response& res, int status, const Json& value) {
  res.status = status;
  std::string body = Encode(value);
  body += '\n';
  res.set_content(body, "application/json");
}

}  // namespace

std::string EncodeJSON(const nlohmann::json& value) { return Encode(value); }
std::string EncodeJSON(const nlohmann::ordered_json& value) { return Encode(value); }

void writeJSON(httplib::Response& res, int status, const nlohmann::json& value) { Write(res, status, value); }
void writeJSON(httplib::Response& res, int status, const nlohmann::ordered_json& value) {
  Write(res, status, value);
}

void writeError(httplib::Response& res, int status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  writeJSON(res, status, body);
}

}  // namespace halvora::server
