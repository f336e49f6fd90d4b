// The fake Google server's routes on cpp-httplib. All state sits behind one
// mutex; handlers take it for their whole run, which keeps the fake simple
// and deterministic (it is never the thing under test for speed).
#include "gdrive/testing/fake_google.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <deque>
#include <set>

#include <nlohmann/json.hpp>

#include "gdrive/google_http.h"
#include "gdrive/google_json.h"

namespace halvora::gdrive::testing {

using nlohmann::json;

// Hashes data with OpenSSL's EVP MD5 and writes each digest byte as two lowercase hex digits, high
// nibble first. n receives the digest length, which is 16 for MD5, so the result is 32 characters.
// FileJSON reports it as md5Checksum.
std::string MD5Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

namespace {

// ---- "fields" selections: "a,b(c,d),e" ----
struct FieldTree {
  // Each selected name maps to its own sub-selection. An empty map means the whole value is kept,
  // because Apply returns it untouched.
  std::map<std::string, FieldTree> kids;
};

// Recursive descent that starts at i. It returns with i on the ')' that closes a nested call, or
// at the end of the input. Trace of "a,b(c,d),e": 'a' is flushed at ',', 'b' meets '(' and
// recurses, the inner call collects c and d and stops at ')', the caller checks that ')' and steps
// over it, and 'e' is flushed at the end. Callers must also check i == size, because a stray
// top-level ')' returns true early.
bool ParseFields(std::string_view s, size_t& i, FieldTree& out) {
  std::string name;
  // operator[] creates an empty subtree for the name. A repeated name merges into the same node,
  // and empty names from ",," or a leading comma are dropped.
  auto flush = [&] {
    if (!name.empty()) out.kids[name];
    name.clear();
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == ' ') {
      ++i;
    } else if (c == ',') {
      flush();
      ++i;
    } else if (c == '(') {
      // A '(' with no name before it, as in "(a)", is refused.
      if (name.empty()) return false;
      ++i;
      // The reference is taken before recursing. A name already selected bare, as in "a,a(b)",
      // therefore gets the children added to that same node.
      FieldTree& sub = out.kids[name];
      name.clear();
      if (!ParseFields(s, i, sub)) return false;
      // The nested call stops at ')' or at the end of the input. Reaching the end means the '('
      // was never closed, so the parse fails here.
      if (i >= s.size() || s[i] != ')') return false;
      ++i;
    } else if (c == ')') {
      flush();
      return true;
    } else {
      name.push_back(c);
      ++i;
    }
  }
  flush();
  return true;
}

// Names a file resource may be asked for. FileJSON emits only these keys: size and md5Checksum
// only for non-folders, and webViewLink only when the file is flagged for it.
const std::set<std::string> kFileFields = {"kind",        "id",           "name",        "mimeType",
                                           "parents",     "trashed",      "size",        "md5Checksum",
                                           "modifiedTime", "webViewLink"};

// Checks names against what each resource has; an unknown name is an error.
bool ValidFileSelection(const FieldTree& t) {
  // Every name must be a known file field and must carry no sub-selection, because file fields are
  // flat. For example "id,parents(x)" fails.
  for (const auto& [k, sub] : t.kids) {
    if (!kFileFields.count(k)) return false;
    if (!sub.kids.empty()) return false;
  }
  return true;
}

// Projects v onto the selection t. An empty selection keeps the whole value. An array gets the
// same selection applied to each element, which is how "files(id,name)" reaches every listed file.
// Scalars pass through unchanged. Selected keys that v lacks are left out rather than reported.
json Apply(const json& v, const FieldTree& t) {
  if (t.kids.empty()) return v;
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(Apply(e, t));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (const auto& [k, sub] : t.kids) {
    auto it = v.find(k);
    if (it != v.end()) out[k] = Apply(*it, sub);
  }
  return out;
}

// ---- Drive query literals and clauses ----
struct Query {
  // Each parsed clause sets one member, and a repeated clause overwrites the earlier value. An
  // unset member does not filter at all.
  std::optional<std::string> name, mimeType, parent;
  std::optional<bool> trashed;
};

bool ParseLiteral(std::string_view q, size_t& i, std::string& out) {
  if (i >= q.size() || q[i] != '\'') return false;
  ++i;
  while (i < q.size()) {
    char c = q[i++];
    if (c == '\\') {
      if (i >= q.size()) return false;
      char e = q[i++];
      if (e != '\'' && e != '\\') return false;  // Google refuses other escapes
      out.push_back(e);
    } else if (c == '\'') {
      return true;
    } else {
      out.push_back(c);
    }
  }
  return false;
}

void SkipSpace(std::string_view q, size_t& i) {
  while (i < q.size() && q[i] == ' ') ++i;
}

// Skips spaces, then matches w literally at that point. Spaces are consumed even when the match
// fails, so i moves forward either way.
bool Word(std::string_view q, size_t& i, std::string_view w) {
  SkipSpace(q, i);
  if (q.substr(i, w.size()) != w) return false;
  i += w.size();
  return true;
}

// Accepts clauses joined by "and": 'X' in parents, name = '…', mimeType = '…', and trashed =
// true|false. For example "name = 'a' and trashed = false" sets name to "a" and trashed to false.
// Anything else returns false, and ListFiles then answers 400; that includes "or", "!=" and a
// dangling "and".
bool ParseQuery(std::string_view q, Query& out) {
  size_t i = 0;
  for (;;) {
    SkipSpace(q, i);
    // A leading quote can only begin the "'id' in parents" clause.
    if (i < q.size() && q[i] == '\'') {
      std::string lit;
      if (!ParseLiteral(q, i, lit) || !Word(q, i, "in") || !Word(q, i, "parents")) return false;
      out.parent = lit;
    } else if (Word(q, i, "name")) {
      std::string lit;
      if (!Word(q, i, "=")) return false;
      SkipSpace(q, i);
      if (!ParseLiteral(q, i, lit)) return false;
      out.name = lit;
    } else if (Word(q, i, "mimeType")) {
      std::string lit;
      if (!Word(q, i, "=")) return false;
      SkipSpace(q, i);
      if (!ParseLiteral(q, i, lit)) return false;
      out.mimeType = lit;
    } else if (Word(q, i, "trashed")) {
      if (!Word(q, i, "=")) return false;
      if (Word(q, i, "true")) out.trashed = true;
      else if (Word(q, i, "false")) out.trashed = false;
      else return false;
    } else {
      return false;
    }
    // After each clause the input must either end or continue with "and". An "and" with nothing
    // after it loops back and fails in the final else branch.
    SkipSpace(q, i);
    if (i == q.size()) return true;
    if (!Word(q, i, "and")) return false;
  }
}

// One upload in progress. It is either a resumable session kept in sessions, or a short-lived one
// built for a multipart upload.
struct UploadSession {
  std::string fileID;  // empty: a new file
  json meta;
  // -1 means the length is not yet known. X-Upload-Content-Length or the first Content-Range fixes
  // it, and after that Chunk refuses any request that names a different total.
  int64_t total = -1;
  // Bytes received so far. They are the file's prefix from offset 0, because Chunk refuses a start
  // offset beyond what is held.
  std::string data;
  // The selection given when the session started, applied to the final answer.
  std::string fields;
  // Set by Finish. A later status query can then return the finished file instead of a 308.
  std::string doneID;
};

// One entry in the change log. Its index in changes is what page tokens count.
struct Change {
  std::string fileID;
  bool removed = false;
};

// Writes Google's JSON error envelope. The status appears both as the HTTP code and in the body,
// and there is one errors entry carrying the reason that clients branch on.
void GoogleError(httplib::Response& res, int status, const std::string& message, const std::string& reason) {
  json j = {{"error",
             {{"code", status},
              {"message", message},
              {"errors", json::array({{{"domain", "global"}, {"reason", reason}, {"message", message}}})}}}};
  res.status = status;
  res.set_content(j.dump(), "application/json; charset=UTF-8");
}

}  // namespace

