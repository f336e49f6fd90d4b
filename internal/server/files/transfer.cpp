// Uploads into the drive and downloads out of it.
//
// An upload's parts are streamed into private spool files in the cache
// folder as they arrive, never held in memory, and each file's bytes go
// into its blob by a rename (a new file's inside the transaction that
// makes its row, an existing file's under the inode's lock): a copy that
// fails, or an eviction or upload pass on the same file meanwhile, can
// never leave a node with half its new bytes or take the new ones away.
//
// A download serves the blob through an open descriptor, so an eviction
// during the transfer does not cut it short. The HTTP library does not
// tell a handler that its client left, so a hydration started by a
// download runs to its end even when the browser gave up.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "base/files.h"
#include "base/log.h"
#include "db/paths.h"
#include "server/drive_paths.h"
#include "server/http/front_door.h"
#include "server/http/json_writer.h"
#include "server/http/request.h"
#include "server/server.h"

namespace halvora::server {
namespace {

// Form fields other than files are short texts; more is dropped.
constexpr size_t kMaxFieldBytes = 64 * 1024;
constexpr size_t kReadChunk = 256 * 1024;

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// One part of the form: a text field, or a file spooled to disk.
constexpr size_t kSpoolBuffer = 1 << 20;

struct Part {
  std::string field;
  std::string filename;
  bool isFile = false;
  std::string value;  // a text field's value
  std::string spool;  // a file's spool; emptied once moved into the drive
  int fd = -1;
  int64_t size = 0;
  bool failed = false;
  std::string error;  // why a file part could not be kept

