// Who is on the other end of a loopback connection. The daemon's servers
// (the drive's NFS port, the dashboard) talk only to loopback clients whose
// socket belongs to the daemon's own user or to root: any local program
// could otherwise reach the drive or the settings through the port. The
// kernel's socket table says who owns the client's end.
//
// An owner counts only while a process holds that end. A client that sends
// and closes at once leaves behind a socket no process holds: first its own
// (the owner still named, the inode gone), then a time-wait entry that the
// table lists under uid 0. Taking that uid 0 for root would let any user's
// request through whenever it is looked at late, so such an end, and one
// that cannot be found, names nobody.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvora::macos {

struct PeerInfo {
  sockaddr_storage peer{};   // the client's end
  sockaddr_storage local{};  // our end
};

std::string AddressString(const sockaddr_storage& addr);  // "127.0.0.1:1234"
bool IsLoopback(const sockaddr_storage& addr);

// Calls row with the first n fields of each row of a table in the format of
// /proc/net/tcp (the column titles skipped, shorter rows left out) until
// row returns false.
void ForEachSocketRow(std::string_view table, size_t n,
                      const std::function<bool(const std::vector<std::string>&)>& row);

// One socket as the kernel lists it: its TCP state (the numbers of
// netinet/tcp.h), its owner and its inode, 0 when no process holds it.
struct SocketEntry {
  int state = 0;
  uint32_t uid = 0;
  uint64_t inode = 0;
};

// The owner of a connection's socket while a process holds it; nothing for
// a listener, a time-wait entry or a socket its process has closed.
std::optional<uint32_t> HolderUid(const SocketEntry& e);

// The socket whose local end is `local` and remote end `remote`, looked up
// in a table in the format of /proc/net/tcp or /proc/net/tcp6. IPv4
// addresses are also matched in their IPv6-mapped form in tcp6 tables.
std::optional<SocketEntry> FindSocket(std::string_view table, bool ipv6_table,
                                      const sockaddr_storage& local,
                                      const sockaddr_storage& remote);

// The holder of the client's socket (HolderUid), read from proc_net_dir's
// tcp and tcp6.
std::optional<uint32_t> ClientSocketUid(const PeerInfo& p,
                                        const std::string& proc_net_dir = "/proc/net");

// The holder of the client's socket (HolderUid), asked of the kernel for
// that one socket (sock_diag). Reading the /proc/net tables costs time in proportion to
// every socket on the machine, tens of milliseconds once there are a few
// thousand; they are read only when the kernel cannot be asked.
std::optional<uint32_t> ClientSocketOwner(const PeerInfo& p);

using SocketOwnerLookup = std::function<std::optional<uint32_t>(const PeerInfo&)>;

// The rule: a loopback client whose socket `our_uid` or root holds, the
// holder as the platform finds it (platform.h) unless a lookup is given.
// Servers ask it as they accept a connection, before reading from it: the
// client's socket is then at its freshest, and every byte that comes later
// on that connection was sent through it.
bool LocalPeerAllowed(const PeerInfo& p, uint32_t our_uid);
bool LocalPeerAllowed(const PeerInfo& p, uint32_t our_uid, const SocketOwnerLookup& owner);

}  // namespace halvora::macos
