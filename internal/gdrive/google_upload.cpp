// Uploads to Google Drive: small files in one multipart request, larger ones
// through Drive's resumable protocol in 8 MiB chunks from one reused buffer.
//
// The resumable loop trusts only what the server says it holds: after a
// failed chunk it asks, and a 308 answer without a Range header means the
// server holds nothing. It gives up when transport errors or 429/5xx answers
// repeat, and also when the server's offset stops moving forward, so a
// confused session can never keep an upload (and the drive file's lock)
// busy forever.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "gdrive/google_client.h"
#include "gdrive/google_json.h"
#include "gdrive/google_session.h"

namespace halvora::gdrive {

using nlohmann::json;

namespace {

// The fields parameter limits Drive's answer to these three, which are the ones DecodeUploadAnswer
// reads.
const char kUploadFields[] = "id,md5Checksum,size";

// An open file that is closed on every path out.
struct FileHandle {
  int fd = -1;
  ~FileHandle() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until len bytes or the end of the file; -1 on an error (errno set).
ssize_t ReadFull(int fd, char* buf, size_t len, off_t at) {
  // pread leaves the descriptor's offset alone and may return fewer bytes than asked, hence the
  // loop. EINTR is retried, and end of file ends the loop with a short count.
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, at + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

Result<UploadResult> DecodeUploadAnswer(const std::string& body) {
  // Parsing with exceptions off yields a discarded value for bad JSON. In a valid object, a
  // missing id or checksum becomes "" and a missing size becomes 0.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Fail("decode upload response: the answer is not a JSON object");
  UploadResult r;
  r.FileID = JSONText(j, "id");
  r.MD5Checksum = JSONText(j, "md5Checksum");
  r.Size = JSONInt64(j, "size").value_or(0);
  return r;
}

// Callers use this only once the context has ended, so anything other than cancellation is taken
// to be the deadline.
base::Error ContextError(const base::Context& ctx) {
  if (ctx.Cancelled()) return base::Error("context canceled", base::ErrorKind::kCancelled);
  return base::Error("context deadline exceeded", base::ErrorKind::kTimeout);
}

std::string Snippet(const std::string& body) { return body.size() > 512 ? body.substr(0, 512) + "..." : body; }

// Google's refusal of a file over the account's storage quota, which can
// come at any request of an upload: the room shrank after it was checked.
std::optional<base::Error> RoomRefusal(const HttpResponse& resp, int64_t size) {
  // Only a 403 with reason storageQuotaExceeded maps to kNoSpace in DriveAPIError. Every other
  // answer gives nullopt and is left to the caller's own status handling.
  base::Error e = DriveAPIError(resp);
  if (e.kind() != base::ErrorKind::kNoSpace) return std::nullopt;
  return base::Error("no room in Google Drive: the file needs " + ShortBytes(size) +
                         " and Google refused it as over the account's storage quota (" + e.message() + ")",
                     base::ErrorKind::kNoSpace);
}

// A LimitBytes of zero or less means the account has no limit. With 1 MiB free, a 2 MiB file does
// not fit.
bool Fits(const QuotaInfo& q, int64_t size) { return q.LimitBytes <= 0 || size <= q.FreeBytes; }

}  // namespace

// Takes the number after the last dash: "bytes=0-4194303" gives 4194303. No dash, an empty tail or
// trailing text give nullopt.
std::optional<int64_t> ParseRangeEnd(std::string_view header) {
  auto dash = header.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view tail = header.substr(dash + 1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), v);
  if (tail.empty() || ec != std::errc() || p != tail.data() + tail.size()) return std::nullopt;
  return v;
}

// The order is: session, size from stat, room check, then one request up to kSimpleUploadLimit or
// the resumable protocol above it. The size is taken once, and the readers below fail if the file
// later shrinks.
Result<UploadResult> Client::UploadFile(const Context& ctx, const std::string& localPath, const std::string& name,
                                        const std::string& parentID, const std::string& existingID,
                                        const ProgressFn& onProgress) {
  auto s = service();
  if (!s) return base::Fail(s.error());
  struct stat st;
  if (::stat(localPath.c_str(), &st) != 0) return base::FailErrno("stat " + localPath, errno);
  int64_t size = st.st_size;
  if (auto room = checkRoom(ctx, *s, size); !room) return base::Fail(room.error());
  auto r = size <= kSimpleUploadLimit
               ? uploadSimple(ctx, **s, localPath, name, parentID, existingID, size, onProgress)
               : uploadResumable(ctx, **s, localPath, name, parentID, existingID, size, onProgress);
  // Only a finished upload is taken from the remembered room; a failed one leaves the estimate as
  // it was.
  if (r) roomTaken(size);
  return r;
}

// The room is stored with its session and time, so checkRoom trusts it only for that same session
// and only within kRoomMemory.
void Client::rememberRoom(const std::shared_ptr<Session>& s, const QuotaInfo& q) {
  std::lock_guard l(roomMu_);
  room_ = q;
  roomSession_ = s;
  roomAt_ = now();
}

void Client::roomTaken(int64_t size) {
  // A replaced file's old bytes are not given back here: Google keeps its
  // earlier revision for a while, and an estimate too small only costs a
  // fresh look at the next file that would not fit.
  std::lock_guard l(roomMu_);
  if (!room_ || room_->LimitBytes <= 0) return;
  room_->UsedBytes += size;
  // Free bytes are clamped at zero, so a run of uploads larger than the estimate cannot make it
  // negative.
  room_->FreeBytes = std::max<int64_t>(0, room_->FreeBytes - size);
}

Status Client::checkRoom(const Context& ctx, const std::shared_ptr<Session>& s, int64_t size) {
  {
    std::lock_guard l(roomMu_);
    // Neither pointer ordering before the other means both share one control block, i.e. the same
    // session object. After a new sign-in, the room is asked for afresh.
    const bool sameSession = !roomSession_.owner_before(s) && !s.owner_before(roomSession_);
    const auto age = now() - roomAt_;  // negative after the clock stepped back: not trusted
    // The remembered room can only let a file through, never refuse it. A file it does not fit
    // falls through to a fresh look-up.
    if (room_ && sameSession && age >= SystemTime::duration::zero() && age < kRoomMemory && Fits(*room_, size))
      return {};
  }
  auto q = StorageQuota(ctx);
  if (!q) {
    // A failed look-up does not block the upload unless the context has ended; Google's own quota
    // refusal still catches a full account later.
    if (ctx.Done()) return base::Fail(ContextError(ctx));
    return {};
  }
  if (Fits(*q, size)) return {};
  return base::Fail("no room in Google Drive: the file needs " + ShortBytes(size) + " and " + ShortBytes(q->FreeBytes) +
                        " are free",
                    base::ErrorKind::kNoSpace);
}

Result<UploadResult> Client::uploadSimple(const Context& ctx, Session& s, const std::string& localPath,
                                          const std::string& name, const std::string& parentID,
                                          const std::string& existingID, int64_t size, const ProgressFn& onProgress) {
  FileHandle file;
  file.fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return base::FailErrno("open " + localPath, errno);

  json meta = {{"name", name}};
  // Parents are sent only for a new file, so a PATCH keeps the file's existing place.
  if (existingID.empty() && !parentID.empty()) meta["parents"] = json::array({parentID});
  std::string boundary = "halvora-" + NewOAuthState().substr(0, 24);
  // The multipart/related body is the JSON metadata part, then the raw file part, closed by the
  // tail below.
  std::string head = "--" + boundary + "\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n" + meta.dump() +
                     "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\n\r\n";
  std::string tail = "\r\n--" + boundary + "--\r\n";

  std::string url = settings_.UploadBase + "/upload/drive/v3/files";
  std::string method = "POST";
  if (!existingID.empty()) {
    url += "/" + URLEscape(existingID);
    method = "PATCH";
  }
  url += std::string("?uploadType=multipart&fields=") + URLEscape(kUploadFields);

  // Do calls the builder again after a 401, so each call makes a fresh Stream and the body starts
  // over. The reader captures head, tail and file by reference, which holds because Do returns
  // before this frame ends.
  auto resp = s.Do(
      ctx,
      [&] {
        // Each attempt streams the file from its start.
        struct Stream {
          int64_t pos = 0;  // into head + file + tail
          int64_t fileRead = 0;
        };
        auto stream = std::make_shared<Stream>();
        HttpRequest r;
        r.method = method;
        r.url = url;
        r.headers.emplace_back("Content-Type", "multipart/related; boundary=" + boundary);
        // The declared length must match what the reader yields; for an empty file only head and
        // tail are sent.
        r.bodyLength = static_cast<int64_t>(head.size()) + size + static_cast<int64_t>(tail.size());
        r.bodyReader = [&, stream](char* buf, size_t len) -> int64_t {
          int64_t h = static_cast<int64_t>(head.size());
          int64_t& pos = stream->pos;
          // The reader works in three phases by pos: head bytes, then file bytes read at pos - h,
          // then tail bytes.
          if (pos < h) {
            size_t n = std::min(len, static_cast<size_t>(h - pos));
            std::memcpy(buf, head.data() + pos, n);
            pos += static_cast<int64_t>(n);
            return static_cast<int64_t>(n);
          }
          if (pos < h + size) {
            size_t want = std::min(len, static_cast<size_t>(h + size - pos));
            ssize_t n = ::pread(file.fd, buf, want, static_cast<off_t>(pos - h));
            if (n <= 0) return -1;  // an error, or the file shrank: the declared length would lie
            pos += n;
            stream->fileRead += n;
            if (onProgress) onProgress(stream->fileRead, size);
            return n;
          }
          int64_t t = pos - h - size;
          // Once the tail is used up, t equals tail.size() and n is 0, which ends the body.
          size_t n = std::min(len, static_cast<size_t>(static_cast<int64_t>(tail.size()) - t));
          std::memcpy(buf, tail.data() + t, n);
          pos += static_cast<int64_t>(n);
          return static_cast<int64_t>(n);
        };
        return r;
      },
      settings_.UploadLimits);
  if (!resp) return base::Fail(resp.error());
  // The quota refusal is checked before the generic non-2xx case, so a full account reports
  // kNoSpace with the file's size.
  if (auto full = RoomRefusal(*resp, size)) return base::Fail(std::move(*full));
  if (resp->status < 200 || resp->status > 299) return base::Fail(DriveAPIError(*resp));
  auto r = DecodeUploadAnswer(resp->body);
  if (!r) return r;
  // This is reported even for an empty file, which the reader never reports.
  if (onProgress) onProgress(size, size);
  return r;
}

std::optional<int64_t> Client::queryResumeOffset(const Context& ctx, Session& s, const std::string& sessionURL,
                                                 int64_t total) {
  auto resp = s.Do(
      ctx,
      [&] {
        HttpRequest r;
        r.method = "PUT";
        r.url = sessionURL;
        r.hasBody = true;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        return r;
      },
      settings_.MetadataLimits);
  if (!resp || resp->status != 308) return std::nullopt;
  if (auto end = ParseRangeEnd(resp->Header("Range")); end && resp->HasHeader("Range")) return *end + 1;
  return 0;
}

Result<UploadResult> Client::uploadResumable(const Context& ctx, Session& s, const std::string& localPath,
                                             const std::string& name, const std::string& parentID,
                                             const std::string& existingID, int64_t size,
                                             const ProgressFn& onProgress) {
  // 1. The session.
  json meta = {{"name", name}};
  std::string url = settings_.UploadBase + "/upload/drive/v3/files";
  std::string method = "POST";
  if (existingID.empty()) {
    if (!parentID.empty()) meta["parents"] = json::array({parentID});
  } else {
    url += "/" + URLEscape(existingID);
    method = "PATCH";
  }
  url += std::string("?uploadType=resumable&fields=") + URLEscape(kUploadFields);
  auto init = s.Do(
      ctx,
      [&] {
        HttpRequest r;
        r.method = method;
        r.url = url;
        r.body = meta.dump();
        r.hasBody = true;
        r.headers = {{"Content-Type", "application/json; charset=UTF-8"},
                     {"X-Upload-Content-Length", std::to_string(size)}};
        return r;
      },
      settings_.MetadataLimits);
  // A failed session start is not retried here; the whole upload fails.
  if (!init) return base::Fail(init.error().Wrap("initiate resumable session"));
  if (auto full = RoomRefusal(*init, size)) return base::Fail(std::move(*full));
  if (init->status < 200 || init->status > 299)
    return base::Fail(base::Sprintf("resumable init failed with HTTP %ld", init->status));
  // The Location URL names the session. Every chunk PUT and status query goes there, so one
  // session serves the whole upload.
  std::string sessionURL = init->Header("Location");
  if (sessionURL.empty()) return base::Fail("missing Location header in resumable init response");

  // 2. The file and the one chunk buffer.
  FileHandle file;
  file.fd = ::open(localPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (file.fd < 0) return base::FailErrno("open " + localPath, errno);
  std::vector<char> buf(static_cast<size_t>(kChunkSize));

  int64_t offset = 0;
  int64_t best = 0;  // the furthest offset the server has confirmed
  int retries = 0;
  int noProgress = 0;
  // Enough answers without a new furthest offset to start over once from 0.
  const int64_t stallLimit = (size + kChunkSize - 1) / kChunkSize + kMaxRetries;
  std::string lastErr;

  while (offset < size) {
    int64_t want = std::min(size - offset, kChunkSize);
    // Each chunk is read from the file at the current offset, so after the server keeps only part
    // of a chunk, the next one starts exactly where it stopped.
    ssize_t got = ReadFull(file.fd, buf.data(), static_cast<size_t>(want), static_cast<off_t>(offset));
    if (got < 0) return base::FailErrno("read " + localPath, errno);
    // Nothing could be read at an offset below the size, so the file ended early.
    if (got == 0) return base::Fail("read " + localPath + ": the file shrank during upload");
    // A short read (the file shrank) still sends headers that match the body.
    int64_t len = got;

    auto resp = s.Do(
        ctx,
        [&] {
          // The sent counter is fresh per build, so a resend after a 401 streams the chunk from
          // buf's first byte.
          auto sent = std::make_shared<int64_t>(0);
          HttpRequest r;
          r.method = "PUT";
          r.url = sessionURL;
          // With offset 8388608, len 8388608 and size 20971520, this gives "bytes
          // 8388608-16777215/20971520".
          r.headers.emplace_back("Content-Range", "bytes " + std::to_string(offset) + "-" +
                                                      std::to_string(offset + len - 1) + "/" + std::to_string(size));
          r.bodyLength = len;
          r.bodyReader = [&, sent](char* out, size_t cap) -> int64_t {
            size_t n = std::min(cap, static_cast<size_t>(len - *sent));
            std::memcpy(out, buf.data() + *sent, n);
            *sent += static_cast<int64_t>(n);
            if (n > 0 && onProgress) onProgress(offset + *sent, size);
            return static_cast<int64_t>(n);
          };
          return r;
        },
        settings_.UploadLimits);

    // Transport failures, including a cancelled context, and 429 or 5xx answers are retried. Every
    // other status ends the upload below.
    bool retryable = !resp || resp->status == 429 || resp->status >= 500;
    if (retryable) {
      // The context is checked first, so a stop reports kCancelled or kTimeout instead of being
      // counted as a retry.
      if (ctx.Done()) return base::Fail(ContextError(ctx));
      lastErr = resp ? base::Sprintf("HTTP %ld: %s", resp->status, Snippet(resp->body).c_str())
                     : resp.error().message();
      // Retries reset only when a 308 confirms a new furthest offset, so six failures without one
      // end the upload.
      if (++retries > kMaxRetries)
        return base::Fail(base::Sprintf("resumable upload failed after %d retries: %s", kMaxRetries, lastErr.c_str()));
      // The waits double: 2, 4, 8, 16 and 32 seconds for retries one to five.
      if (!sleep(ctx, std::chrono::seconds(1LL << retries))) return base::Fail(ContextError(ctx));
      // If the status query fails, the offset stays, and the same chunk is sent again.
      if (auto at = queryResumeOffset(ctx, s, sessionURL, size)) {
        offset = std::min(*at, size);
        // A status query can raise best but resets no counter; only a chunk's 308 below does.
        if (offset > best) best = offset;
      }
      continue;
    }

    if (resp->status == 308) {
      // No Range: the server kept none of the bytes, whatever was sent.
      int64_t next = 0;
      if (auto end = ParseRangeEnd(resp->Header("Range")); end && resp->HasHeader("Range")) next = *end + 1;
      next = std::min(next, size);
      // A new furthest offset clears both counters. Anything else, including the server holding
      // less than before, counts toward stallLimit.
      if (next > best) {
        best = next;
        noProgress = 0;
        retries = 0;
      } else if (++noProgress > stallLimit) {
        return base::Fail(base::Sprintf("resumable upload stopped advancing at byte %lld of %lld",
                                        static_cast<long long>(next), static_cast<long long>(size)));
      }
      // The offset may move back, to 0 for a 308 without Range, so the file is read again from
      // there.
      offset = next;
      if (onProgress) onProgress(offset, size);
      continue;
    }
    // 200 or 201 is the final answer, carrying the stored file's id, checksum and size.
    if (resp->status == 200 || resp->status == 201) {
      auto r = DecodeUploadAnswer(resp->body);
      if (!r) return r;
      if (onProgress) onProgress(size, size);
      return r;
    }
    // Any other status, such as a 403, is not retried. Only a quota refusal gets its own kNoSpace
    // error.
    if (auto full = RoomRefusal(*resp, size)) return base::Fail(std::move(*full));
    return base::Fail(base::Sprintf("resumable chunk failed with HTTP %ld: %s", resp->status, resp->body.c_str()));
  }
  // This is reached when the offset reaches the size through a 308 or a status query without the
  // server ever sending its final answer.
  return base::Fail("resumable upload ended without completion response");
}

}  // namespace halvora::gdrive
