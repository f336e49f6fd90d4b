// The handler behind "/": the web app's files by name, and its index page
// for every path that names no file, so the app's own routes (and a mistyped
// API path) load the page rather than a 404.
//
// The built assets carry a hash in their names and never change under one
// name, so they are sent once and kept by the browser ("immutable"); the
// index page names them and is checked again on every load ("no-cache")
// through its validator, so a reload moves a few hundred bytes. Each file is
// compressed once (brotli, else gzip, for the clients that take them), on
// its first request, instead of on every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "server/http/http_types.h"
#include "server/http/web_assets.h"

namespace halvora::server {

class WebApp {
 public:
  explicit WebApp(std::span<const EmbeddedFile> files);

  void Serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  struct Entry {
    const EmbeddedFile* file = nullptr;
    std::string etag;  // quoted, from the content
    bool compressible = false;
    mutable std::once_flag packOnce;
    // Empty when compressing gained nothing.
    mutable std::string brotli;
    mutable std::string gzip;
  };
  const Entry& Packed(const Entry& e) const;

  std::map<std::string, std::unique_ptr<Entry>, std::less<>> files_;
};

}  // namespace halvora::server
