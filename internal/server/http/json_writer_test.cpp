// The one JSON writer: markup characters never reach a page unescaped, and
// broken UTF-8 in a file name never breaks an answer.
#include "server/http/json_writer.h"

#include <gtest/gtest.h>

namespace halvora::server {
namespace {

TEST(EncodeJSON, EscapesMarkupAndRepairsUTF8) {
  struct Case {
    const char* name;
    nlohmann::json value;
    std::string want;
  };
  const Case cases[] = {
      {"markup in a value", {{"m", "<script>alert('x')</script> & more"}},
       R"({"m":"\u003cscript\u003ealert('x')\u003c/script\u003e \u0026 more"})"},
      {"markup in a key", {{"<k>", 1}}, R"({"\u003ck\u003e":1})"},
      {"nested", {{"a", {{"b", nlohmann::json::array({"&amp;"})}}}}, R"({"a":{"b":["\u0026amp;"]}})"},
      {"valid UTF-8 kept as is", {{"n", "Café ☕ 日本"}}, R"({"n":"Café ☕ 日本"})"},
      // A lone continuation byte and a truncated sequence each become U+FFFD.
      {"invalid UTF-8 replaced", {{"n", std::string("a\x80z\xE2\x82")}}, "{\"n\":\"a\xEF\xBF\xBDz\xEF\xBF\xBD\"}"},
      {"quotes and controls still escaped", {{"q", "\"\n\t"}}, R"({"q":"\"\n\t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeJSON(c.value), c.want) << c.name;
  }
}

TEST(EncodeJSON, OrderedKeepsKeyOrder) {
  nlohmann::ordered_json j;
  j["z"] = 1;
  j["a"] = "<";
  EXPECT_EQ(EncodeJSON(j), R"({"z":1,"a":"\u003c"})");
}

TEST(WriteJSON, SetsTypeStatusAndTrailingNewline) {
  httplib::Response res;
  writeJSON(res, 201, nlohmann::json{{"ok", true}});
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(res.body, "{\"ok\":true}\n");

  httplib::Response err;
  writeError(err, 409, "busy <now>\xff");
  EXPECT_EQ(err.status, 409);
  EXPECT_EQ(err.body, "{\"error\":\"busy \\u003cnow\\u003e\xEF\xBF\xBD\"}\n");
}

}  // namespace
}  // namespace halvora::server
