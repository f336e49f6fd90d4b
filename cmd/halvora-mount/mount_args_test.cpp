// Tests of halvora-mount's command line: the exact call the mount manager
// makes, and the shapes it must refuse before touching the network.
#include "mount_args.h"

#include <gtest/gtest.h>

namespace halvora::nfsmount {
namespace {

// The manager's full option list. Exactly eight pieces have no effect: localhost, tcp, hard, intr,
// locallocks, noacl, rdirplus and nonegnamecache. The two ports and vers=3 are consumed.
TEST(MountArgsTest, AcceptsTheManagersCall) {
  auto a = ParseMountArgs({"-o",
                           "port=8788,mountport=8789,localhost,vers=3,tcp,hard,intr,locallocks,"
                           "noacl,rdirplus,nonegnamecache",
                           "Halvora:/Halvora", "/home/u/Halvora"});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->port, 8788);
  EXPECT_EQ(a->mount_port, 8789);
  EXPECT_EQ(a->source, "Halvora:/Halvora");
  EXPECT_EQ(a->export_path, "/Halvora");
  EXPECT_EQ(a->mount_path, "/home/u/Halvora");
  EXPECT_FALSE(a->foreground);
  EXPECT_FALSE(a->read_only);
  EXPECT_EQ(a->connections, 4);
  EXPECT_EQ(a->ignored.size(), 8u);  // the kernel-client tuning options
}

// Mixes the attached -o form, -f and a separate -o list in one call. servergrace=2 must come back
// as two seconds in the milliseconds field.
TEST(MountArgsTest, OptionFormsAndDefaults) {
  auto a = ParseMountArgs(
      {"-oport=9000", "-f", "-o", "ro,servergrace=2,conns=2,portfile=/c/nfs-port", "h:/x", "/m"});
  ASSERT_TRUE(a.has_value()) << a.error().message();
  EXPECT_EQ(a->port, 9000);
  EXPECT_EQ(a->mount_port, 9000);  // the MOUNT program shares the NFS port unless told
  EXPECT_TRUE(a->foreground);
  EXPECT_TRUE(a->read_only);
  EXPECT_EQ(a->server_grace, std::chrono::seconds(2));
  EXPECT_EQ(a->connections, 2);
  EXPECT_EQ(a->port_file, "/c/nfs-port");
}

TEST(MountArgsTest, RefusesBadCalls) {
  // Each refused call is paired with a fragment its error message must contain. The two conns
  // cases probe just below and just above the 1..64 range, and the two portfile cases cover the
  // empty and the relative path.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "expected a source"},
      {{"Halvora:/Halvora"}, "expected a source"},
      {{"a:/b", "/m", "extra"}, "expected a source"},
      {{"-o"}, "-o needs"},
      {{"-x", "a:/b", "/m"}, "unknown flag"},
      {{"-o", "port=0", "a:/b", "/m"}, "bad port"},
      {{"-o", "port=70000", "a:/b", "/m"}, "bad port"},
      {{"-o", "mountport=12x", "a:/b", "/m"}, "bad mountport"},
      {{"-o", "vers=4", "a:/b", "/m"}, "version 3"},
      {{"-o", "udp", "a:/b", "/m"}, "TCP"},
      {{"-o", "servergrace=-1", "a:/b", "/m"}, "servergrace"},
      {{"-o", "conns=0", "a:/b", "/m"}, "bad conns"},
      {{"-o", "portfile=", "a:/b", "/m"}, "portfile"},
      {{"-o", "portfile=rel/p", "a:/b", "/m"}, "portfile"},
      {{"-o", "conns=65", "a:/b", "/m"}, "bad conns"},
      {{"Halvora", "/m"}, "host:/export"},
      {{":/x", "/m"}, "host:/export"},
      {{"h:x", "/m"}, "host:/export"},
      {{"h:/x,rw", "/m"}, "commas"},
      {{"h:/x", "relative/m"}, "absolute"},
  };
  for (const auto& [args, want] : cases) {
    std::string joined;
    // Brackets around each argument keep empty arguments and argument boundaries visible in the
    // trace.
    for (const auto& s : args) joined += "[" + s + "]";
    SCOPED_TRACE(joined);
    auto a = ParseMountArgs(args);
    // ASSERT ends the whole test at the first call that is wrongly accepted, because its error()
    // would not exist.
    ASSERT_FALSE(a.has_value());
    EXPECT_NE(a.error().message().find(want), std::string::npos) << a.error().message();
  }
}

}  // namespace
}  // namespace halvora::nfsmount
