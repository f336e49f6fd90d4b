// Raw ONC RPC call records for tests that speak to the server byte by byte:
// a small XDR writer, the call header, and a blocking exchange over a
// socket. Header-only so that tests of the daemon as a process can use it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::nfs3::testing {

inline constexpr uint32_t kNfsProg = 100003;
inline constexpr uint32_t kMountProg = 100005;

// XDR encoding of argument bodies, written as the wire reads.
class Xdr {
 public:
  Xdr& U32(uint32_t v) {
    uint32_t be = htonl(v);
    s_.append(reinterpret_cast<const char*>(&be), 4);
    return *this;
  }
  Xdr& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  // Variable-length opaque data or a string: length, bytes, padding.
  Xdr& Opaque(std::string_view b) { return U32(static_cast<uint32_t>(b.size())).Fixed(b); }
  Xdr& Fixed(std::string_view b) {
    s_ += b;
    s_.append((4 - b.size() % 4) % 4, '\0');
    return *this;
  }
  // A length word that claims len bytes, followed by none of them.
  Xdr& Claim(uint32_t len) { return U32(len); }
  const std::string& str() const { return s_; }
  operator std::string() const { return s_; }

 private:
  std::string s_;
};

inline std::string AuthSysCred(uint32_t uid, std::string_view host = "host",
                               std::vector<uint32_t> gids = {}) {
  Xdr x;
  x.U32(0).Opaque(host).U32(uid).U32(uid).U32(static_cast<uint32_t>(gids.size()));
  for (uint32_t g : gids) x.U32(g);
  return x;
}

// A call record (without its record mark): header with the given
// credential, then the argument bytes as given.
inline std::vector<char> CallRecord(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                    uint32_t flavor = 0, std::string cred = {},
                                    std::string args = {}, uint32_t rpcvers = 2,
                                    uint32_t mtype = 0) {
  Xdr x;
  x.U32(xid).U32(mtype).U32(rpcvers).U32(prog).U32(vers).U32(proc).U32(flavor).Opaque(cred);
  x.U32(0).U32(0);  // verifier: AUTH_NONE
  std::string s = x.str() + args;
  return std::vector<char>(s.begin(), s.end());
}

// Word i of a reply (0 is the record mark when the reply holds one).
inline uint32_t Word(const std::vector<char>& v, size_t i) {
  uint32_t be = 0;
  if (4 * i + 4 <= v.size()) std::memcpy(&be, v.data() + 4 * i, 4);
  return ntohl(be);
}

// A client connection that sends records and reads whole replies.
class RawConn {
 public:
  explicit RawConn(int port) : RawConn() {
    if (fd_ >= 0 && !Connect(port)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  // Only the socket, connected later: a test that uses up every descriptor
  // makes its clients' sockets first.
  RawConn() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool Connect(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  int fd() const { return fd_; }

  bool Send(const std::vector<char>& record) {
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(record.size()));
    std::string wire(reinterpret_cast<const char*>(&mark), 4);
    wire.append(record.begin(), record.end());
    return ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size());
  }

  // One whole reply without its record mark; nullopt when the connection
  // closed or nothing came within timeout_ms.
  std::optional<std::vector<char>> Receive(int timeout_ms = 5000) {
    char mark[4];
    if (!ReadFull(mark, 4, timeout_ms)) return std::nullopt;
    uint32_t m;
    std::memcpy(&m, mark, 4);
    m = ntohl(m) & 0x7fffffffu;
    std::vector<char> body(m);
    if (m > 0 && !ReadFull(body.data(), m, timeout_ms)) return std::nullopt;
    return body;
  }

  std::optional<std::vector<char>> Call(const std::vector<char>& record, int timeout_ms = 5000) {
    if (!Send(record)) return std::nullopt;
    return Receive(timeout_ms);
  }

  // True when the server closed the connection (EOF or reset) within
  // timeout_ms.
  bool ClosedByPeer(int timeout_ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }

 private:
  bool ReadFull(char* p, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, timeout_ms) != 1) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
};

// Accept status of a reply to a call we made (words: xid, REPLY, MSG_ACCEPTED,
// verifier flavour, verifier length, accept status); -1 when denied.
inline int AcceptStatus(const std::vector<char>& reply) {
  if (Word(reply, 2) != 0) return -1;
  return static_cast<int>(Word(reply, 5));
}

// The NFS status that follows a successful accept.
inline uint32_t NfsStatusOf(const std::vector<char>& reply) { return Word(reply, 6); }

}  // namespace halvora::nfs3::testing
