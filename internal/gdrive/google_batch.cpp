// Trashing many files in one request: Drive's batch endpoint takes up to 100
// calls as the parts of one multipart/mixed body and answers each in a part
// of its own. Each part is a call of its own at Google (it can fail while
// the others succeed, and counts against the rate limit), so every file gets
// its own answer here; only a failure of the whole request fails them all.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "gdrive/google_client.h"
#include "gdrive/google_session.h"

namespace halvora::gdrive {

namespace {

constexpr std::string_view kBoundary = "halvora_batch_9f2c61d4";

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

// The header block before the first empty line, and what follows it.
std::pair<std::string_view, std::string_view> SplitHead(std::string_view s) {
  for (std::string_view sep : {"\r\n\r\n", "\n\n"}) {
    auto at = s.find(sep);
    if (at != std::string_view::npos) return {s.substr(0, at), s.substr(at + sep.size())};
  }
  return {s, {}};
}

// The value of one header of a block, empty when absent.
std::string_view HeaderOf(std::string_view head, std::string_view name) {
  while (!head.empty()) {
    auto eol = head.find('\n');
    std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view{} : head.substr(eol + 1);
    if (StartsWithNoCase(line, name) && line.size() > name.size() && line[name.size()] == ':')
      return base::TrimSpace(line.substr(name.size() + 1));
  }
  return {};
}

std::string BoundaryOf(std::string_view contentType) {
  auto at = contentType.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view b = contentType.substr(at + 9);
  b = b.substr(0, b.find(';'));
  b = base::TrimSpace(b);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  return std::string(b);
}

// The part number of a "<response-itemN>" answer id; -1 when it is none.
int PartNumber(std::string_view contentID) {
  contentID = base::TrimSpace(contentID);
  if (contentID.starts_with('<')) contentID.remove_prefix(1);
  if (contentID.ends_with('>')) contentID.remove_suffix(1);
  constexpr std::string_view prefix = "response-item";
  if (!contentID.starts_with(prefix)) return -1;
  contentID.remove_prefix(prefix.size());
  if (contentID.empty() || contentID.size() > 6) return -1;
  int n = 0;
  for (char c : contentID) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::vector<Status> Client::DeleteFiles(const Context& ctx, const std::vector<std::string>& fileIDs) {
  if (fileIDs.size() <= 1) return Provider::DeleteFiles(ctx, fileIDs);
  auto fail = [&](const base::Error& e) { return std::vector<Status>(fileIDs.size(), base::Fail(e)); };
  if (fileIDs.size() > static_cast<size_t>(DeleteBatchLimit())) {
    std::vector<Status> out;
    for (size_t at = 0; at < fileIDs.size(); at += DeleteBatchLimit()) {
      std::vector<std::string> part(fileIDs.begin() + at,
                                    fileIDs.begin() + std::min(fileIDs.size(), at + DeleteBatchLimit()));
      for (auto& s : DeleteFiles(ctx, part)) out.push_back(std::move(s));
    }
    return out;
  }
  auto s = service();
  if (!s) return fail(s.error());

  std::string body;
  const std::string meta = nlohmann::json({{"trashed", true}}).dump();
  for (size_t i = 0; i < fileIDs.size(); ++i) {
    body += "--";
    body += kBoundary;
    body += "\r\nContent-Type: application/http\r\nContent-ID: <item" + std::to_string(i + 1) + ">\r\n\r\n";
    body += "PATCH /drive/v3/files/" + URLEscape(fileIDs[i]) + "?fields=id HTTP/1.1\r\n";
    body += "Content-Type: application/json; charset=UTF-8\r\n\r\n";
    body += meta + "\r\n";
  }
  body += "--";
  body += kBoundary;
  body += "--\r\n";

  auto resp = (*s)->Do(
      ctx,
      [&] {
        HttpRequest r;
        r.method = "POST";
        r.url = settings_.APIBase + "/batch/drive/v3";
        r.body = body;
        r.hasBody = true;
        r.headers.emplace_back("Content-Type", "multipart/mixed; boundary=" + std::string(kBoundary));
        return r;
      },
      settings_.MetadataLimits);
  if (!resp) return fail(resp.error());
  if (resp->status < 200 || resp->status > 299) return fail(DriveAPIError(*resp));

  // Parts without an answer (a cut-short reply) fail and are tried again.
  std::vector<Status> out(fileIDs.size(), base::Fail("drive api: the batch answer left this call out",
                                                     base::ErrorKind::kUnavailable));
  std::string boundary = BoundaryOf(resp->Header("content-type"));
  if (boundary.empty()) return fail(base::Error("drive api: the batch answer is not multipart", base::ErrorKind::kUnavailable));
  const std::string delim = "--" + boundary;
  std::string_view rest = resp->body;
  for (auto at = rest.find(delim); at != std::string_view::npos; at = rest.find(delim)) {
    rest = rest.substr(at + delim.size());
    if (rest.starts_with("--")) break;
    auto next = rest.find(delim);
    std::string_view part = rest.substr(0, next);
    auto [outer, inner] = SplitHead(base::TrimSpace(part));
    int n = PartNumber(HeaderOf(outer, "Content-ID"));
    if (n < 1 || n > static_cast<int>(fileIDs.size())) continue;
    // "HTTP/1.1 200 OK", its headers, then the call's own body.
    auto [innerHead, innerBody] = SplitHead(inner);
    std::string_view statusLine = innerHead.substr(0, innerHead.find('\n'));
    auto sp = statusLine.find(' ');
    if (!statusLine.starts_with("HTTP/") || sp == std::string_view::npos) continue;
    HttpResponse one;
    one.status = std::atol(std::string(statusLine.substr(sp + 1, 3)).c_str());
    one.body = std::string(base::TrimSpace(innerBody));
    Status& slot = out[n - 1];
    if ((one.status >= 200 && one.status <= 299) || one.status == 404) {
      // Trashing a file that is already gone has nothing left to do.
      slot = {};
    } else {
      slot = base::Fail(DriveAPIError(one));
    }
  }
  return out;
}

}  // namespace halvora::gdrive
