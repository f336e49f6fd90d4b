// Loopback and socket-owner checks for incoming connections.
#include "macos/socket_owner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <type_traits>
#include <sstream>
#include <vector>

#include "base/error.h"
#include "macos/platform.h"

namespace halvora::macos {

namespace {

// The kernel prints each 32-bit word of an address as a native integer in
// hex, and the port as a plain number in hex.
std::string FormatV4(uint32_t addr_be, uint16_t port) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08X:%04X", addr_be, port);
  return buf;
}

std::string FormatV6(const in6_addr& a, uint16_t port) {
  uint32_t w[4];
  std::memcpy(w, &a, 16);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", w[0], w[1], w[2], w[3], port);
  return buf;
}

// The ways an address can appear in one table (empty when it cannot).
std::string Format(const sockaddr_storage& s, bool ipv6_table) {
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    uint16_t port = ntohs(in.sin_port);
    if (!ipv6_table) return FormatV4(in.sin_addr.s_addr, port);
    in6_addr mapped{};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy(&mapped.s6_addr[12], &in.sin_addr.s_addr, 4);
    return FormatV6(mapped, port);
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    uint16_t port = ntohs(in6.sin6_port);
    if (ipv6_table) return FormatV6(in6.sin6_addr, port);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      uint32_t v4;
      std::memcpy(&v4, &in6.sin6_addr.s6_addr[12], 4);
      return FormatV4(v4, port);
    }
  }
  return {};
}

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

}  // namespace

std::string AddressString(const sockaddr_storage& s) {
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    port = ntohs(in.sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    port = ntohs(in6.sin6_port);
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return "unknown";
}

bool IsLoopback(const sockaddr_storage& s) {
  if (s.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(s);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (s.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

void ForEachSocketRow(std::string_view table, size_t n,
                      const std::function<bool(const std::vector<std::string>&)>& row) {
  std::istringstream in{std::string(table)};
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string tok;
    while (f.size() < n && fields >> tok) f.push_back(tok);
    if (f.size() < n) continue;
    if (!row(f)) return;
  }
}

std::optional<uint32_t> HolderUid(const SocketEntry& e) {
  // The states of a connection whose end a process may still hold; its
  // half-closed ones too (a client that shut down its sending side and
  // waits for the answer). A time-wait entry can show FIN_WAIT2 as well,
  // but never an inode.
  switch (e.state) {
    case TCP_ESTABLISHED:
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSE_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSING:
      break;
    default:
      return std::nullopt;
  }
  if (e.inode == 0) return std::nullopt;
  return e.uid;
}

std::optional<SocketEntry> FindSocket(std::string_view table, bool ipv6_table,
                                      const sockaddr_storage& local,
                                      const sockaddr_storage& remote) {
  std::string want_local = Format(local, ipv6_table);
  std::string want_remote = Format(remote, ipv6_table);
  if (want_local.empty() || want_remote.empty()) return std::nullopt;
  std::optional<SocketEntry> found;
  ForEachSocketRow(table, 10, [&](const std::vector<std::string>& f) {
    if (!EqualNoCase(f[1], want_local) || !EqualNoCase(f[2], want_remote)) return true;
    auto number = [](const std::string& text, int base, auto* out) {
      char* end = nullptr;
      errno = 0;
      unsigned long long v = std::strtoull(text.c_str(), &end, base);
      if (end == text.c_str() || *end != '\0' || errno != 0) return false;
      *out = static_cast<std::remove_pointer_t<decltype(out)>>(v);
      return true;
    };
    SocketEntry e;
    // A row that does not read whole names nobody.
    if (number(f[3], 16, &e.state) && number(f[7], 10, &e.uid) && number(f[9], 10, &e.inode)) found = e;
    return false;
  });
  return found;
}

std::optional<uint32_t> ClientSocketUid(const PeerInfo& p, const std::string& proc_net_dir) {
  // The client's socket sees the connection from the other side: its local
  // end is our peer and its remote end is us.
  for (bool v6 : {false, true}) {
    std::ifstream f(proc_net_dir + (v6 ? "/tcp6" : "/tcp"));
    if (!f) continue;
    std::stringstream ss;
    ss << f.rdbuf();
    if (auto e = FindSocket(ss.str(), v6, p.peer, p.local)) return HolderUid(*e);
  }
  return std::nullopt;
}

namespace {

// One exact lookup: the socket whose local end is src and remote end dst,
// both of `family`. Nothing when the kernel has no such socket; an error
// when it cannot be asked at all.
base::Result<std::optional<SocketEntry>> DiagLookup(int family, const sockaddr_storage& src,
                                                 const sockaddr_storage& dst) {
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = static_cast<uint8_t>(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  auto put = [&](const sockaddr_storage& s, __be16* port, __be32* addr) {
    if (s.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(s);
      *port = in.sin_port;
      if (family == AF_INET) {
        std::memcpy(addr, &in.sin_addr, 4);
      } else {  // the IPv6-mapped form
        addr[2] = htonl(0xffff);
        std::memcpy(&addr[3], &in.sin_addr, 4);
      }
    } else {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
      *port = in6.sin6_port;
      std::memcpy(addr, &in6.sin6_addr, 16);
    }
  };
  put(src, &msg.req.id.idiag_sport, msg.req.id.idiag_src);
  put(dst, &msg.req.id.idiag_dport, msg.req.id.idiag_dst);

  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return base::FailErrno("sock_diag", errno);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = -1;
  if (::send(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) n = ::recv(fd, buf, sizeof buf, 0);
  int err = errno;
  ::close(fd);
  if (n < 0) return base::FailErrno("sock_diag", err);
  auto* h = reinterpret_cast<nlmsghdr*>(buf);
  if (!NLMSG_OK(h, static_cast<unsigned>(n))) return base::Fail("sock_diag: short answer");
  if (h->nlmsg_type == NLMSG_ERROR) {
    int code = -reinterpret_cast<nlmsgerr*>(NLMSG_DATA(h))->error;
    if (code == ENOENT) return std::optional<SocketEntry>{};
    return base::FailErrno("sock_diag", code);
  }
  if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return base::Fail("sock_diag: unexpected answer");
  const auto* m = reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(h));
  return std::optional<SocketEntry>{SocketEntry{m->idiag_state, m->idiag_uid, m->idiag_inode}};
}

}  // namespace

std::optional<uint32_t> ClientSocketOwner(const PeerInfo& p) {
  // As in the tables: the client's socket has our peer as its local end.
  // An IPv6 client reaching an IPv4 listener is found in its mapped form.
  std::vector<int> families = {p.peer.ss_family};
  if (p.peer.ss_family == AF_INET) families.push_back(AF_INET6);
  for (int family : families) {
    auto found = DiagLookup(family, p.peer, p.local);
    if (!found) return ClientSocketUid(p);
    if (*found) return HolderUid(**found);
  }
  return std::nullopt;
}

bool LocalPeerAllowed(const PeerInfo& p, uint32_t our_uid, const SocketOwnerLookup& owner) {
  if (!IsLoopback(p.peer)) return false;
  auto uid = owner(p);
  return uid && (*uid == our_uid || *uid == 0);
}

bool LocalPeerAllowed(const PeerInfo& p, uint32_t our_uid) {
  return LocalPeerAllowed(p, our_uid, CurrentPlatform()->socket_uid);
}

}  // namespace halvora::macos
