// The pieces under the protocol: error kinds to NFS statuses, the socket
// owner lookup in /proc/net tables, record marking, and how the dispatcher
// answers calls it cannot serve (wrong program, version, procedure,
// credentials or arguments).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "nfs3/dispatcher.h"
#include "nfs3/peer.h"
#include "nfs3/rpc.h"
#include "nfs3/status.h"
#include "nfs3/testing/mem_fs.h"

namespace halvora::nfs3 {
namespace {

using base::Error;
using base::ErrorKind;

TEST(NfsStatusTest, KindsMapByMeaning) {
  struct Case {
    Error err;
    NfsStatus want;
  } cases[] = {
      {Error("x", ErrorKind::kNotFound), NfsStatus::kNoEnt},
      {Error("x", ErrorKind::kNotDir), NfsStatus::kNotDir},
      {Error("x", ErrorKind::kIsDir), NfsStatus::kIsDir},
      {Error("x", ErrorKind::kNotEmpty), NfsStatus::kNotEmpty},
      {Error("x", ErrorKind::kPermission), NfsStatus::kAccess},
      {Error("x", ErrorKind::kStale), NfsStatus::kStale},
      {Error("x", ErrorKind::kBadHandle), NfsStatus::kBadHandle},
      {Error("x", ErrorKind::kNotSupported), NfsStatus::kNotSupported},
      {Error("x", ErrorKind::kExists), NfsStatus::kExist},
      {Error("x", ErrorKind::kNoSpace), NfsStatus::kNoSpace},
      {Error("x", ErrorKind::kInvalid), NfsStatus::kInvalid},
      {Error("x", ErrorKind::kNameTooLong), NfsStatus::kNameTooLong},
      {Error("x", ErrorKind::kOther), NfsStatus::kIO},
      {Error("x", ErrorKind::kTimeout), NfsStatus::kIO},
      {Error("x", ErrorKind::kUnavailable), NfsStatus::kIO},
      // The kind decides, not the number: 66 is "directory not empty" on
      // another platform but a different errno here.
      {Error("x", ErrorKind::kNotEmpty, 66), NfsStatus::kNotEmpty},
      {Error::FromErrno("write", EROFS), NfsStatus::kReadOnlyFs},
      {Error::FromErrno("write", EDQUOT), NfsStatus::kDQuot},
      {Error::FromErrno("write", EIO), NfsStatus::kIO},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(StatusFromError(k.err), k.want) << k.err.message() << " errno " << k.err.err_no();
  }
}

sockaddr_storage V4(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& in = reinterpret_cast<sockaddr_in&>(s);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  inet_pton(AF_INET, ip, &in.sin_addr);
  return s;
}

sockaddr_storage V6(const char* ip, uint16_t port) {
  sockaddr_storage s{};
  auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(port);
  inet_pton(AF_INET6, ip, &in6.sin6_addr);
  return s;
}

// Lines in the kernel's format: our server listens on 127.0.0.1:8788
// (0x2254); clients connect from ports 0xA000 (uid 1000), 0xA001 (uid 0)
// and 0xA002 (uid 1001).
constexpr char kTcp[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2254 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1\n"
    "   1: 0100007F:2254 0100007F:A000 01 00000000:00000000 00:00000000 00000000  1000        0 2 1\n"
    "   2: 0100007F:A000 0100007F:2254 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n"
    "   3: 0100007F:A001 0100007F:2254 01 00000000:00000000 00:00000000 00000000     0        0 4 1\n"
    "   4: 0100007F:A002 0100007F:2254 01 00000000:00000000 00:00000000 00000000  1001        0 5 1\n";
constexpr char kTcp6[] =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:A003 0000000000000000FFFF00000100007F:2254 01 00000000:00000000 00:00000000 00000000  1002        0 6 1\n";

TEST(NfsPeerTest, SocketOwnerIsFoundFromTheClientsSide) {
  auto server = V4("127.0.0.1", 0x2254);
  struct Case {
    uint16_t client_port;
    bool v6_table;
    std::optional<uint32_t> want;
  } cases[] = {
      {0xA000, false, 1000},  // not confused with our own end of the same connection
      {0xA001, false, 0},
      {0xA002, false, 1001},
      {0xA003, true, 1002},   // an IPv6 socket reaching us through a mapped address
      {0xA003, false, std::nullopt},
      {0xA009, false, std::nullopt},
  };
  for (const auto& k : cases) {
    auto got = FindSocketUid(k.v6_table ? kTcp6 : kTcp, k.v6_table, V4("127.0.0.1", k.client_port),
                             server);
    EXPECT_EQ(got, k.want) << std::hex << k.client_port;
  }
}

TEST(NfsPeerTest, DefaultRuleWantsLoopbackAndOurUserOrRoot) {
  auto dir = base::MakeTempDir("nfs3-proc");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/tcp", kTcp, 0600));
  ASSERT_TRUE(base::WriteFileAtomic(*dir + "/tcp6", kTcp6, 0600));
  auto server = V4("127.0.0.1", 0x2254);
  auto peer = [&](sockaddr_storage client) { return PeerInfo{client, server}; };
  EXPECT_TRUE(DefaultPeerAllowed(peer(V4("127.0.0.1", 0xA000)), 1000, *dir));
  EXPECT_TRUE(DefaultPeerAllowed(peer(V4("127.0.0.1", 0xA001)), 1000, *dir)) << "root";
  EXPECT_FALSE(DefaultPeerAllowed(peer(V4("127.0.0.1", 0xA002)), 1000, *dir)) << "another user";
  EXPECT_TRUE(DefaultPeerAllowed(peer(V4("127.0.0.1", 0xA003)), 1002, *dir)) << "found in tcp6";
  EXPECT_FALSE(DefaultPeerAllowed(peer(V4("127.0.0.1", 0xA009)), 1000, *dir)) << "unknown socket";
  EXPECT_FALSE(DefaultPeerAllowed(peer(V4("10.0.0.5", 0xA000)), 1000, *dir)) << "not loopback";
  EXPECT_TRUE(IsLoopback(V6("::1", 1)));
  EXPECT_TRUE(IsLoopback(V6("::ffff:127.0.0.1", 1)));
  EXPECT_FALSE(IsLoopback(V6("::ffff:192.168.1.1", 1)));
  (void)base::RemoveAll(*dir);
}

void PutWord(std::string& s, uint32_t v) {
  uint32_t be = htonl(v);
  s.append(reinterpret_cast<const char*>(&be), 4);
}

uint32_t Word(const std::vector<char>& v, size_t i) {
  uint32_t be;
  std::memcpy(&be, v.data() + 4 * i, 4);
  return ntohl(be);
}

TEST(RpcRecordTest, FragmentsAreJoinedAndOversizedRecordsRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::string wire;
  PutWord(wire, 3);  // first fragment, 3 bytes
  wire += "abc";
  PutWord(wire, 0x80000002);  // last fragment, 2 bytes
  wire += "de";
  PutWord(wire, 0x80000000 | 100);  // too large for a limit of 64
  ASSERT_EQ(::write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));

  std::vector<char> record = {'o', 'l', 'd'};
  auto rec = rpc::ReadRecord(sv[0], 64, record);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ(std::string(record.begin(), record.end()), "abcde");
  auto big = rpc::ReadRecord(sv[0], 64, record);
  EXPECT_FALSE(big);
  ::close(sv[1]);
  auto eof = rpc::ReadRecord(sv[0], 64, record);
  ASSERT_TRUE(eof);
  EXPECT_FALSE(*eof) << "a clean end between records";
  ::close(sv[0]);
}

// A call record: header with the given credential, then raw argument bytes.
std::vector<char> CallRecord(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                             uint32_t flavor = 0, std::string cred = {}, std::string args = {},
                             uint32_t rpcvers = 2, uint32_t mtype = 0) {
  std::string s;
  PutWord(s, xid);
  PutWord(s, mtype);
  PutWord(s, rpcvers);
  PutWord(s, prog);
  PutWord(s, vers);
  PutWord(s, proc);
  PutWord(s, flavor);
  PutWord(s, static_cast<uint32_t>(cred.size()));
  s += cred;
  s.append((4 - cred.size() % 4) % 4, '\0');
  PutWord(s, 0);
  PutWord(s, 0);
  s += args;
  return std::vector<char>(s.begin(), s.end());
}

std::string AuthSysCred(uint32_t uid) {
  std::string c;
  PutWord(c, 0);  // stamp
  PutWord(c, 4);
  c += "host";
  PutWord(c, uid);
  PutWord(c, uid);
  PutWord(c, 0);  // no extra groups
  return c;
}

TEST(RpcDispatcherTest, CallsItCannotServeGetTheRightRefusal) {
  Dispatcher d(testing::MemFS::New(), DispatcherOptions{});
  std::string peer = "127.0.0.1:1000";
  std::string bad_args = "\0\0\0";  // not even a handle length
  struct Case {
    const char* name;
    std::vector<char> call;
    std::vector<uint32_t> want;  // reply words after the record mark and xid
  } cases[] = {
      {"NFS NULL with AUTH_NONE", CallRecord(1, 100003, 3, 0), {1, 0, 0, 0, 0}},
      {"NFS NULL with AUTH_SYS", CallRecord(2, 100003, 3, 0, 1, AuthSysCred(501)), {1, 0, 0, 0, 0}},
      {"MOUNT NULL", CallRecord(3, 100005, 3, 0), {1, 0, 0, 0, 0}},
      {"NFS version 2", CallRecord(4, 100003, 2, 0), {1, 0, 0, 0, 2, 3, 3}},
      {"MOUNT version 1", CallRecord(5, 100005, 1, 0), {1, 0, 0, 0, 2, 3, 3}},
      {"unknown program", CallRecord(6, 100099, 1, 0), {1, 0, 0, 0, 1}},
      {"procedure 22", CallRecord(7, 100003, 3, 22), {1, 0, 0, 0, 3}},
      {"MOUNT procedure 6", CallRecord(8, 100005, 3, 6), {1, 0, 0, 0, 3}},
      {"truncated GETATTR arguments", CallRecord(9, 100003, 3, 1, 0, {}, bad_args), {1, 0, 0, 0, 4}},
      {"RPC version 3", CallRecord(10, 100003, 3, 0, 0, {}, {}, 3), {1, 1, 0, 2, 2}},
      {"GSS credentials", CallRecord(11, 100003, 3, 0, 6), {1, 1, 1, 5}},
  };
  for (auto& k : cases) {
    auto reply = d.Dispatch(k.call, peer);
    ASSERT_EQ(reply.size(), 8 + 4 * k.want.size()) << k.name;
    EXPECT_EQ(Word(reply, 0), 0x80000000u | static_cast<uint32_t>(reply.size() - 4)) << k.name;
    EXPECT_EQ(Word(reply, 1), Word(k.call, 0)) << k.name << ": xid";
    for (size_t i = 0; i < k.want.size(); ++i) {
      EXPECT_EQ(Word(reply, 2 + i), k.want[i]) << k.name << " word " << i;
    }
  }

  // A reply sent to us, or a record too short to hold a header, is dropped.
  auto not_call = CallRecord(12, 100003, 3, 0, 0, {}, {}, 2, 1);
  EXPECT_TRUE(d.Dispatch(not_call, peer).empty());
  std::vector<char> stub = {0, 0, 0, 1};
  EXPECT_TRUE(d.Dispatch(stub, peer).empty());
  // Credentials claiming more bytes than the record holds.
  auto lying = CallRecord(13, 100003, 3, 0, 1, AuthSysCred(1));
  lying[7 * 4 + 3] = static_cast<char>(200);
  auto reply = d.Dispatch(lying, peer);
  ASSERT_EQ(reply.size(), 8u + 16u);
  EXPECT_EQ(Word(reply, 3), 1u) << "MSG_DENIED";
  EXPECT_EQ(Word(reply, 5), 1u) << "AUTH_BADCRED";
}

}  // namespace
}  // namespace halvora::nfs3
