// The Drive v3 operations of the Google client, as plain HTTPS calls with
// JSON bodies: quota, folders, downloads, trash, share links, moves and the
// change feed. Uploads live in google_upload.cpp.
//
// Every operation takes the session first and works without the client's
// lock, so a sign-out during a call does not cut off requests already sent.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/log.h"
#include "gdrive/google_client.h"
#include "gdrive/google_json.h"
#include "gdrive/google_session.h"

namespace halvora::gdrive {

using nlohmann::json;

namespace {

// The fields asked for on every file listing; ListChanges also adds trashed, which FileFromJSON
// reads.
const char kFileFields[] = "id,name,mimeType,size,md5Checksum,modifiedTime,parents";

// The id is URL-escaped so a slash, question mark or percent sign in it cannot change the request
// path.
std::string FilePath(const std::string& id) { return "/drive/v3/files/" + URLEscape(id); }

// A missing or unparsable modifiedTime falls back to now. The result is whole seconds since the
// epoch.
int64_t ModifiedSeconds(const json& f, SystemTime now) {
  auto tp = ParseRFC3339(JSONText(f, "modifiedTime"));
  auto t = tp ? *tp : now;
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// ParentID is only the first parent, and only when that entry is a string. An absent size reads as
// 0, and a folder is recognised by its MIME type alone.
RemoteFile FileFromJSON(const json& f, SystemTime now) {
  RemoteFile r;
  r.ID = JSONText(f, "id");
  r.Name = JSONText(f, "name");
  if (auto p = f.find("parents"); p != f.end() && p->is_array() && !p->empty() && (*p)[0].is_string())
    r.ParentID = (*p)[0].get<std::string>();
  r.IsDir = JSONText(f, "mimeType") == kFolderMimeType;
  r.Size = JSONInt64(f, "size").value_or(0);
  r.MD5Checksum = JSONText(f, "md5Checksum");
  r.ModifiedAt = ModifiedSeconds(f, now);
  r.Trashed = JSONBool(f, "trashed");
  return r;
}

}  // namespace

// Puts a backslash before each backslash and single quote so the value stays one Drive query
// string literal. For example, a\b'c becomes a\\b\'c.
std::string EscapeQueryLiteral(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The request is built inside a callback that Do calls whenever it needs one. Nothing in it may
// depend on an earlier attempt; DownloadRange resets its buffers inside the same kind of callback.
base::Result<json> Client::apiCall(const Context& ctx, Session& s, const std::string& method,
                                   const std::string& pathAndQuery, const json* body) {
  auto resp = s.Do(
      ctx,
      [&] {
        HttpRequest r;
        r.method = method;
        r.url = settings_.APIBase + pathAndQuery;
        if (body) {
          r.body = body->dump();
          r.hasBody = true;
          r.headers.emplace_back("Content-Type", "application/json; charset=UTF-8");
        }
        return r;
      },
      settings_.MetadataLimits);
  if (!resp) return base::Fail(resp.error());
  // A non-2xx answer becomes DriveAPIError, whose kind lets callers tell not-found from other
  // failures.
  if (resp->status < 200 || resp->status > 299) return base::Fail(DriveAPIError(*resp));
  // An empty body, as a DELETE can return, is a success with a null value rather than a parse
  // error.
  if (resp->body.empty()) return json(nullptr);
  // Parsing without exceptions marks a malformed body as discarded, which is turned into an error
  // instead of a throw.
  json j = json::parse(resp->body, nullptr, false);
  if (j.is_discarded()) return base::Fail("drive api: the answer is not JSON");
  return j;
}

Result<QuotaInfo> Client::StorageQuota(const Context& ctx) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  auto j = apiCall(ctx, **s, "GET", "/drive/v3/about?fields=" + URLEscape("storageQuota,user"), nullptr);
  if (!j) return base::Fail(j.error());
  QuotaInfo q;
  q.Provider = Name();
  json sq = j->value("storageQuota", json::object());
  q.UsedBytes = JSONInt64(sq, "usage").value_or(0);
  if (auto limit = JSONInt64(sq, "limit")) {
    q.LimitBytes = *limit;
    // Free space is clamped at 0 when usage is over the limit: a limit of 100 with 120 used gives
    // 0, not -20.
    q.FreeBytes = std::max<int64_t>(0, q.LimitBytes - q.UsedBytes);
  } else {
    // No limit in the answer means unlimited storage, not a full drive: the
    // limit stays 0 ("unknown") and nothing reads as out of space.
    q.FreeBytes = std::numeric_limits<int64_t>::max() - std::max<int64_t>(0, q.UsedBytes);
  }
  if (auto u = j->find("user"); u != j->end()) q.UserEmail = JSONText(*u, "emailAddress");
  rememberRoom(*s, q);
  if (!q.UserEmail.empty()) {
    // A start-up that could not reach Google leaves the address unknown.
    std::unique_lock lock(mu_);
    // The address is stored only if this session is still the current one and no address is known
    // yet. A sign-out or new sign-in during the call leaves it alone.
    if (session_ == *s && userEmail_.empty()) userEmail_ = q.UserEmail;
  }
  return q;
}

Result<std::string> Client::EnsureRootFolder(const Context& ctx, const std::string& name) {
  // The lock makes lookup-then-create one step, so two callers cannot both create the folder. It
  // is tried every 20ms so a cancelled or expired context stops the wait.
  std::unique_lock once(rootFolderMu_, std::defer_lock);
  while (!once.try_lock_for(std::chrono::milliseconds(20))) {
    if (ctx.Cancelled()) return base::Fail("context canceled", base::ErrorKind::kCancelled);
    if (ctx.Expired()) return base::Fail("context deadline exceeded", base::ErrorKind::kTimeout);
  }
  auto s = service();
  if (!s) return base::Fail(s.error());
  // Only a folder named exactly so, directly in the Drive root and not in the trash, counts; the
  // name is escaped for the query literal.
  std::string q = "name = '" + EscapeQueryLiteral(name) + "' and mimeType = '" + kFolderMimeType +
                  "' and 'root' in parents and trashed = false";
  auto j = apiCall(ctx, **s, "GET",
                   "/drive/v3/files?q=" + URLEscape(q) + "&fields=" + URLEscape("files(id,name)") + "&pageSize=1",
                   nullptr);
  if (!j) return base::Fail(j.error());
  if (auto f = j->find("files"); f != j->end() && f->is_array() && !f->empty()) {
    std::string id = JSONText((*f)[0], "id");
    // The first match is used; a match with an empty id falls through to creating a new folder.
    if (!id.empty()) return id;
  }
  return CreateFolder(ctx, name, "root");
}

// An empty parentID leaves parents out of the request. Only the new id is asked for back, and its
// absence is an error.
Result<std::string> Client::CreateFolder(const Context& ctx, const std::string& name, const std::string& parentID) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  json meta = {{"name", name}, {"mimeType", std::string(kFolderMimeType)}};
  if (!parentID.empty()) meta["parents"] = json::array({parentID});
  auto j = apiCall(ctx, **s, "POST", "/drive/v3/files?fields=id", &meta);
  if (!j) return base::Fail(j.error());
  std::string id = JSONText(*j, "id");
  if (id.empty()) return base::Fail("drive api: created folder has no id");
  return id;
}

Status Client::DownloadFile(const Context& ctx, const std::string& fileID, const std::string& destPath,
                            const ProgressFn& onProgress) {
  auto s = service();
  if (!s) return base::Fail(s.error());

  // fd, count and localErr are shared by the open helper, the body sink and the checks after the
  // transfer.
  int fd = -1;
  int64_t count = 0;
  std::optional<base::Error> localErr;
  // The destination is made only once the contents start to arrive, so a
  // refused download leaves nothing behind.
  auto open = [&]() -> bool {
    if (fd >= 0) return true;
    auto slash = destPath.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
      if (auto st = base::MakeDirs(destPath.substr(0, slash), 0700); !st) {
        localErr = st.error();
        return false;
      }
    }
    // O_TRUNC empties any earlier file at this path, and 0600 keeps a newly made file owner-only.
    fd = ::open(destPath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      localErr = base::Error::FromErrno("open " + destPath, errno);
      return false;
    }
    return true;
  };
  auto resp = (*s)->Do(
      ctx,
      [&] {
        HttpRequest r;
        r.url = settings_.APIBase + FilePath(fileID) + "?alt=media";
        // Each chunk is written in full, looping over short writes and retrying on EINTR.
        // Returning false stops the transfer, with the reason kept in localErr.
        r.bodySink = [&](const char* data, size_t len, const HttpResponse& head) {
          if (!open()) return false;
          size_t off = 0;
          while (off < len) {
            ssize_t n = ::write(fd, data + off, len - off);
            if (n < 0) {
              if (errno == EINTR) continue;
              localErr = base::Error::FromErrno("write " + destPath, errno);
              return false;
            }
            off += static_cast<size_t>(n);
          }
          count += static_cast<int64_t>(len);
          // Progress is cumulative bytes, together with the length the response head announced.
          if (onProgress) onProgress(count, head.contentLength);
          return true;
        };
        return r;
      },
      settings_.TransferLimits);
  auto closeFd = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
  };
  // A local failure is checked first: the transport error it causes through the stopped sink says
  // less than the local cause.
  if (localErr) {
    closeFd();
    return base::Fail(*localErr);
  }
  if (!resp) {
    closeFd();
    return base::Fail(resp.error());
  }
  if (resp->status < 200 || resp->status > 299) {
    closeFd();
    return base::Fail(DriveAPIError(*resp));
  }
  // A success with an empty body never called the sink, so the empty file is created here.
  if (!open()) return base::Fail(*localErr);
  // The contents are synced before success is reported, so a completed download is on disk. A
  // failed sync closes the file but leaves it in place.
  if (::fsync(fd) != 0) {
    int e = errno;
    closeFd();
    return base::FailErrno("sync " + destPath, e);
  }
  if (::close(fd) != 0) return base::FailErrno("close " + destPath, errno);
  return {};
}