// All server state. Every route handler runs under mu, and so does every public FakeGoogle
// accessor except the constructor and the destructor.
struct FakeGoogle::Impl {
  httplib::Server svr;
  std::mutex mu;
  // The server's URL, filled in after binding. It is used to build webViewLink values and the
  // resumable Location header.
  std::string base;

  // OAuth
  struct Code {
    // The redirect_uri given at consent. It must match exactly at exchange.
    std::string redirect;
    // Codes are single-use: a second exchange of the same code gets invalid_grant.
    bool used = false;
  };
  std::map<std::string, Code> codes;
  // Tokens are only flagged, never erased. An unknown token and an expired one both get the same
  // 401.
  std::map<std::string, bool> accessTokens;  // token -> expired
  std::set<std::string> refreshTokens;
  // Reported as expires_in only. The fake never expires tokens on a clock; only ExpireAccessTokens
  // and RevokeRefreshTokens do.
  int64_t lifetime = 3600;
  bool rotate = false;
  // counter is shared by NextID for every prefix, so ids stay unique across kinds: "file-3" and
  // "code-3" never both exist.
  int refreshes = 0, exchanges = 0, counter = 0;
  // How long the token route waits, with the lock released, before answering.
  std::chrono::milliseconds tokenDelay{0};

  // Drive
  std::vector<std::string> order;  // creation order of ids
  std::map<std::string, FakeFile> files;
  std::vector<Change> changes;
  // 15 × 2^30 bytes. nullopt means unlimited, and About then leaves storageQuota.limit out.
  std::optional<int64_t> limit = int64_t(15) * 1024 * 1024 * 1024;
  // Only SetQuota changes this; uploads do not add to it.
  int64_t usage = 1024;
  std::string email = "someone@example.com";
  // When nonzero, About answers with this HTTP status instead of the account.
  int aboutFails = 0;
  // When false, a 308 carries no Range header even when bytes are held.
  bool rangeOn308 = true;
  // When true, a ranged media GET gets the whole file with status 200.
  bool ignoreRange = false;
  // How many changes one ListChanges page holds.
  size_t changesPageSize = 100;
  std::map<std::string, UploadSession> sessions;
  // Scripted failures, searched in order by TakeFault.
  std::vector<Fault> faults;
  // Log of requests. It includes every batch part as well as the batch request that carried them.
  std::vector<SeenRequest> seen;
  // At most rateCalls Drive calls in any sliding rateWindow; 0 or less turns the limit off.
  // recentCalls holds the times of accepted calls, oldest first.
  int rateCalls = 0;
  std::chrono::milliseconds rateWindow{1000};
  std::deque<std::chrono::steady_clock::time_point> recentCalls;
  // Durations the client passed to Settings().Sleep. They are recorded, not actually slept.
  std::vector<std::chrono::milliseconds> sleeps;
  // Counter behind Stamp.
  int clock = 0;

  // With counter at 4, NextID("file-") returns "file-5".
  std::string NextID(const std::string& prefix) { return prefix + std::to_string(++counter); }

