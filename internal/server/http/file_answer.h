// Answering with a file from disk the way a static file server does: its
// modification time as Last-Modified, and 304 to a request whose
// If-Modified-Since is not older than that.
#pragma once

#include <string>

#include "server/http/http_types.h"

namespace halvora::server {

// False (nothing written) when the file cannot be read.
bool serveFile(const httplib::Request& req, httplib::Response& res, const std::string& path,
               const std::string& contentType);

}  // namespace halvora::server
