// The request contract: a refused method or body has already been answered
// with the API's usual text, and body members decode as typed fields would.
#include "server/http/request.h"

#include <httplib.h>

#include <gtest/gtest.h>

namespace halvora::server {
namespace {

// Only the method and body are set; every other field keeps its default, which is all the
// functions under test read.
httplib::Request Req(std::string method, std::string body = {}) {
  httplib::Request r;
  r.method = std::move(method);
  r.body = std::move(body);
  return r;
}

// Parses the answer body, throwing if it is not JSON, and gives "" when there is no "error"
// member.
std::string ErrorOf(const httplib::Response& res) { return nlohmann::json::parse(res.body).value("error", ""); }

TEST(RequireMethod, RefusesOtherMethodsWith405AndTheMessage) {
  {
    httplib::Response res;
    EXPECT_TRUE(RequireMethod(Req("POST"), res, "POST"));
    // A passing check leaves the response untouched, so the handler still writes its own answer.
    EXPECT_TRUE(res.body.empty());
  }
  {
    httplib::Response res;
    EXPECT_FALSE(RequireMethod(Req("GET"), res, "POST"));
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(ErrorOf(res), "POST required");
  }
  // Each method in the allowed list passes on its own.
  for (const char* m : {"GET", "POST"}) {
    httplib::Response res;
    EXPECT_TRUE(RequireMethod(Req(m), res, {"GET", "POST"}, "POST or GET required")) << m;
  }
  {
    httplib::Response res;
    EXPECT_FALSE(RequireMethod(Req("DELETE"), res, {"GET", "POST"}, "POST or GET required"));
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(ErrorOf(res), "POST or GET required");
  }
}

TEST(ReadBody, GivesAnObjectOrAnswers400) {
  struct Case {
    const char* body;
    bool ok;
  };
  // "null" and " {} " pass, the first becoming an empty object; "", an array, a string, a
  // truncated object and trailing text all fail.
  const Case cases[] = {
      {R"({"a":1})", true}, {"null", true},  {" {} ", true}, {"", false},
      {"[1]", false},       {"\"x\"", false}, {"{", false},   {"{} trailing", false},
  };
  for (const Case& c : cases) {
    httplib::Response res;
    auto body = ReadBody(Req("POST", c.body), res);
    EXPECT_EQ(body.has_value(), c.ok) << c.body;
    if (c.ok) {
      // Even the "null" case must come back as an object, not as null.
      EXPECT_TRUE(body->is_object()) << c.body;
      EXPECT_TRUE(res.body.empty()) << c.body;
    } else {
      EXPECT_EQ(res.status, 400) << c.body;
      EXPECT_EQ(ErrorOf(res), "invalid json") << c.body;
    }
  }
  httplib::Response res;
  // ReadBody does not look at the method, so PUT works the same; "[]" is not an object and is
  // answered with the caller's message.
  EXPECT_FALSE(ReadBody(Req("PUT", "[]"), res, "invalid settings json"));
  EXPECT_EQ(ErrorOf(res), "invalid settings json");
}

TEST(BodyMembers, AbsentOrNullGivesTheFallbackAndAnotherTypeIsRefused) {
  // "big" is 2^64-1 and parses as unsigned, "f" parses as a float, and "str" holds a number as
  // text.
  const auto obj = nlohmann::json::parse(R"({
    "s": "text", "b": true, "i": -7, "big": 18446744073709551615, "f": 2.0,
    "n": null, "num": 3, "str": "3"
  })");
  EXPECT_EQ(GetString(obj, "s"), "text");
  EXPECT_EQ(GetString(obj, "absent"), "");
  // A null member gives the caller's fallback, here "dflt".
  EXPECT_EQ(GetString(obj, "n", "dflt"), "dflt");
  // A number is not turned into a string: a member of the wrong type gives nullopt.
  EXPECT_EQ(GetString(obj, "num"), std::nullopt);

  EXPECT_EQ(GetBool(obj, "b"), true);
  EXPECT_EQ(GetBool(obj, "absent"), false);
  EXPECT_EQ(GetBool(obj, "n", true), true);
  EXPECT_EQ(GetBool(obj, "str"), std::nullopt);

  EXPECT_EQ(GetInt(obj, "i"), -7);
  EXPECT_EQ(GetInt(obj, "num"), 3);
  EXPECT_EQ(GetInt(obj, "absent", 60), 60);
  // 2^64-1 is above INT64_MAX, so it is refused instead of wrapping to -1.
  EXPECT_EQ(GetInt(obj, "big"), std::nullopt);
  // 2.0 is whole but stored as a float, so it is refused.
  EXPECT_EQ(GetInt(obj, "f"), std::nullopt);
  EXPECT_EQ(GetInt(obj, "str"), std::nullopt);
}

}  // namespace
}  // namespace halvora::server