  // Each call moves one second past a fixed base, so every stamp is later than the previous one
  // regardless of wall-clock time.
  std::string Stamp() {
    // Distinct, increasing modification times.
    auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600 + (++clock)));
    return FormatRFC3339(t);
  }

  // The full file resource. Drive sends size as a decimal string, and it is computed from content
  // here. Folders get neither size nor md5Checksum.
  json FileJSON(const FakeFile& f) const {
    json j = {{"kind", "drive#file"}, {"id", f.id},           {"name", f.name},
              {"mimeType", f.mimeType}, {"parents", f.parents}, {"trashed", f.trashed},
              {"modifiedTime", f.modifiedTime}};
    if (f.mimeType != kFolderMimeType) {
      j["size"] = std::to_string(f.content.size());
      j["md5Checksum"] = MD5Hex(f.content);
    }
    if (f.hasWebViewLink) j["webViewLink"] = base + "/web/file/d/" + f.id + "/view";
    return j;
  }

  // Appends to the change log. Create, PatchFile, DeleteFile, Finish's replace path and ChangeFile
  // all record here, so ListChanges replays them in order.
  void Touch(const std::string& id, bool removed = false) { changes.push_back({id, removed}); }

  // Takes ownership of f. It assigns an id whose prefix depends on whether f is a folder, stamps
  // it, defaults the parents, records the id in order and in the change log, and returns the id.
  std::string Create(FakeFile&& f) {
    f.id = NextID(f.mimeType == kFolderMimeType ? "folder-" : "file-");
    f.modifiedTime = Stamp();
    // A file with no parents lands in the root, as on Drive.
    if (f.parents.empty()) f.parents = {kRootID};
    std::string id = f.id;
    order.push_back(id);
    files[id] = std::move(f);
    Touch(id);
    return id;
  }

  // The "fields" of a file resource answer; false after writing a 400.
  bool FileFields(const httplib::Request& req, httplib::Response& res, FieldTree& out) {
    // The selection used when the caller sends no fields parameter.
    std::string f = req.has_param("fields") ? req.get_param_value("fields") : "kind,id,name,mimeType";
    size_t i = 0;
    // i != f.size() catches a top-level ')', where ParseFields stops early but still returns true.
    if (!ParseFields(f, i, out) || i != f.size() || !ValidFileSelection(out)) {
      GoogleError(res, 400, "Invalid field selection " + f, "invalidParameter");
      return false;
    }
    return true;
  }

  // Needs a "Bearer <token>" header naming a known, unexpired access token. A missing header, an
  // unknown token and an expired one all get the same 401.
  bool Authorized(const httplib::Request& req, httplib::Response& res) {
    std::string h = req.get_header_value("Authorization");
    const std::string bearer = "Bearer ";
    auto it = h.starts_with(bearer) ? accessTokens.find(h.substr(bearer.size())) : accessTokens.end();
    if (it == accessTokens.end() || it->second) {
      GoogleError(res, 401, "Request had invalid authentication credentials.", "authError");
      return false;
    }
    return true;
  }

  // A scripted fault for this request, if one is due.
  std::optional<Fault> TakeFault(const httplib::Request& req, bool isChunk) {
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      if (!it->method.empty() && it->method != req.method) continue;
      if (!req.path.starts_with(it->pathPrefix)) continue;
      if (it->onlyChunks && !isChunk) continue;
      if (it->skip > 0) {
        --it->skip;
        continue;
      }
      Fault f = *it;
      // f was copied out before the erase, since it is returned straight after.
      if (--it->times <= 0) faults.erase(it);
      return f;
    }
    return std::nullopt;
  }

  // Announces a 64-byte body and then supplies a provider that fails at once. httplib then
  // abandons the connection partway through the answer, so the client sees a broken connection
  // rather than a status.
  static void Drop(httplib::Response& res) {
    res.set_content_provider(
        64, "application/json", [](size_t, size_t, httplib::DataSink&) { return false; }, nullptr);
  }

  // Returns true when the fault answered the request. Headers are set first, so they apply both to
  // drops and to errors. The default reason is rateLimitExceeded for 429 and backendError for any
  // other status.
  bool ApplyFault(const std::optional<Fault>& f, httplib::Response& res) {
    if (!f) return false;
    for (const auto& [k, v] : f->headers) res.set_header(k, v);
    if (f->drop) {
      Drop(res);
    } else {
      std::string reason = !f->reason.empty()   ? f->reason
                           : f->status == 429 ? "rateLimitExceeded"
                                              : "backendError";
      GoogleError(res, f->status, "Scripted failure", reason);
    }
    return true;
  }

  // Whether one more Drive call fits the rate limit; counts it when it does.
  bool WithinRate() {
    if (rateCalls <= 0) return true;
    auto now = std::chrono::steady_clock::now();
    while (!recentCalls.empty() && now - recentCalls.front() >= rateWindow) recentCalls.pop_front();
    // A refused call is not recorded, so repeated refusals do not extend the block.
    if (static_cast<int>(recentCalls.size()) >= rateCalls) return false;
    recentCalls.push_back(now);
    return true;
  }

  // One call of a batch: the same fault, rate and route as a call of its own.
  void BatchCall(const httplib::Request& call, httplib::Response& res) {
    if (ApplyFault(TakeFault(call, false), res)) return;
    if (!WithinRate()) return GoogleError(res, 429, "Rate Limit Exceeded", "rateLimitExceeded");
    static const std::string files = "/drive/v3/files/";
    // The id is the rest of the path after files/. A further slash, as in a permissions path, is
    // refused.
    std::string id = call.path.starts_with(files) ? call.path.substr(files.size()) : "";
    if (id.empty() || id.find('/') != std::string::npos)
      return GoogleError(res, 400, "This call cannot be batched here: " + call.path, "badRequest");
    // Batch parts bypass httplib's router, so percent-escapes in the id are decoded here.
    id = httplib::detail::decode_url(id, false);
    if (call.method == "PATCH") return PatchFile(call, res, id);
    if (call.method == "DELETE") return DeleteFile(res, id);
    GoogleError(res, 400, "This call cannot be batched here: " + call.method, "badRequest");
  }

  // Drive's batch request: a multipart/mixed body whose parts are HTTP
  // requests, answered by a multipart/mixed body of HTTP responses that
  // name their part by Content-ID.
  void Batch(const httplib::Request& req, httplib::Response& res) {
    std::string type = req.get_header_value("Content-Type");
    auto at = type.find("boundary=");
    if (!type.starts_with("multipart/mixed") || at == std::string::npos)
      return GoogleError(res, 400, "Batch requests must be multipart/mixed", "badContent");
    // The boundary starts after the nine characters of "boundary=" and ends at any following ';'
    // parameter, which gives "xyz" in the example above.
    std::string boundary = type.substr(at + 9);
    boundary = boundary.substr(0, boundary.find(';'));
    const std::string delim = "--" + boundary;
    const std::string answerBoundary = "batch_fake_answer";
    std::string out;
    int parts = 0;
    std::string_view rest = req.body;
    // Each pass moves past one delimiter. A "--" right after it marks the closing delimiter.
    for (auto p = rest.find(delim); p != std::string_view::npos; p = rest.find(delim)) {
      rest = rest.substr(p + delim.size());
      if (rest.starts_with("--")) break;
      // A part runs up to the next delimiter, or to the end of the body.
      std::string_view part = rest.substr(0, rest.find(delim));
      auto headEnd = part.find("\r\n\r\n");
      if (headEnd == std::string_view::npos) return GoogleError(res, 400, "A batch part has no body", "badContent");
      std::string_view head = part.substr(0, headEnd), call = part.substr(headEnd + 4);
      std::string contentID;
      if (auto c = head.find("Content-ID: "); c != std::string_view::npos) {
        // 12 is the length of "Content-ID: "; the value runs to the end of that header line.
        contentID = std::string(head.substr(c + 12, head.find("\r\n", c) - c - 12));
      }
      // The value must be at least '<', one character and '>'.
      if (contentID.size() < 3 || contentID.front() != '<' || contentID.back() != '>')
        return GoogleError(res, 400, "A batch part needs a Content-ID", "badContent");
      // The call: request line, headers, empty line, body.
      auto lineEnd = call.find("\r\n");
      auto callHeadEnd = call.find("\r\n\r\n");
      if (lineEnd == std::string_view::npos || callHeadEnd == std::string_view::npos)
        return GoogleError(res, 400, "A batch part is not an HTTP request", "badContent");
      std::string line(call.substr(0, lineEnd));
      std::string body(call.substr(callHeadEnd + 4));
      while (body.ends_with("\r\n")) body.resize(body.size() - 2);
      // In "PATCH /drive/v3/files/abc?fields=id HTTP/1.1", sp1 follows the method and sp2 precedes
      // the protocol, and the target lies between them. The inner call's headers are not read.
      auto sp1 = line.find(' '), sp2 = line.rfind(' ');
      if (sp1 == std::string::npos || sp2 <= sp1) return GoogleError(res, 400, "Bad request line", "badContent");
      httplib::Request one;
      one.method = line.substr(0, sp1);
      std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      auto q = target.find('?');
      one.path = target.substr(0, q);
      if (q != std::string::npos) httplib::detail::parse_query_text(target.substr(q + 1), one.params);
      one.body = body;
      httplib::Response r;
      BatchCall(one, r);
      if (r.status == -1) r.status = 200;  // httplib's own default, filled in only when it writes the answer
      // Each part is logged as its own request and flagged as a batch part. guard logs the outer
      // batch request after it.
      Record(one, r.status);
      seen.back().batchPart = true;
      // Once a 101st part appears, the whole answer becomes a 400.
      if (++parts > 100) return GoogleError(res, 400, "A batch request holds at most 100 calls", "batchSizeTooLarge");
      // substr(1) keeps the closing '>', so "<item1>" becomes "<response-item1>".
      out += "--" + answerBoundary + "\r\nContent-Type: application/http\r\nContent-ID: <response-" +
             contentID.substr(1) + "\r\n\r\n";
      // The reason phrase is OK below 300 and Error otherwise. Clients read the number.
      out += "HTTP/1.1 " + std::to_string(r.status) + " " + (r.status < 300 ? "OK" : "Error") + "\r\n";
      out += "Content-Type: application/json; charset=UTF-8\r\n\r\n" + r.body + "\r\n";
    }
    // A body that reaches its closing delimiter without any parts.
    if (parts == 0) return GoogleError(res, 400, "An empty batch request", "badContent");
    out += "--" + answerBoundary + "--\r\n";
    res.set_content(out, "multipart/mixed; boundary=" + answerBoundary);
  }

  // Keeps method, path, query, the Range headers and the body size, but not the body itself.
  void Record(const httplib::Request& req, int status) {
    SeenRequest s;
    s.method = req.method;
    s.path = req.path;
    s.params = req.params;
    s.contentRange = req.get_header_value("Content-Range");
    s.range = req.get_header_value("Range");
    s.bodySize = req.body.size();
    s.status = status;
    seen.push_back(std::move(s));
  }

  // ---- OAuth routes ----
  void Consent(const httplib::Request& req, httplib::Response& res, const std::string& clientID) {
    if (req.get_param_value("client_id") != clientID || req.get_param_value("response_type") != "code" ||
        !req.has_param("redirect_uri") || !req.has_param("state")) {
      res.status = 400;
      res.set_content("Error 400: invalid_request", "text/plain");
      return;
    }
    std::string code = NextID("code-");
    codes[code] = {req.get_param_value("redirect_uri")};
    std::string redirect = req.get_param_value("redirect_uri");
    // Appends with '&' when the redirect already carries a query.
    redirect += (redirect.find('?') == std::string::npos ? "?" : "&");
    redirect += "state=" + URLEscape(req.get_param_value("state")) + "&code=" + code +
                "&scope=" + URLEscape(req.get_param_value("scope"));
    res.status = 302;
    res.set_header("Location", redirect);
  }

  // Parses the form body and checks the client credentials. A code exchange mints a refresh token.
  // A refresh grant mints a new refresh token only when rotation is on, and the old one stays
  // valid because nothing is erased. Either grant ends by minting a fresh access token.
  void TokenEndpoint(const httplib::Request& req, httplib::Response& res, const std::string& clientID,
                     const std::string& clientSecret) {
    std::map<std::string, std::string> form;
    std::string_view body = req.body;
    size_t pos = 0;
    // The "<=" means a trailing empty segment after the last '&' is still visited. Pairs without
    // '=' are ignored, and a later duplicate key overwrites an earlier one.
    while (pos <= body.size()) {
      size_t amp = body.find('&', pos);
      if (amp == std::string_view::npos) amp = body.size();
      std::string_view kv = body.substr(pos, amp - pos);
      auto eq = kv.find('=');
      if (eq != std::string_view::npos) form[URLUnescape(kv.substr(0, eq))] = URLUnescape(kv.substr(eq + 1));
      pos = amp + 1;
    }
    auto fail = [&](int status, const std::string& code, const std::string& desc) {
      res.status = status;
      res.set_content(json({{"error", code}, {"error_description", desc}}).dump(), "application/json");
    };
    // A missing form field reads as empty here, because operator[] inserts it.
    if (form["client_id"] != clientID || form["client_secret"] != clientSecret)
      return fail(401, "invalid_client", "Unauthorized");
    json out = {{"token_type", "Bearer"}, {"expires_in", lifetime}, {"scope", "https://www.googleapis.com/auth/drive.file"}};
    std::string grant = form["grant_type"];
    if (grant == "authorization_code") {
      auto it = codes.find(form["code"]);
      if (it == codes.end() || it->second.used) return fail(400, "invalid_grant", "Malformed auth code.");
      if (it->second.redirect != form["redirect_uri"]) return fail(400, "redirect_uri_mismatch", "Bad Request");
      it->second.used = true;
      ++exchanges;
      std::string rt = NextID("rt-");
      refreshTokens.insert(rt);
      out["refresh_token"] = rt;
    } else if (grant == "refresh_token") {
      if (!refreshTokens.count(form["refresh_token"]))
        return fail(400, "invalid_grant", "Token has been expired or revoked.");
      ++refreshes;
      // With rotation off the answer carries no refresh_token, so the client keeps the one it has.
      if (rotate) {
        std::string rt = NextID("rt-");
        refreshTokens.insert(rt);
        out["refresh_token"] = rt;
      }
    } else {
      return fail(400, "unsupported_grant_type", "Invalid grant_type: " + grant);
    }
    std::string at = NextID("at-");
    accessTokens[at] = false;
    out["access_token"] = at;
    res.set_content(out.dump(), "application/json");
  }

  // ---- Drive routes ----
  void About(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("fields"))
      return GoogleError(res, 400, "The 'fields' parameter is required for this operation.", "required");
    if (aboutFails) return GoogleError(res, aboutFails, "Google Drive API has not been used in project 1234 before or it is disabled.", "accessNotConfigured");
    json sq = {{"usage", std::to_string(usage)}, {"usageInDrive", std::to_string(usage)}};
    if (limit) sq["limit"] = std::to_string(*limit);
    json j = {{"kind", "drive#about"},
              {"user", {{"kind", "drive#user"}, {"displayName", "Some One"}, {"emailAddress", email}}},
              {"storageQuota", sq}};
    FieldTree t;
    size_t i = 0;
    std::string f = req.get_param_value("fields");
    if (!ParseFields(f, i, t) || i != f.size()) return GoogleError(res, 400, "Invalid field selection", "invalidParameter");
    res.set_content(Apply(j, t).dump(), "application/json");
  }

  // Filters files in creation order, then pages with a token that is a decimal offset. Example
  // with 250 hits and pageSize 100: no token gives hits 0–99 plus nextPageToken "100", and token
  // "200" gives hits 200–249 with no nextPageToken.
  void ListFiles(const httplib::Request& req, httplib::Response& res) {
    Query q;
    if (req.has_param("q") && !ParseQuery(req.get_param_value("q"), q))
      return GoogleError(res, 400, "Invalid Value", "invalid");
    std::string f = req.has_param("fields") ? req.get_param_value("fields") : "kind,files(kind,id,name,mimeType)";
    FieldTree t;
    size_t i = 0;
    if (!ParseFields(f, i, t) || i != f.size()) return GoogleError(res, 400, "Invalid field selection", "invalidParameter");
    // Only the list's own fields are allowed at the top level, and files(...) may name only file
    // fields.
    for (const auto& [k, sub] : t.kids) {
      if (k != "files" && k != "nextPageToken" && k != "kind" && k != "incompleteSearch")
        return GoogleError(res, 400, "Invalid field selection " + k, "invalidParameter");
      if (k == "files" && !ValidFileSelection(sub)) return GoogleError(res, 400, "Invalid field selection", "invalidParameter");
    }
    size_t pageSize = req.has_param("pageSize") ? std::stoul(req.get_param_value("pageSize")) : 100;
    size_t start = req.has_param("pageToken") ? std::stoul(req.get_param_value("pageToken")) : 0;
    std::vector<const FakeFile*> hits;
    for (const auto& id : order) {
      auto it = files.find(id);
      if (it == files.end()) continue;
      const FakeFile& ff = it->second;
      // "root" is mapped to kRootID, matching how parents are stored.
      std::string parent = q.parent ? (*q.parent == "root" ? std::string(kRootID) : *q.parent) : "";
      if (q.name && ff.name != *q.name) continue;
      if (q.mimeType && ff.mimeType != *q.mimeType) continue;
      if (q.parent && std::find(ff.parents.begin(), ff.parents.end(), parent) == ff.parents.end()) continue;
      if (q.trashed && ff.trashed != *q.trashed) continue;
      hits.push_back(&ff);
    }
    json arr = json::array();
    for (size_t k = start; k < hits.size() && k < start + pageSize; ++k) arr.push_back(FileJSON(*hits[k]));
    json j = {{"kind", "drive#fileList"}, {"incompleteSearch", false}, {"files", arr}};
    if (start + pageSize < hits.size()) j["nextPageToken"] = std::to_string(start + pageSize);
    res.set_content(Apply(j, t).dump(), "application/json");
  }

  // parents, when present, must be an array of strings, each naming root, kRootID or an existing
  // file. A wrong shape gets 400, an unknown id gets 404, and the answer is written before
  // returning false.
  bool ParentsExist(const json& meta, httplib::Response& res) {
    if (auto p = meta.find("parents"); p != meta.end()) {
      if (!p->is_array()) {
        GoogleError(res, 400, "Invalid parents", "invalid");
        return false;
      }
      for (const auto& id : *p) {
        if (!id.is_string() || (id != "root" && id != kRootID && !files.count(id.get<std::string>()))) {
          GoogleError(res, 404, "File not found: " + id.dump() + ".", "notFound");
          return false;
        }
      }
    }
    return true;
  }

  // Maps "root" to kRootID. Callers run ParentsExist first, which guarantees every entry is a
  // string. Without parents it returns an empty list, which Create turns into the root.
  static std::vector<std::string> Parents(const json& meta) {
    std::vector<std::string> out;
    if (auto p = meta.find("parents"); p != meta.end() && p->is_array())
      for (const auto& id : *p) out.push_back(id == "root" ? std::string(kRootID) : id.get<std::string>());
    return out;
  }

  // Creates a file from metadata alone with no content, for example a folder. When mimeType is
  // absent it defaults to application/octet-stream.
  void CreateMeta(const httplib::Request& req, httplib::Response& res) {
    json meta = json::parse(req.body, nullptr, false);
    if (!meta.is_object()) return GoogleError(res, 400, "Invalid JSON payload", "parseError");
    FieldTree t;
    if (!FileFields(req, res, t) || !ParentsExist(meta, res)) return;
    FakeFile f;
    f.name = JSONText(meta, "name");
    f.mimeType = meta.contains("mimeType") ? JSONText(meta, "mimeType") : "application/octet-stream";
    f.parents = Parents(meta);
    std::string id = Create(std::move(f));
    res.set_content(Apply(FileJSON(files[id]), t).dump(), "application/json");
  }

  // With alt=media it answers the raw content; otherwise it answers the metadata, trimmed by
  // fields.
  void GetFile(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    auto it = files.find(id);
    if (it == files.end()) return GoogleError(res, 404, "File not found: " + id + ".", "notFound");
    if (req.get_param_value("alt") == "media") {
      const std::string& c = it->second.content;
      if (ignoreRange && !req.get_header_value("Range").empty()) {
        // httplib answers ranges by itself; a chunked answer escapes that,
        // the way a server that ignores Range sends the whole file with 200.
        auto body = std::make_shared<std::string>(c);
        res.set_chunked_content_provider("application/octet-stream", [body](size_t, httplib::DataSink& sink) {
          sink.write(body->data(), body->size());
          sink.done();
          return true;
        });
        res.status = 200;
        return;
      }
      // httplib cuts a ranged answer (206 and Content-Range) from the whole body.
      res.set_content(c, "application/octet-stream");
      return;
    }
    FieldTree t;
    if (!FileFields(req, res, t)) return;
    res.set_content(Apply(FileJSON(it->second), t).dump(), "application/json");
  }

  // name and trashed come from the JSON body. parents change only through removeParents, a comma
  // list, and addParents, a single id. Removal runs first, so removeParents=A&addParents=B moves a
  // file from A to B. Every successful patch gets a new stamp and a change entry, even when
  // nothing changed.
  void PatchFile(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    auto it = files.find(id);
    if (it == files.end()) return GoogleError(res, 404, "File not found: " + id + ".", "notFound");
    json meta = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!meta.is_object()) return GoogleError(res, 400, "Invalid JSON payload", "parseError");
    FieldTree t;
    if (!FileFields(req, res, t)) return;
    if (meta.contains("parents")) return GoogleError(res, 403, "The parents field is not directly writable in update requests. Use the addParents and removeParents parameters instead.", "fieldNotWritable");
    FakeFile& f = it->second;
    if (meta.contains("name")) f.name = JSONText(meta, "name");
    if (auto tr = meta.find("trashed"); tr != meta.end()) f.trashed = tr->get<bool>();
    if (req.has_param("removeParents")) {
      std::string list = req.get_param_value("removeParents");
      size_t p = 0;
      // The "<=" means the element after the last comma is also removed.
      while (p <= list.size()) {
        size_t c = list.find(',', p);
        if (c == std::string::npos) c = list.size();
        std::string one = list.substr(p, c - p);
        f.parents.erase(std::remove(f.parents.begin(), f.parents.end(), one), f.parents.end());
        p = c + 1;
      }
    }
    if (req.has_param("addParents")) {
      std::string add = req.get_param_value("addParents");
      if (add != kRootID && !files.count(add)) return GoogleError(res, 404, "File not found: " + add + ".", "notFound");
      f.parents.push_back(add);
    }
    f.modifiedTime = Stamp();
    Touch(id);
    res.set_content(Apply(FileJSON(f), t).dump(), "application/json");
  }

  // The id stays in order and is skipped by later listings. The change is logged as a removal.
  void DeleteFile(httplib::Response& res, const std::string& id) {
    if (!files.erase(id)) return GoogleError(res, 404, "File not found: " + id + ".", "notFound");
    Touch(id, true);
    res.status = 204;
  }

  // Records "type:role" on the file. The answer's permission id is a fixed value.
  void Permission(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    auto it = files.find(id);
    if (it == files.end()) return GoogleError(res, 404, "File not found: " + id + ".", "notFound");
    json p = json::parse(req.body, nullptr, false);
    std::string type = JSONText(p, "type"), role = JSONText(p, "role");
    if (type.empty() || role.empty()) return GoogleError(res, 400, "The permission type field is required.", "required");
    it->second.permissions.push_back(type + ":" + role);
    res.set_content(json({{"id", "anyoneWithLink"}}).dump(), "application/json");
  }

  // pageToken is an index into changes and must be fully numeric. Example with 5 changes and a
  // page size of 2: token "1" returns entries 1 and 2 with nextPageToken "3", and token "3"
  // returns entries 3 and 4 with newStartPageToken "5". A missing token is empty and fails to
  // parse, which gives 400.
  void ListChanges(const httplib::Request& req, httplib::Response& res) {
    std::string tok = req.get_param_value("pageToken");
    size_t start = 0;
    try {
      size_t used = 0;
      start = std::stoul(tok, &used);
      // "12x" is refused, because stoul consumed fewer characters than the token holds.
      if (used != tok.size()) throw std::invalid_argument("token");
    } catch (...) {
      return GoogleError(res, 400, "Invalid Value", "invalid");
    }
    // No selection returns the whole change list.
    std::string f = req.has_param("fields") ? req.get_param_value("fields") : "";
    FieldTree t;
    size_t i = 0;
    if (!ParseFields(f, i, t) || i != f.size()) return GoogleError(res, 400, "Invalid field selection", "invalidParameter");
    // A changes(file(...)) selection is checked against the file fields.
    if (auto c = t.kids.find("changes"); c != t.kids.end())
      if (auto fl = c->second.kids.find("file"); fl != c->second.kids.end() && !ValidFileSelection(fl->second))
        return GoogleError(res, 400, "Invalid field selection", "invalidParameter");
    json arr = json::array();
    size_t k = start;
    for (; k < changes.size() && k < start + changesPageSize; ++k) {
      const Change& c = changes[k];
      json j = {{"kind", "drive#change"}, {"changeType", "file"}, {"fileId", c.fileID}, {"removed", c.removed}};
      auto it = files.find(c.fileID);
      // The file is shown as it is now, not as it was at that change. If the file has since been
      // deleted, the entry says removed even when it recorded an edit.
      if (!c.removed && it != files.end()) j["file"] = FileJSON(it->second);
      else j["removed"] = true;
      arr.push_back(j);
    }
    json out = {{"kind", "drive#changeList"}, {"changes", arr}};
    if (k < changes.size()) out["nextPageToken"] = std::to_string(k);
    else out["newStartPageToken"] = std::to_string(changes.size());
    res.set_content(Apply(out, t).dump(), "application/json");
  }

  // ---- uploads ----
  void Finish(UploadSession& s, httplib::Response& res, const std::string& fields) {
    FakeFile* f = nullptr;
    if (s.fileID.empty()) {
      FakeFile nf;
      nf.name = JSONText(s.meta, "name");
      nf.mimeType = "application/octet-stream";
      nf.parents = Parents(s.meta);
      nf.content = std::move(s.data);
      s.fileID = Create(std::move(nf));
      f = &files[s.fileID];
    } else {
      f = &files[s.fileID];
      if (s.meta.contains("name")) f->name = JSONText(s.meta, "name");
      f->content = std::move(s.data);
      f->modifiedTime = Stamp();
      Touch(s.fileID);
    }
    s.doneID = s.fileID;
    FieldTree t;
    size_t i = 0;
    ParseFields(fields, i, t);
    res.status = 200;
    res.set_content(Apply(FileJSON(*f), t).dump(), "application/json");
  }

  // Google refuses a file the account's room cannot take before keeping
  // any of it.
  bool RefuseOverQuota(int64_t size, httplib::Response& res) {
    if (!limit || usage + size <= *limit) return false;
    GoogleError(res, 403, "The user's Drive storage quota has been exceeded.", "storageQuotaExceeded");
    return true;
  }

  // Expects multipart/related with exactly two parts, JSON metadata and then the media. A CRLF is
  // put in front of the body so that the first delimiter matches the same "\r\n--boundary" pattern
  // as every later one.
  void Multipart(const httplib::Request& req, httplib::Response& res, const std::string& existing) {
    std::string ct = req.get_header_value("Content-Type");
    auto bpos = ct.find("boundary=");
    if (!ct.starts_with("multipart/related") || bpos == std::string::npos)
      return GoogleError(res, 400, "Bad content type", "badContent");
    std::string delim = "\r\n--" + ct.substr(bpos + 9);
    std::string body = "\r\n" + req.body;
    std::vector<std::string> parts;
    size_t p = body.find(delim);
    while (p != std::string::npos) {
      size_t after = p + delim.size();
      // "--" right after a delimiter closes the body.
      if (body.compare(after, 2, "--") == 0) break;
      if (body.compare(after, 2, "\r\n") != 0) return GoogleError(res, 400, "Malformed multipart body", "badContent");
      // The media part may contain anything except the delimiter itself.
      size_t next = body.find(delim, after + 2);
      if (next == std::string::npos) return GoogleError(res, 400, "Malformed multipart body", "badContent");
      std::string part = body.substr(after + 2, next - after - 2);
      auto hdrEnd = part.find("\r\n\r\n");
      if (hdrEnd == std::string::npos) return GoogleError(res, 400, "Malformed multipart part", "badContent");
      parts.push_back(part.substr(hdrEnd + 4));
      p = next;
    }
    if (parts.size() != 2) return GoogleError(res, 400, "Expected metadata and media", "badContent");
    UploadSession s;
    s.meta = json::parse(parts[0], nullptr, false);
    if (!s.meta.is_object()) return GoogleError(res, 400, "Invalid JSON payload", "parseError");
    // An update must name an existing file and may not set parents. A creation instead has its
    // parents checked for existence.
    if (!existing.empty()) {
      if (!files.count(existing)) return GoogleError(res, 404, "File not found: " + existing + ".", "notFound");
      if (s.meta.contains("parents")) return GoogleError(res, 403, "The parents field is not directly writable in update requests.", "fieldNotWritable");
    } else if (!ParentsExist(s.meta, res)) {
      return;
    }
    FieldTree t;
    if (!FileFields(req, res, t)) return;
    // The quota is checked after all validation and before anything is stored, so a refused upload
    // leaves no trace.
    if (RefuseOverQuota(static_cast<int64_t>(parts[1].size()), res)) return;
    s.fileID = existing;
    s.data = parts[1];
    Finish(s, res, req.has_param("fields") ? req.get_param_value("fields") : "kind,id,name,mimeType");
  }

  // Validates the request the way Multipart does, then stores the session and answers with its
  // upload URL in Location. An empty body means no metadata. When X-Upload-Content-Length is given
  // and positive, the quota is checked up front.
  void StartResumable(const httplib::Request& req, httplib::Response& res, const std::string& existing) {
    UploadSession s;
    s.meta = json::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!s.meta.is_object()) return GoogleError(res, 400, "Invalid JSON payload", "parseError");
    if (!existing.empty() && !files.count(existing))
      return GoogleError(res, 404, "File not found: " + existing + ".", "notFound");
    if (existing.empty() && !ParentsExist(s.meta, res)) return;
    FieldTree t;
    if (!FileFields(req, res, t)) return;
    s.fileID = existing;
    s.fields = req.has_param("fields") ? req.get_param_value("fields") : "kind,id,name,mimeType";
    if (req.has_header("X-Upload-Content-Length")) s.total = std::stoll(req.get_header_value("X-Upload-Content-Length"));
    if (s.total > 0 && RefuseOverQuota(s.total, res)) return;
    std::string sid = NextID("session-");
    // Sessions are only ever added. A finished session stays in the map, so a status query after
    // completion still finds doneID.
    sessions[sid] = s;
    res.status = 200;
    res.set_header("Location", base + "/upload/drive/v3/files?uploadType=resumable&upload_id=" + sid);
  }

  // Range gives the last held byte as an inclusive index: 262144 bytes held gives
  // "bytes=0-262143". With nothing held, no Range header is sent, which means the client starts
  // again from 0.
  void Answer308(const UploadSession& s, httplib::Response& res) {
    res.status = 308;
    if (!s.data.empty() && rangeOn308) res.set_header("Range", "bytes=0-" + std::to_string(s.data.size() - 1));
  }

  void Chunk(const httplib::Request& req, httplib::Response& res) {
    auto it = sessions.find(req.get_param_value("upload_id"));
    if (it == sessions.end()) return GoogleError(res, 404, "No such upload session", "notFound");
    UploadSession& s = it->second;
    std::string cr = req.get_header_value("Content-Range");
    long long a = 0, b = 0, total = 0;
    // The query form is tried first, because the data form would not parse it.
    bool query = std::sscanf(cr.c_str(), "bytes */%lld", &total) == 1;
    if (!query && std::sscanf(cr.c_str(), "bytes %lld-%lld/%lld", &a, &b, &total) != 3)
      return GoogleError(res, 400, "Invalid Content-Range " + cr, "badRequest");
    if (s.total >= 0 && total != s.total) return GoogleError(res, 400, "Content-Range total does not match", "badRequest");
    s.total = total;
    auto fault = TakeFault(req, !query);
    if (query) {
      if (ApplyFault(fault, res)) return;
      if (!s.doneID.empty()) {
        res.set_content(Apply(FileJSON(files[s.doneID]), FieldTree{}).dump(), "application/json");
        return;
      }
      return Answer308(s, res);
    }
    // The body length must equal b - a + 1, a may not lie past the bytes held (resent bytes may
    // overlap, but no gap is allowed), and b must fall inside total.
    if (static_cast<long long>(req.body.size()) != b - a + 1 || a > static_cast<long long>(s.data.size()) || b >= total)
      return GoogleError(res, 400, "Content-Range does not match the body or the stored bytes", "badRequest");
    // A non-final chunk must be a whole multiple of 256 KiB; the final chunk may be any size.
    if (b + 1 < total && (b - a + 1) % (256 * 1024) != 0)
      return GoogleError(res, 400, "Non-final chunks must be a multiple of 262144 bytes", "badRequest");
    // Bytes the session already holds are not stored twice.
    size_t skip = static_cast<size_t>(static_cast<long long>(s.data.size()) - a);
    if (s.data.capacity() < static_cast<size_t>(total)) s.data.reserve(static_cast<size_t>(total));
    if (fault) {
      // keepBytes stores part of the chunk before failing, so the client has to query to learn how
      // much was kept.
      if (fault->keepBytes > 0) s.data.append(req.body, skip, static_cast<size_t>(fault->keepBytes));
      // A 308 fault is the server keeping only part of a chunk, and saying so.
      if (fault->status == 308 && !fault->drop) return Answer308(s, res);
      ApplyFault(fault, res);
      return;
    }
    s.data.append(req.body, skip);
    // The upload is complete once the bytes held equal total.
    if (static_cast<long long>(s.data.size()) == total) return Finish(s, res, s.fields);
    Answer308(s, res);
  }
};

