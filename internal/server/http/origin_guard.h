// Who may talk to the dashboard. It listens on loopback without a login, so
// any web page the user visits could otherwise send it requests (and, through
// a rebound DNS name, read the answers). Every request must therefore name the
// loopback listener in its Host header, and a request that carries an Origin
// must come from the dashboard's own origin. Requests without an Origin (the
// desktop app, curl, a top-level navigation such as the sign-in callback)
// pass the origin check. Browsers leave the Origin header off a cross-site
// GET made by an image or script tag, so the fetch metadata they do send
// (Sec-Fetch-Site, Sec-Fetch-Mode) refuses those too. A navigation from
// another site, framed or not, may only open the dashboard's page or bring
// back Google's sign-in: a link or a frame pointing at any other address
// would have a GET do whatever that address does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace halvora::server {

class OriginGuard {
 public:
  OriginGuard() = default;
  // listenHost as written in the listen address ("127.0.0.1", "localhost",
  // "::1" or "[::1]"); port is the port actually bound.
  OriginGuard(std::string_view listenHost, int port);

  // A Host header value ("127.0.0.1:8787") names this listener.
  bool HostAllowed(std::string_view host) const;
  // An Origin header value ("http://localhost:8787") is the dashboard's own.
  bool OriginAllowed(std::string_view origin) const;
  // The request's Sec-Fetch-Site and Sec-Fetch-Mode values (empty when
  // absent) allow it for this canonical path: a request of our own or of no
  // page at all, or another site's navigation to "/" or the sign-in
  // callback.
  static bool FetchAllowed(std::string_view site, std::string_view mode, std::string_view path);

 private:
  std::vector<std::string> names_;  // lower case, IPv6 in brackets
  int port_ = 0;
};

// "host:port" split with IPv6 brackets kept on the host; port -1 when absent.
// False when the text is not of that form.
bool SplitHostPort(std::string_view text, std::string* host, int* port);

}  // namespace halvora::server
