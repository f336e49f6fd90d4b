// The dashboard's dispatcher. Patterns are plain paths: one that ends in "/"
// serves its whole subtree, any other only its exact path. The most specific
// pattern wins, so "/" catches whatever nothing else claims, mistyped API
// paths included; that is what lets the web app load from any address.
// Patterns carry no method: each handler checks its own.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/http_types.h"

namespace halvora::server {

class Router {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  struct Route {
    std::string pattern;
    Handler handler;
  };

  // False when the pattern is empty, does not start with "/", or is taken:
  // a second registration of one pattern is a programming error that must
  // not silently replace the first.
  bool Handle(std::string pattern, Handler handler);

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