// Registers the routes, binds to a free loopback port, starts the listening thread and waits until
// it runs.
FakeGoogle::FakeGoogle() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  auto& svr = m.svr;
  // Every route holds the lock for its whole run, and records its status before the lock is
  // released.
  auto guard = [this](auto fn) {
    return [this, fn](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(impl_->mu);
      fn(req, res);
      impl_->Record(req, res.status);
    };
  };
  // Faults apply to every route but the resumable session's own PUT, which
  // handles them itself (it may keep part of a chunk first).
  auto api = [this, guard](auto fn, bool needsAuth = true) {
    return guard([this, fn, needsAuth](const httplib::Request& req, httplib::Response& res) {
      if (impl_->ApplyFault(impl_->TakeFault(req, false), res)) return;
      if (needsAuth && !impl_->Authorized(req, res)) return;
      // A batch counts by its calls, each when it is answered.
      if (req.path.starts_with("/drive/") && !impl_->WithinRate())
        return GoogleError(res, 429, "Rate Limit Exceeded", "rateLimitExceeded");
      fn(req, res);
    });
  };

  svr.Get("/o/oauth2/auth", guard([this](const httplib::Request& req, httplib::Response& res) {
            impl_->Consent(req, res, clientID);
          }));
  svr.Post("/token", api(
                         [this](const httplib::Request& req, httplib::Response& res) {
                           // The lock is released during the delay so other requests can be served
                           // meanwhile. It is relocked before the token state is touched, and
                           // guard's lock_guard unlocks it at the end.
                           auto delay = impl_->tokenDelay;
                           if (delay.count()) {
                             impl_->mu.unlock();
                             std::this_thread::sleep_for(delay);
                             impl_->mu.lock();
                           }
                           impl_->TokenEndpoint(req, res, clientID, clientSecret);
                         },
                         false));
  svr.Get("/drive/v3/about", api([this](const auto& req, auto& res) { impl_->About(req, res); }));
  svr.Get("/drive/v3/files", api([this](const auto& req, auto& res) { impl_->ListFiles(req, res); }));
  svr.Post("/drive/v3/files", api([this](const auto& req, auto& res) { impl_->CreateMeta(req, res); }));
  // ([^/]+) matches one path segment, so the permissions path reaches its own route.
  svr.Get(R"(/drive/v3/files/([^/]+))",
          api([this](const auto& req, auto& res) { impl_->GetFile(req, res, req.matches[1]); }));
  svr.Patch(R"(/drive/v3/files/([^/]+))",
            api([this](const auto& req, auto& res) { impl_->PatchFile(req, res, req.matches[1]); }));
  svr.Delete(R"(/drive/v3/files/([^/]+))",
             api([this](const auto& req, auto& res) { impl_->DeleteFile(res, req.matches[1]); }));
  svr.Post(R"(/drive/v3/files/([^/]+)/permissions)",
           api([this](const auto& req, auto& res) { impl_->Permission(req, res, req.matches[1]); }));
  svr.Post("/batch/drive/v3", api([this](const auto& req, auto& res) { impl_->Batch(req, res); }));
  // The start token is the current number of changes, so listing from it shows only later changes.
  svr.Get("/drive/v3/changes/startPageToken", api([this](const auto&, auto& res) {
            res.set_content(json({{"kind", "drive#startPageToken"},
                                  {"startPageToken", std::to_string(impl_->changes.size())}})
                                .dump(),
                            "application/json");
          }));
  svr.Get("/drive/v3/changes", api([this](const auto& req, auto& res) { impl_->ListChanges(req, res); }));
  // Picks the upload style from uploadType. An empty existing id means a new file.
  auto upload = [this](const httplib::Request& req, httplib::Response& res, const std::string& existing) {
    std::string type = req.get_param_value("uploadType");
    if (type == "multipart") return impl_->Multipart(req, res, existing);
    if (type == "resumable") return impl_->StartResumable(req, res, existing);
    GoogleError(res, 400, "Invalid uploadType", "invalid");
  };
  svr.Post("/upload/drive/v3/files", api([upload](const auto& req, auto& res) { upload(req, res, ""); }));
  svr.Patch(R"(/upload/drive/v3/files/([^/]+))",
            api([upload](const auto& req, auto& res) { upload(req, res, req.matches[1]); }));
  // The PUT goes through guard only, with no api fault, token or rate check. Chunk applies faults
  // itself, and the upload_id alone selects the session.
  svr.Put("/upload/drive/v3/files", guard([this](const auto& req, auto& res) { impl_->Chunk(req, res); }));

  // Binds to any free port on loopback.
  int port = svr.bind_to_any_port("127.0.0.1");
  base_ = "http://127.0.0.1:" + std::to_string(port);
  m.base = base_;
  // Waits until the server reports it is running, so the first request does not race the thread's
  // start.
  thread_ = std::thread([this] { impl_->svr.listen_after_bind(); });
  while (!svr.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Stops the server, which lets listen return, and then joins the thread.
FakeGoogle::~FakeGoogle() {
  impl_->svr.stop();
  if (thread_.joinable()) thread_.join();
}

// Points every endpoint at this fake. The built-in client is cleared and Getenv returns empty, so
// only a saved client file supplies credentials. Sleep records each wait without waiting, and
// reports false once ctx is done.
GoogleSettings FakeGoogle::Settings() {
  GoogleSettings s;
  s.AuthURL = base_ + "/o/oauth2/auth";
  s.TokenURL = base_ + "/token";
  s.APIBase = base_;
  s.UploadBase = base_;
  s.DriveWebBase = base_ + "/web";
  s.ConsoleBase = base_ + "/console";
  s.ConsoleDriveAPIPage = base_ + "/console/apis/library/drive.googleapis.com";
  s.BuiltInClientID.clear();
  s.BuiltInClientSecret.clear();
  s.Getenv = [](const std::string&) { return std::string(); };
  s.Sleep = [this](const base::Context& ctx, std::chrono::milliseconds d) {
    std::lock_guard lock(impl_->mu);
    impl_->sleeps.push_back(d);
    return !ctx.Done();
  };
  s.MetadataLimits = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(10)};
  s.TransferLimits = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::milliseconds(0)};
  s.UploadLimits = {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(20)};
  return s;
}