Result<std::string> Client::DownloadRange(const Context& ctx, const std::string& fileID, int64_t offset,
                                          int64_t length) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  // An empty or negative range returns an empty string without any request.
  if (length <= 0 || offset < 0) return std::string();
  std::string out;
  bool enough = false;
  auto resp = (*s)->Do(
      ctx,
      [&] {
        out.clear();
        enough = false;
        HttpRequest r;
        r.url = settings_.APIBase + FilePath(fileID) + "?alt=media";
        // Range ends are inclusive: an offset of 100 with a length of 50 asks for bytes=100-149.
        r.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1));
        // A server that ignores the range answers 200 with the whole file
        // from byte 0: skip to the offset and stop once the range is in hand.
        auto seen = std::make_shared<int64_t>(0);
        r.bodySink = [&, seen](const char* data, size_t len, const HttpResponse& head) {
          int64_t start = 0;
          if (head.status == 206) {
            // Where the part starts, as the server says ("bytes a-b/total").
            start = offset;
            long long a = 0;
            if (std::sscanf(head.Header("Content-Range").c_str(), "bytes %lld-", &a) == 1) start = a;
          }
          // pos is where this chunk starts in the whole file; only its overlap with [offset,
          // offset+length) is kept. For example, on a 200 answer with offset 100 and length 50, a
          // first chunk of 120 bytes gives from=100 and to=120, so 20 bytes are copied from
          // data+100.
          int64_t pos = start + *seen;
          *seen += static_cast<int64_t>(len);
          int64_t from = std::max(pos, offset);
          int64_t to = std::min(pos + static_cast<int64_t>(len), offset + length);
          if (to > from) out.append(data + (from - pos), static_cast<size_t>(to - from));
          if (static_cast<int64_t>(out.size()) >= length) {
            enough = true;
            // Returning false stops the transfer once the range is complete, which can make Do
            // report a failure; enough marks that case as success.
            return false;
          }
          return true;
        };
        return r;
      },
      settings_.TransferLimits);
  // A failed transfer counts only when the range was not yet complete.
  if (!resp && !enough) return base::Fail(resp.error());
  if (resp && resp->status != 200 && resp->status != 206)
    return base::Fail(base::Sprintf("range download HTTP %ld", resp->status));
  return out;
}

