// Serving the embedded web app; see web_app.h.
#include "server/http/web_app.h"

#include <httplib.h>
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "server/http/json_writer.h"

namespace halvora::server {
namespace {

// Text answers below this size are sent as they are: a few hundred bytes
// gain nothing from gzip's header and the client's inflate.
constexpr size_t kCompressFrom = 1024;

std::string ContentTag(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[40];
  std::snprintf(buf, sizeof buf, "\"%016llx-%zx\"", static_cast<unsigned long long>(h), data.size());
  return buf;
}

bool Compressible(std::string_view type) {
  return type.starts_with("text/") || type.starts_with("application/javascript") ||
         type.starts_with("application/json") || type.starts_with("image/svg+xml");
}

std::string Gzip(std::string_view in) {
  z_stream z{};
  // 15 + 16: a gzip wrapper rather than zlib's own.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

// Quality 9 packs the app's script within 1 % of the densest setting in a
// twentieth of the time (about 50 ms against 700 ms), which the first
// visitor would otherwise wait for.
constexpr int kBrotliQuality = 9;

std::string Brotli(std::string_view in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()), '\0');
  size_t size = out.size();
  if (out.empty() || !BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                                            reinterpret_cast<const uint8_t*>(in.data()), &size,
                                            reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(size);
  return out;
}

// Whether the request's Accept-Encoding list ("gzip, deflate, br",
// "gzip;q=1.0") takes `coding`; "gzip;q=0" refuses it.
bool Accepts(const httplib::Request& req, std::string_view coding) {
  const std::string& accepted = req.get_header_value("Accept-Encoding");
  size_t from = 0;
  while (from <= accepted.size()) {
    size_t end = accepted.find(',', from);
    if (end == std::string::npos) end = accepted.size();
    std::string_view item(accepted.data() + from, end - from);
    while (item.starts_with(' ')) item.remove_prefix(1);
    size_t semi = item.find(';');
    std::string_view name = item.substr(0, semi);
    while (name.ends_with(' ')) name.remove_suffix(1);
    if (name == coding) {
      if (semi == std::string_view::npos) return true;
      std::string_view params = item.substr(semi + 1);
      size_t q = params.find("q=");
      return q == std::string_view::npos || std::strtod(std::string(params.substr(q + 2)).c_str(), nullptr) > 0;
    }
    from = end + 1;
  }
  return false;
}

bool Matches(const std::string& ifNoneMatch, const std::string& etag) {
  if (ifNoneMatch == "*") return true;
  // Weak forms and lists of tags both name ours when they hold its text.
  return !ifNoneMatch.empty() && ifNoneMatch.find(etag) != std::string::npos;
}

}  // namespace

WebApp::WebApp(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) {
    auto e = std::make_unique<Entry>();
    e->file = &f;
    e->etag = ContentTag(f.data);
    e->compressible = Compressible(f.contentType) && f.data.size() >= kCompressFrom;
    files_.emplace(std::string(f.path), std::move(e));
  }
}

const WebApp::Entry& WebApp::Packed(const Entry& e) const {
  std::call_once(e.packOnce, [&] {
    std::string b = Brotli(e.file->data);
    if (b.size() < e.file->data.size()) e.brotli = std::move(b);
    std::string z = Gzip(e.file->data);
    if (z.size() < e.file->data.size()) e.gzip = std::move(z);
  });
  return e;
}

void WebApp::Serve(const httplib::Request& req, httplib::Response& res) const {
  std::string_view name = req.path;
  if (name.starts_with('/')) name.remove_prefix(1);
  if (name.empty()) name = "index.html";
  auto it = files_.find(name);
  if (it == files_.end()) it = files_.find("index.html");
  if (it == files_.end()) {
    writeError(res, 500, "web app not built");
    return;
  }
  const Entry& e = *it->second;
  const EmbeddedFile& f = *e.file;
  const bool hashed = std::string_view(f.path).starts_with("assets/");
  res.set_header("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
  res.set_header("ETag", e.etag);
  res.set_header("Vary", "Accept-Encoding");
  if (Matches(req.get_header_value("If-None-Match"), e.etag)) {
    res.status = 304;
    return;
  }
  // The library compresses every text answer again unless the request
  // takes no encoding; an answer of ours that is already compressed (or
  // deliberately left plain) must reach the client as it is.
  const std::string* packed = nullptr;
  const char* coding = nullptr;
  if (e.compressible && !req.has_header("Range")) {
    if (Accepts(req, "br") && !Packed(e).brotli.empty()) {
      packed = &e.brotli;
      coding = "br";
    } else if (Accepts(req, "gzip") && !Packed(e).gzip.empty()) {
      packed = &e.gzip;
      coding = "gzip";
    }
  }
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
  if (packed != nullptr) {
    res.set_header("Content-Encoding", coding);
    res.set_content(packed->data(), packed->size(), std::string(f.contentType));
    return;
  }
  // The status is left to the library so that a Range request gets 206 and
  // only the bytes it asked for.
  res.set_content(f.data.data(), f.data.size(), std::string(f.contentType));
}

}  // namespace halvora::server