std::vector<std::chrono::milliseconds> FakeGoogle::Sleeps() {
  std::lock_guard lock(impl_->mu);
  return impl_->sleeps;
}

// An installed-app client JSON naming the fake's client and endpoints, the same values that
// Consent and TokenEndpoint check.
std::string FakeGoogle::ClientFile() const {
  json j = {{"installed",
             {{"client_id", clientID},
              {"project_id", "fake-project"},
              {"auth_uri", base_ + "/o/oauth2/auth"},
              {"token_uri", base_ + "/token"},
              {"client_secret", clientSecret},
              {"redirect_uris", {"http://localhost"}}}}};
  return j.dump();
}

// Fetches the auth URL once, as a browser would, and returns the Location redirect without
// following it. On failure it returns a string that starts with "error:".
std::string FakeGoogle::Consent(const std::string& authURL) {
  HttpRequest req;
  req.url = authURL;
  auto resp = DoHTTP(base::Context::Background(), req, HttpLimits{});
  if (!resp) return "error: " + resp.error().message();
  if (resp->status != 302) return "error: HTTP " + std::to_string(resp->status) + ": " + resp->body;
  return resp->Header("Location");
}

// Existing tokens fail from now on; tokens minted later by a refresh are valid.
void FakeGoogle::ExpireAccessTokens() {
  std::lock_guard lock(impl_->mu);
  for (auto& [k, v] : impl_->accessTokens) v = true;
}
// Refresh grants now fail and every access token is expired, so only a new code exchange signs the
// client in again.
void FakeGoogle::RevokeRefreshTokens() {
  std::lock_guard lock(impl_->mu);
  impl_->refreshTokens.clear();
  for (auto& [k, v] : impl_->accessTokens) v = true;
}
void FakeGoogle::SetAccessTokenLifetime(int64_t seconds) {
  std::lock_guard lock(impl_->mu);
  impl_->lifetime = seconds;
}
void FakeGoogle::SetRotateRefreshToken(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->rotate = on;
}
int FakeGoogle::RefreshCount() {
  std::lock_guard lock(impl_->mu);
  return impl_->refreshes;
}
int FakeGoogle::ExchangeCount() {
  std::lock_guard lock(impl_->mu);
  return impl_->exchanges;
}
void FakeGoogle::SetTokenDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(impl_->mu);
  impl_->tokenDelay = d;
}

