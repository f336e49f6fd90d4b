// A bare HTTP/1.1 client over a loopback socket, for the tests that must see
// the exact bytes the daemon sends (the event stream's frames) or keep a
// connection open while the daemon shuts down. Ordinary requests go through
// cpp-httplib's client instead. The socket side is the server package's raw
// test client; this adds the split into head and body.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/testing/raw_client.h"

namespace halvora::testing {

class WireClient {
 public:
  explicit WireClient(int port) : conn_(port) {}

  bool ok() const { return conn_.ok(); }
  bool eof() const { return conn_.eof(); }

  bool Send(std::string_view data) { return conn_.Send(data); }

  // Reads until the decoded body holds `needle` (or, with an empty needle,
  // until the peer closes); false on timeout.
  bool ReadBodyUntil(std::string_view needle, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Decode();
      if (!needle.empty() && body_.find(needle) != std::string::npos) return true;
      if (conn_.eof()) return needle.empty();
      if (!conn_.ReadSome(deadline) && !conn_.eof()) return false;
    }
  }

  // Status line and headers, once they have arrived.
  const std::string& head() const { return head_; }
  // The body so far, with the chunked framing taken off.
  const std::string& body() const { return body_; }

 private:
  void Decode() {
    raw_.append(conn_.received(), taken_);
    taken_ = conn_.received().size();
    if (!headDone_) {
      size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = raw_.substr(0, end + 4);
      raw_.erase(0, end + 4);
      headDone_ = true;
      chunked_ = head_.find("Transfer-Encoding: chunked") != std::string::npos;
    }
    if (!chunked_) {
      body_ += raw_;
      raw_.clear();
      return;
    }
    for (;;) {
      size_t eol = raw_.find("\r\n");
      if (eol == std::string::npos) return;
      size_t size = std::strtoul(raw_.substr(0, eol).c_str(), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) return;
      body_.append(raw_, eol + 2, size);
      raw_.erase(0, eol + 2 + size + 2);
      if (size == 0) return;
    }
  }

  server::testing::RawClient conn_;
  size_t taken_ = 0;  // how much of conn_.received() is in raw_ already
  bool headDone_ = false;
  bool chunked_ = false;
  std::string raw_, head_, body_;
};

}  // namespace halvora::testing
