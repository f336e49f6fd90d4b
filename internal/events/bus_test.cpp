/*
 * Checks that ToJSON leaves out empty fields and that a full queue drops later events without
 * blocking Publish. Also checks that only the published copy is timestamped, that Unsubscribe
 * closes once yet keeps queued events, and that concurrent publishing and subscribing ends with no
 * subscribers left.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "events/bus.h"

namespace halvora::events {
namespace {

TEST(EventTest, JSONLeavesOutEmptyFields) {
  Event e{.Type = "upload", .Message = "", .Timestamp = 5};
  EXPECT_EQ(ToJSON(e).dump(), R"({"type":"upload","message":"","timestamp":5})");
  e.Path = "/a";
  e.Progress = 50;
  e.Bytes = 7;
  e.Data = nlohmann::ordered_json{{"k", 1}};
  EXPECT_EQ(ToJSON(e).dump(),
            R"({"type":"upload","path":"/a","message":"","progress":50,"bytes":7,"timestamp":5,"data":{"k":1}})");
}

TEST(BusTest, SlowSubscriberKeepsFirst64AndPublishNeverBlocks) {
  Bus bus;
  auto q = bus.Subscribe();
  auto start = std::chrono::steady_clock::now();
  // Seventy events go into a queue of 64. Events 65 to 70 are dropped, so the receives below see
  // progress 1 to 64 in order and then nothing.
  for (int i = 0; i < 70; ++i) bus.Publish({.Type = "t", .Progress = i + 1});
  // Nobody reads q: a publish that blocked would never return, so the limit
  // only ends the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(2));
  ASSERT_EQ(q->size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(q->TryReceive()->Progress, i + 1);
  EXPECT_FALSE(q->TryReceive());
}

TEST(BusTest, TimestampStampedOnCopyOnly) {
  Bus bus;
  auto a = bus.Subscribe(), b = bus.Subscribe();
  Event set{.Type = "x", .Timestamp = 42};
  bus.Publish(set);
  EXPECT_EQ(a->TryReceive()->Timestamp, 42);
  EXPECT_EQ(b->TryReceive()->Timestamp, 42);
  Event unset{.Type = "y"};
  bus.Publish(unset);
  // The bound only shows that the copy got a clock time instead of staying 0.
  EXPECT_GT(a->TryReceive()->Timestamp, 1600000000);
  EXPECT_EQ(unset.Timestamp, 0);
}

TEST(BusTest, UnsubscribeClosesOnceAndKeepsQueuedEvents) {
  Bus bus;
  auto q = bus.Subscribe();
  bus.Publish({.Type = "before"});
  bus.Unsubscribe(q);
  // The second Unsubscribe and the never-subscribed queue are both ignored. "after" reaches no
  // one, so q yields "before" and then nullopt because it is closed.
  bus.Unsubscribe(q);
  bus.Unsubscribe(std::make_shared<Queue>(1));
  bus.Publish({.Type = "after"});
  EXPECT_EQ(q->Receive()->Type, "before");
  EXPECT_EQ(q->Receive(), std::nullopt);
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

TEST(BusTest, ConcurrentPublishersAndSubscribers) {
  Bus bus;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) bus.Publish({.Type = "p"});
    });
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto q = bus.Subscribe();
        q->TryReceive();
        bus.Unsubscribe(q);
      }
    });
  for (auto& t : ts) t.join();
  // Every subscribing thread unsubscribes each queue it took, so the count is back to zero once
  // all threads join.
  EXPECT_EQ(bus.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace halvora::events