std::string FakeGoogle::AddFolder(const std::string& name, const std::string& parent) {
  std::lock_guard lock(impl_->mu);
  FakeFile f;
  f.name = name;
  f.mimeType = kFolderMimeType;
  f.parents = {parent};
  return impl_->Create(std::move(f));
}

std::string FakeGoogle::AddFile(const std::string& name, const std::string& parent, const std::string& content) {
  std::lock_guard lock(impl_->mu);
  FakeFile f;
  f.name = name;
  f.mimeType = "text/plain";
  f.parents = {parent};
  f.content = content;
  return impl_->Create(std::move(f));
}

std::optional<FakeFile> FakeGoogle::File(const std::string& id) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->files.find(id);
  if (it == impl_->files.end()) return std::nullopt;
  return it->second;
}

// Unlike ChangeFile, this gives no new stamp and no change entry, so the edit stays invisible to
// ListChanges. at throws for an unknown id.
void FakeGoogle::Update(const std::string& id, const std::function<void(FakeFile&)>& change) {
  std::lock_guard lock(impl_->mu);
  change(impl_->files.at(id));
}

// Returns false for an unknown id. Otherwise the edit gets a new stamp and a change entry, as an
// edit through the API would.
bool FakeGoogle::ChangeFile(const std::string& id, const std::function<void(FakeFile&)>& change) {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->files.find(id);
  if (it == impl_->files.end()) return false;
  change(it->second);
  it->second.modifiedTime = impl_->Stamp();
  impl_->Touch(id);
  return true;
}