// Sets or clears the trashed flag on the file.
Status Client::setTrashed(const Context& ctx, const std::string& fileID, bool trashed) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  json meta = {{"trashed", trashed}};
  auto j = apiCall(ctx, **s, "PATCH", FilePath(fileID) + "?fields=id", &meta);
  if (!j) {
    // Trashing a file that is already gone has nothing left to do.
    if (trashed && j.error().kind() == base::ErrorKind::kNotFound) return {};
    return base::Fail(j.error());
  }
  return {};
}

Status Client::DeleteFile(const Context& ctx, const std::string& fileID) { return setTrashed(ctx, fileID, true); }

Status Client::RestoreFile(const Context& ctx, const std::string& fileID) { return setTrashed(ctx, fileID, false); }

Status Client::PurgeFile(const Context& ctx, const std::string& fileID) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  auto j = apiCall(ctx, **s, "DELETE", FilePath(fileID), nullptr);
  // A permanent delete of a file that is already gone is also treated as done.
  if (!j && j.error().kind() != base::ErrorKind::kNotFound) return base::Fail(j.error());
  return {};
}

Result<std::string> Client::ShareLink(const Context& ctx, const std::string& fileID, bool anyone) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  // An anyone-with-the-link reader permission is added first, so the link returned can be opened
  // by others. If that fails, no link is returned.
  if (anyone) {
    json perm = {{"type", "anyone"}, {"role", "reader"}};
    auto p = apiCall(ctx, **s, "POST", FilePath(fileID) + "/permissions?fields=id", &perm);
    if (!p) return base::Fail(p.error().Wrap("couldn\u2019t turn on link sharing"));
  }
  auto j = apiCall(ctx, **s, "GET", FilePath(fileID) + "?fields=webViewLink", nullptr);
  if (!j) return base::Fail(j.error());
  std::string link = JSONText(*j, "webViewLink");
  if (!link.empty()) return link;
  // With no webViewLink in the answer, a link is built from DriveWebBase and the escaped id.
  return settings_.DriveWebBase + "/open?id=" + URLEscape(fileID);
}

