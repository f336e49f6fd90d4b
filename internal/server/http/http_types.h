// The HTTP library's request and response by name only, so that the server's
// table of contents and the frame's own headers can speak of handlers
// without pulling the library's whole header into every file that includes
// them. Code that reads or writes a request includes <httplib.h> itself.
#pragma once

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib
