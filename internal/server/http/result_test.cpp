// One table from error kind to HTTP status, and the answers writeResult gives.
#include "server/http/result.h"

#include <gtest/gtest.h>

namespace halvora::server {
namespace {

using base::ErrorKind;

TEST(HTTPStatus, EveryKindHasItsStatus) {
  const std::pair<ErrorKind, int> cases[] = {
      {ErrorKind::kOther, 500},        {ErrorKind::kNotFound, 404},     {ErrorKind::kExists, 409},
      {ErrorKind::kNotDir, 400},       {ErrorKind::kIsDir, 400},        {ErrorKind::kNotEmpty, 409},
      {ErrorKind::kPermission, 403},   {ErrorKind::kInvalid, 400},      {ErrorKind::kStale, 409},
      {ErrorKind::kBadHandle, 400},    {ErrorKind::kNotSupported, 501}, {ErrorKind::kNoSpace, 507},
      {ErrorKind::kNameTooLong, 400},  {ErrorKind::kCancelled, 503},    {ErrorKind::kTimeout, 504},
      {ErrorKind::kUnavailable, 503},
  };
  for (auto [kind, want] : cases) {
    // The kind is printed as its number, because ErrorKind has no stream operator.
    EXPECT_EQ(HTTPStatus(kind), want) << static_cast<int>(kind);
  }
  // An errno-made error answers through its derived kind.
  EXPECT_EQ(HTTPStatus(base::Error::FromErrno("open", ENOENT).kind()), 404);
  EXPECT_EQ(HTTPStatus(base::Error::FromErrno("write", ENOSPC).kind()), 507);
}

TEST(WriteResult, AnswersTheErrorTextWithTheKindsStatusUnlessTheHandlerNamesOne) {
  // kNotFound answers 404 through the table unless a case names its own status.
  const base::Error notFound("node not found", ErrorKind::kNotFound);
  struct Case {
    const char* name;
    int status;  // the handler's own, 0 for the table's
    int want;
  };
  // A status of 0 takes the table's 404; a non-zero 400 replaces it.
  const Case cases[] = {{"table", 0, 404}, {"contract", 400, 400}};
  for (const Case& c : cases) {
    httplib::Response res;
    writeResult(res, notFound, c.status);
    EXPECT_EQ(res.status, c.want) << c.name;
    // The content type comes from writeJSON, which writeResult reaches through writeError.
    EXPECT_EQ(res.get_header_value("Content-Type"), "application/json") << c.name;
    // Parsed bodies are compared, not text, so the trailing line feed and key order play no part.
    EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", "node not found"}})) << c.name;
  }
}

TEST(WriteResult, AValueIsAnsweredWith200AndAFailureThroughTheTable) {
  httplib::Response ok;
  // A Result holding a value answers 200 with that value as the body.
  writeResult(ok, base::Result<nlohmann::ordered_json>(nlohmann::ordered_json{{"saved", true}}));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(nlohmann::json::parse(ok.body), (nlohmann::json{{"saved", true}}));

  httplib::Response failed;
  // kNotEmpty maps to 409 in the table.
  writeResult(failed, base::Result<nlohmann::ordered_json>(base::Fail("folder is not empty", ErrorKind::kNotEmpty)));
  EXPECT_EQ(failed.status, 409);
  EXPECT_EQ(nlohmann::json::parse(failed.body), (nlohmann::json{{"error", "folder is not empty"}}));

  httplib::Response overridden;
  // A failStatus of 502 replaces the table's 503 for kUnavailable.
  writeResult(overridden, base::Result<nlohmann::ordered_json>(base::Fail("cloud down", ErrorKind::kUnavailable)), 502);
  EXPECT_EQ(overridden.status, 502);
}

}  // namespace
}  // namespace halvora::server
