// The web app's built files, compiled into the program so the daemon is one
// file that needs no install step. The table itself is generated at build
// time from internal/server/webdist.
#pragma once

#include <span>
#include <string_view>

namespace halvora::server {

struct EmbeddedFile {
  std::string_view path;         // relative to webdist: "index.html", "assets/index-1a2b.js"
  std::string_view contentType;  // as served
  std::string_view data;
};

std::span<const EmbeddedFile> EmbeddedWebFiles();

}  // namespace halvora::server