// Copies of the live files in creation order.
std::vector<FakeFile> FakeGoogle::Files() {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeFile> out;
  for (const auto& id : impl_->order) {
    auto it = impl_->files.find(id);
    if (it != impl_->files.end()) out.push_back(it->second);
  }
  return out;
}

void FakeGoogle::SetQuota(std::optional<int64_t> limit, int64_t usage) {
  std::lock_guard lock(impl_->mu);
  impl_->limit = limit;
  impl_->usage = usage;
}
void FakeGoogle::SetEmail(std::string email) {
  std::lock_guard lock(impl_->mu);
  impl_->email = std::move(email);
}
void FakeGoogle::SetAboutFails(int status) {
  std::lock_guard lock(impl_->mu);
  impl_->aboutFails = status;
}
void FakeGoogle::SetRangeOn308(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->rangeOn308 = on;
}
void FakeGoogle::SetIgnoreRange(bool on) {
  std::lock_guard lock(impl_->mu);
  impl_->ignoreRange = on;
}
void FakeGoogle::SetChangesPageSize(size_t n) {
  std::lock_guard lock(impl_->mu);
  impl_->changesPageSize = n;
}
void FakeGoogle::AddFault(Fault f) {
  std::lock_guard lock(impl_->mu);
  impl_->faults.push_back(std::move(f));
}
// Clears the call history, so the new limit starts with an empty window.
void FakeGoogle::SetRateLimit(int calls, std::chrono::milliseconds window) {
  std::lock_guard l(impl_->mu);
  impl_->rateCalls = calls;
  impl_->rateWindow = window;
  impl_->recentCalls.clear();
}