  void Fail(const char* what, int err) {
    if (failed) return;
    failed = true;
    error = std::string(what) + ": " + std::strerror(err);
  }
};

// The parts of one request; spool files still here at the end are removed.
struct Form {
  std::vector<Part> parts;
  ~Form() {
    for (Part& p : parts) {
      if (p.fd >= 0) ::close(p.fd);
      if (!p.spool.empty()) ::unlink(p.spool.c_str());
    }
  }
  const std::string* value(std::string_view field) const {
    for (const Part& p : parts) {
      if (!p.isFile && p.field == field) return &p.value;
    }
    return nullptr;
  }
};

// The name a part's file takes in the drive: the last element of the name
// the client sent, or nothing when that cannot name a file in its folder.
std::optional<std::string> UploadName(std::string_view filename) {
  while (!filename.empty() && filename.back() == '/') filename.remove_suffix(1);
  if (size_t slash = filename.rfind('/'); slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  // Browsers send a quote in a form's file name as "%22".
  std::string name;
  for (size_t i = 0; i < filename.size(); ++i) {
    if (filename.substr(i, 3) == "%22") {
      name += '"';
      i += 2;
    } else {
      name += filename[i];
    }
  }
  // "." and ".." would resolve to the folder itself or its parent, and
  // the upload would write file contents into a folder's node.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  for (char c : name) {
    if (c == '\0' || c == '\r' || c == '\n') return std::nullopt;
  }
  return db::NFC(name);
}

// Whether path lies on the same volume as folder.
bool OnVolumeOf(const std::string& path, const std::string& folder) {
  struct stat a {}, b {};
  return ::stat(path.c_str(), &a) == 0 && ::stat(folder.c_str(), &b) == 0 && a.st_dev == b.st_dev;
}

// Moves the spool into the blob's place; across file systems, copies it
// beside the blob first so the blob is only ever whole.
bool MoveIntoBlob(const std::string& spool, const std::string& blob) {
  if (::rename(spool.c_str(), blob.c_str()) == 0) return true;
  if (errno != EXDEV) return false;
  const std::string part = blob + ".part";
  int in = ::open(spool.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int out = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = out >= 0;
  std::vector<char> buf(kReadChunk);
  while (ok) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = WriteAll(out, buf.data(), static_cast<size_t>(n));
  }
  ::close(in);
  if (out >= 0 && ::close(out) != 0) ok = false;
  if (ok && ::rename(part.c_str(), blob.c_str()) == 0) return true;
  ::unlink(part.c_str());
  return false;
}

// RFC 6266's attachment header: a plain ASCII fallback for clients that
// read only filename=, and the full name in UTF-8 for those that read
// filename*. Neither can close the quotes or break the header line.
std::string ContentDisposition(std::string_view name) {
  std::string fallback;
  for (unsigned char c : name) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      fallback += '_';
    } else {
      fallback += static_cast<char>(c);
    }
  }
  if (fallback.empty()) fallback = "download";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : name) {
    bool plain = std::isalnum(c) != 0 && c < 0x80;
    if (plain || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded;
}

// The content type told by a file's first bytes, for the common kinds;
// anything else is text when it holds no control bytes, else octet-stream.
std::string SniffContentType(std::string_view head) {
  struct Magic {
    std::string_view prefix;
    const char* type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"RIFF", "application/octet-stream"},
      {"ID3", "audio/mpeg"},
      {"OggS", "application/ogg"},
  };
  for (const Magic& m : kMagic) {
    if (head.starts_with(m.prefix)) return m.type;
  }
  if (head.empty()) return "text/plain; charset=utf-8";
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

struct OpenBlob {
  int fd = -1;
  std::vector<char> buf;
  ~OpenBlob() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

void Server::handleUpload(const httplib::Request& req, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  if (!RequireMethod(req, res, "POST")) return;
  Exchange* ex = CurrentExchange();
  if (ex == nullptr || ex->reader == nullptr) {
    writeError(res, 400, "failed to parse upload: request has no body");
    return;
  }
  if (!req.is_multipart_form_data()) {
    writeError(res, 400, "failed to parse upload: request Content-Type isn't multipart/form-data");
    return;
  }
  const std::string cacheDir = deps_.cfg->Get()->CacheDir;
  db::Store& store = *deps_.store;

  Form form;
  // The body arrives in a few kilobytes at a time; writing each piece on its
  // own would make a system call per few kilobytes of a large file.
  std::string pending;
  auto flush = [&] {
    if (pending.empty() || form.parts.empty()) return;
    Part& p = form.parts.back();
    if (p.fd >= 0 && !p.failed && !WriteAll(p.fd, pending.data(), pending.size())) p.Fail("cannot store the upload", errno);
    pending.clear();
  };
  // A part's spool is closed as soon as the part ends: one descriptor per
  // part held to the end ran out of descriptors a thousand files into a
  // large upload.
  auto finishPart = [&] {
    flush();
    if (form.parts.empty()) return;
    Part& p = form.parts.back();
    if (p.fd >= 0 && ::close(p.fd) != 0) p.Fail("cannot store the upload", errno);
    p.fd = -1;
  };
  bool parsed = (*ex->reader)(
      [&](const httplib::MultipartFormData& header) {
        finishPart();
        Part p;
        p.field = header.name;
        p.filename = header.filename;
        p.isFile = !header.filename.empty();
        if (p.isFile && (p.field == "files" || p.field == "file")) {
          std::string tmpl = cacheDir + "/.upload-XXXXXX";
          p.fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
          if (p.fd < 0) {
            p.Fail("cannot store the upload", errno);
          } else {
            p.spool = tmpl;
          }
        }
        form.parts.push_back(std::move(p));
        return true;
      },
      [&](const char* data, size_t n) {
        if (form.parts.empty()) return true;
        Part& p = form.parts.back();
        if (!p.isFile) {
          if (p.value.size() < kMaxFieldBytes) p.value.append(data, std::min(n, kMaxFieldBytes - p.value.size()));
          return true;
        }
        if (p.fd < 0 || p.failed) return true;
        pending.append(data, n);
        p.size += static_cast<int64_t>(n);
        if (pending.size() >= kSpoolBuffer) flush();
        return true;
      });
  finishPart();
  ex->bodyRead = parsed;
  if (!parsed) {
    if (ex->stream->BodyStalled()) {
      writeError(res, 408, "the upload stalled: too little arrived for too long");
      return;
    }
    writeError(res, 400, "failed to parse upload: malformed multipart body");
    return;
  }

  const std::string* parentField = form.value("parent_path");
  const std::string parentRaw = parentField ? *parentField : "";
  if (BadDrivePath(parentRaw)) {
    writeError(res, 400, "invalid path");
    return;
  }
  auto parent = store.GetNodeByPath(db::NormalizePath(parentRaw));
  if (!parent || !parent->IsDir) {
    writeError(res, 404, "parent folder not found");
    return;
  }
  std::vector<Part*> files;
  for (const char* field : {"files", "file"}) {
    for (Part& p : form.parts) {
      if (p.isFile && p.field == field) files.push_back(&p);
    }
    if (!files.empty()) break;
  }
  if (files.empty()) {
    writeError(res, 400, "no files provided");
    return;
  }

  (void)base::MakeDirs(store.BlobsDir(), 0755);
  nlohmann::ordered_json uploaded = nullptr;
  // Every part that is not kept is answered by name and reason; the status
  // is the gravest of theirs (the request's fault, a clash, ours).
  auto failed = nlohmann::ordered_json::array();
  int status = 201;
  auto fail = [&](const Part& p, int code, const std::string& why) {
    failed.push_back(nlohmann::ordered_json{{"name", p.filename}, {"error", why}});
    status = std::max(status, code);
  };
  for (Part* p : files) {
    if (p->failed || p->spool.empty()) {
      fail(*p, 500, p->error.empty() ? "cannot store the upload" : p->error);
      continue;
    }
    auto name = UploadName(p->filename);
    if (!name) {
      fail(*p, 400, "invalid file name");
      continue;
    }
    const std::string path = db::NormalizePath(JoinDrivePath(parent->Path, *name));
    if (std::string why = db::NameLengthProblem(*name); !why.empty()) {
      fail(*p, 400, why);
      continue;
    }
    bool fresh = false;
    db::Node node;
    if (auto existing = store.GetNodeByPath(path)) {
      if (existing->IsDir) {
        fail(*p, 409, "a folder of that name is in the way");
        continue;
      }
      node = *existing;
    } else if (existing.error().Is(db::ErrNotFound)) {
      // The bytes go into the blob's place inside the transaction that
      // makes the row: the upload pass, which drops a row of unsent
      // changes whose blob is missing, must never see one between the two
      // (it did, under several uploads at once, and took files away as
      // they arrived). So the spool is first put on the blobs' volume,
      // where the move is a rename, not a copy made while holding the lock
      // every writer waits on.
      if (!OnVolumeOf(p->spool, store.BlobsDir())) {
        std::string near = store.BlobsDir() + "/.upload-" + std::to_string(::getpid()) + "-" +
                           std::to_string(reinterpret_cast<uintptr_t>(p));
        if (!MoveIntoBlob(p->spool, near)) {
          fail(*p, 500, std::string("cannot store the upload: ") + std::strerror(errno));
          continue;
        }
        p->spool = near;
      }
      db::Node n;
      n.ParentID = parent->Inode;
      n.Name = *name;
      n.Path = path;
      n.Size = p->size;
      n.Mode = 0644;
      n.State = std::string(db::StateDirty);
      std::string moved_to;
      auto made = store.CreateNode(n, [&](const db::Node& row) -> base::Status {
        const std::string blob = store.BlobPathOf(row);
        if (::rename(p->spool.c_str(), blob.c_str()) != 0) {
          return base::Fail(std::string("cannot store the upload: ") + std::strerror(errno));
        }
        moved_to = blob;
        return {};
      });
      if (!made) {
        // A commit that failed after the move: the bytes go back to the
        // spool, which the failed upload's clean-up removes, rather than
        // stay as a blob no row names.
        if (!moved_to.empty() && ::rename(moved_to.c_str(), p->spool.c_str()) != 0) (void)::unlink(moved_to.c_str());
        fail(*p, 500, made.error().message());
        continue;
      }
      p->spool.clear();
      node = *made;
      fresh = true;
    } else {
      fail(*p, 500, existing.error().message());
      continue;
    }
    std::string why;
    if (!fresh) {
      std::optional<DriveInodeLock> lock;
      if (deps_.drive) lock.emplace(*deps_.drive, node.Inode);
      if (!MoveIntoBlob(p->spool, store.BlobPathOf(node))) {
        why = std::string("cannot store the upload: ") + std::strerror(errno);
      } else {
        p->spool.clear();
        if (auto st = store.UpdateAfterWrite(node.Inode, p->size, unixNow()); !st) why = st.error().message();
      }
    }
    if (!why.empty()) {
      fail(*p, 500, why);
      continue;
    }
    auto now = store.GetNodeByInode(node.Inode);
    if (!now) {
      fail(*p, 500, now.error().message());
      continue;
    }
    if (uploaded.is_null()) uploaded = nlohmann::ordered_json::array();
    uploaded.push_back(db::ToJSON(*now));
  }
  if (!uploaded.is_null()) triggerUpload();
  if (failed.empty()) {
    writeJSON(res, 201, nlohmann::ordered_json{{"uploaded", uploaded}});
    return;
  }
  const std::string first = failed[0]["name"].get<std::string>() + ": " + failed[0]["error"].get<std::string>();
  base::Logf("dashboard: upload: %zu of %zu files not kept (first %s)", failed.size(), files.size(), first.c_str());
  std::string message = std::to_string(failed.size()) + " of " + std::to_string(files.size()) +
                        (files.size() == 1 ? " file was" : " files were") + " not uploaded: " + first;
  if (failed.size() > 1) message += " (and " + std::to_string(failed.size() - 1) + " more)";
  writeJSON(res, status, nlohmann::ordered_json{{"error", message}, {"uploaded", uploaded}, {"failed", failed}});
}

void Server::handleDownload(const httplib::Request& req, httplib::Response& res) {
  if (!deps_.store) {
    writeError(res, 500, "metadata store unavailable");
    return;
  }
  const std::string raw = req.get_param_value("inode");
  int64_t inode = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), inode);
  if (raw.empty() || ec != std::errc() || end != raw.data() + raw.size()) {
    writeError(res, 400, "invalid inode");
    return;
  }
  db::Store& store = *deps_.store;
  auto node = store.GetNodeByInode(inode);
  if (!node) {
    writeError(res, 404, "file not found");
    return;
  }
  if (node->IsDir) {
    writeError(res, 400, "cannot download directory");
    return;
  }
  auto blob = std::make_shared<OpenBlob>();
  // An eviction may take the blob between the hydration and the open; the
  // second try hydrates it again.
  for (int attempt = 0; attempt < 2 && blob->fd < 0; ++attempt) {
    if (attempt > 0) {
      auto again = store.GetNodeByInode(inode);
      if (!again) {
        writeError(res, 404, "file not found");
        return;
      }
      node = std::move(again);
    }
    if (node->State == db::StateCloudOnly) {
      if (!deps_.drive) {
        writeError(res, 500, "hydration failed: the drive is not available");
        return;
      }
      if (auto s = deps_.drive->EnsureHydrated(requestContext(), *node); !s) {
        writeError(res, 500, "hydration failed: " + s.error().message());
        return;
      }
    }
    blob->fd = ::open(store.BlobPathOf(*node).c_str(), O_RDONLY | O_CLOEXEC);
  }
  struct stat st {};
  if (blob->fd < 0 || ::fstat(blob->fd, &st) != 0) {
    writeError(res, 404, "file not found");
    return;
  }
  char head[512];
  ssize_t got = ::pread(blob->fd, head, sizeof head, 0);
  const std::string type = SniffContentType(std::string_view(head, got > 0 ? static_cast<size_t>(got) : 0));
  res.set_header("Content-Disposition", ContentDisposition(node->Name));
  res.set_header("X-Content-Type-Options", "nosniff");
  const auto size = static_cast<size_t>(st.st_size);
  if (size == 0) {
    res.set_content("", type);
    return;
  }
  // The status stays unset: the library answers 206 for a range.
  res.set_content_provider(size, type, [blob](size_t offset, size_t length, httplib::DataSink& sink) {
    if (blob->buf.empty()) blob->buf.resize(kReadChunk);
    size_t want = std::min(length, blob->buf.size());
    ssize_t n;
    do n = ::pread(blob->fd, blob->buf.data(), want, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    // A blob cut shorter than it was at the start cannot fill the length
    // already announced: end the connection rather than send a short file.
    if (n <= 0) return false;
    return sink.write(blob->buf.data(), static_cast<size_t>(n));
  });
}

}  // namespace halvora::server
