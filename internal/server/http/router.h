// The dashboard's dispatcher. Patterns are plain paths: one that ends in "/"
// serves its whole subtree, any other only its exact path. The most specific
// pattern wins, so "/" catches whatever nothing else claims, mistyped API
// paths included; that is what lets the web app load from any address.
// Patterns carry no method: each handler checks its own.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_types.h"
#include "server/http/lanes.h"

namespace halvora::server {

// The largest request body a route takes unless it says otherwise: the
// API's JSON bodies are small, and a body is held in memory whole.
inline constexpr size_t kMaxJsonBody = 1 << 20;

// What the frame needs to know of a route before its handler runs.
struct RouteTraits {
  Lane lane = Lane::kGeneral;
  // A route that streams its body to disk sets SIZE_MAX and bounds it there.
  size_t maxBody = kMaxJsonBody;
  // Its POST body is read by the handler through the library's content
  // reader (Exchange::reader), piece by piece, with no whole-request time
  // limit: only a client that goes quiet is cut off.
  bool streamsBody = false;
};

class Router {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Route {
    std::string pattern;
    Handler handler;
    RouteTraits traits;
  };

  // False when the pattern is empty, does not start with "/", or is taken:
  // a second registration of one pattern is a programming error that must
  // not silently replace the first.
  bool Handle(std::string pattern, Handler handler, RouteTraits traits = {});

  // The route that serves path, or nullptr when none does (only possible
  // while "/" is not registered).
  const Route* Match(std::string_view path) const;

  size_t size() const { return exact_.size() + subtree_.size(); }
  // Every pattern taken, in the order it was registered.
  const std::vector<std::string>& Patterns() const { return order_; }

 private:
  std::map<std::string, Route, std::less<>> exact_;
  std::map<std::string, Route, std::less<>> subtree_;
  std::vector<std::string> order_;
};

// The request path in canonical form: a leading "/", no "." or ".."
// elements, no repeated slashes, and the trailing slash kept. Subtree
// handlers can rely on never seeing ".." in what follows their prefix.
std::string CanonicalPath(std::string_view path);

}  // namespace halvora::server