void FakeGoogle::ClearFaults() {
  std::lock_guard lock(impl_->mu);
  impl_->faults.clear();
}
std::vector<SeenRequest> FakeGoogle::Requests() {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}
void FakeGoogle::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
}
int FakeGoogle::SessionCount() {
  std::lock_guard lock(impl_->mu);
  return static_cast<int>(impl_->sessions.size());
}

// Runs the whole sign-in: save the client file, build the auth URL, pass consent, and exchange the
// returned code and state. The callback address only has to match between consent and exchange;
// the fake never contacts it.
base::Status SignInWithFake(FakeGoogle& fake, Client& client) {
  if (auto st = client.SaveCredentials(fake.ClientFile()); !st) return st;
  auto url = client.AuthURL("http://127.0.0.1:8787/api/oauth/callback");
  if (!url) return base::Fail(url.error());
  std::string back = fake.Consent(*url);
  if (back.find('?') == std::string::npos) return base::Fail("consent failed: " + back);
  auto q = QueryOf(back);
  return client.ExchangeCode(base::Context::Background(), q["code"], q["state"]);
}

std::map<std::string, std::string> QueryOf(const std::string& url) {
  std::map<std::string, std::string> out;
  auto q = url.find('?');
  if (q == std::string::npos) return out;
  std::string_view rest = std::string_view(url).substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto kv = rest.substr(0, amp);
    auto eq = kv.find('=');
    out[URLUnescape(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : URLUnescape(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

}  // namespace halvora::gdrive::testing
