// Serving the embedded web app; see web_app.h.
#include "server/http/web_app.h"

#include <httplib.h>

#include "server/http/json_writer.h"

namespace halvora::server {

WebApp::WebApp(std::span<const EmbeddedFile> files) {
  for (const auto& f : files) files_.emplace(std::string(f.path), &f);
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
  const EmbeddedFile& f = *it->second;
  // The status is left to the library so that a Range request gets 206 and
  // only the bytes it asked for.
  res.set_content(f.data.data(), f.data.size(), std::string(f.contentType));
}

}  // namespace halvora::server
