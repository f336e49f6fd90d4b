// Tests of the node id / file handle pairing: the kernel's reference counts
// decide when a node goes, and a rebound node must not be dropped by the
// forgetting of another.
#include "node_table.h"

#include <gtest/gtest.h>

namespace halvora::nfsmount {
namespace {

TEST(NodeTableTest, NodesLiveAsLongAsTheKernelHoldsThem) {
  NodeTable t("root");
  EXPECT_EQ(t.Find("root"), NodeTable::kRootId);
  uint64_t a = t.Ref("A");
  EXPECT_EQ(t.Ref("A"), a);  // same handle, same node
  uint64_t b = t.Ref("B");
  EXPECT_NE(a, b);
  EXPECT_NE(a, NodeTable::kRootId);

  t.Forget(a, 1);
  EXPECT_EQ(t.Handle(a), "A");  // one reference left
  t.Forget(a, 1);
  EXPECT_FALSE(t.Handle(a).has_value());
  EXPECT_FALSE(t.Find("A").has_value());

  // A handle seen again after being forgotten gets a fresh id: the kernel
  // may still have the old id in a request in flight.
  uint64_t a2 = t.Ref("A");
  EXPECT_NE(a2, a);

  t.Forget(NodeTable::kRootId, 100);
  EXPECT_EQ(t.Handle(NodeTable::kRootId), "root");
  t.Forget(12345, 1);  // unknown ids are ignored
  EXPECT_EQ(t.size(), 3u);
}

TEST(NodeTableTest, RebindMovesANodeToItsNewHandle) {
  NodeTable t("root");
  uint64_t moved = t.Ref("old");
  uint64_t other = t.Ref("new");  // the new name was looked up before the rebind
  t.Rebind(moved, "new");
  EXPECT_EQ(t.Handle(moved), "new");
  EXPECT_EQ(t.Find("new"), moved);
  EXPECT_FALSE(t.Find("old").has_value());

  // Forgetting the other node must not unhook the moved one.
  t.Forget(other, 1);
  EXPECT_EQ(t.Find("new"), moved);
  EXPECT_EQ(t.Handle(moved), "new");
  t.Forget(moved, 1);
  EXPECT_FALSE(t.Find("new").has_value());
  EXPECT_EQ(t.size(), 1u);
}

}  // namespace
}  // namespace halvora::nfsmount
