// The handler behind "/": the web app's files by name, and its index page
// for every path that names no file, so the app's own routes (and a mistyped
// API path) load the page rather than a 404.
#pragma once

#include <map>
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
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
};

}  // namespace halvora::server