Status Client::MoveRenameFile(const Context& ctx, const std::string& fileID, const std::string& newParentID,
                              const std::string& newName) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  json meta = json::object();
  // An empty newName keeps the name, and an empty newParentID skips the move, so the PATCH may
  // carry an empty object.
  if (!newName.empty()) meta["name"] = newName;
  std::string query = "?fields=id";
  if (!newParentID.empty()) {
    // Without the parents it has, the new one would only be added beside
    // them: the file would stay in the folder it left, and go with it to the
    // trash. The move fails instead, and is tried again.
    auto cur = apiCall(ctx, **s, "GET", FilePath(fileID) + "?fields=parents", nullptr);
    if (!cur) return base::Fail(cur.error());
    std::string remove;
    if (auto p = cur->find("parents"); p != cur->end() && p->is_array()) {
      for (const auto& id : *p) {
        if (!id.is_string()) continue;
        if (!remove.empty()) remove.push_back(',');
        remove += id.get<std::string>();
      }
    }
    // All current parents are removed in one comma-separated list and the new parent is added in
    // the same PATCH.
    if (!remove.empty()) query += "&removeParents=" + URLEscape(remove);
    query += "&addParents=" + URLEscape(newParentID);
  }
  auto j = apiCall(ctx, **s, "PATCH", FilePath(fileID) + query, &meta);
  if (!j) return base::Fail(j.error());
  return {};
}

Result<std::string> Client::GetStartPageToken(const Context& ctx) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  auto j = apiCall(ctx, **s, "GET", "/drive/v3/changes/startPageToken", nullptr);
  if (!j) return base::Fail(j.error());
  std::string tok = JSONText(*j, "startPageToken");
  // An answer with no token is an error, so callers never store an empty start token.
  if (tok.empty()) return base::Fail("drive api: no start page token in the answer");
  return tok;
}

Result<ChangeBatch> Client::ListChanges(const Context& ctx, const std::string& pageToken) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  ChangeBatch batch;
  // The token passed in is returned unchanged unless a page supplies newStartPageToken. An empty
  // pageToken makes no request at all.
  batch.NewStartToken = pageToken;
  std::string fields = std::string("nextPageToken,newStartPageToken,changes(fileId,removed,file(") + kFileFields +
                       ",trashed))";
  std::string page = pageToken;
  while (!page.empty()) {
    auto j = apiCall(ctx, **s, "GET",
                     "/drive/v3/changes?pageToken=" + URLEscape(page) + "&fields=" + URLEscape(fields), nullptr);
    if (!j) return base::Fail(j.error());
    if (auto ch = j->find("changes"); ch != j->end() && ch->is_array()) {
      for (const auto& c : *ch) {
        auto f = c.find("file");
        if (!JSONBool(c, "removed") && f != c.end() && f->is_object()) {
          batch.Changes.push_back(FileFromJSON(*f, now()));
        } else {
          RemoteFile r;
          r.ID = JSONText(c, "fileId");
          r.Trashed = true;
          batch.Changes.push_back(std::move(r));
        }
      }
    }
    if (auto t = JSONText(*j, "newStartPageToken"); !t.empty()) batch.NewStartToken = t;
    // Pages are followed until an answer has no nextPageToken.
    page = JSONText(*j, "nextPageToken");
  }
  return batch;
}

Result<std::vector<RemoteFile>> Client::ListFolderFiles(const Context& ctx, const std::string& folderID) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  std::string q = "'" + EscapeQueryLiteral(folderID) + "' in parents and trashed = false";
  std::string fields = std::string("nextPageToken,files(") + kFileFields + ")";
  std::vector<RemoteFile> out;
  std::string page;
  // A do-while loop fetches the first page without a token, then follows nextPageToken at 200
  // files a page.
  do {
    std::string path = "/drive/v3/files?q=" + URLEscape(q) + "&fields=" + URLEscape(fields) + "&pageSize=200";
    if (!page.empty()) path += "&pageToken=" + URLEscape(page);
    auto j = apiCall(ctx, **s, "GET", path, nullptr);
    if (!j) return base::Fail(j.error());
    if (auto fs = j->find("files"); fs != j->end() && fs->is_array()) {
      for (const auto& f : *fs) {
        RemoteFile r = FileFromJSON(f, now());
        // ParentID is set to the folder asked about, because FileFromJSON keeps only the first of
        // several parents. Trashed is false because the query leaves trashed files out.
        r.ParentID = folderID;
        r.Trashed = false;
        out.push_back(std::move(r));
      }
    }
    page = JSONText(*j, "nextPageToken");
  } while (!page.empty());
  return out;
}

}  // namespace halvora::gdrive
