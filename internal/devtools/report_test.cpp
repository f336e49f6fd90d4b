// The reports' JSON as the dashboard reads it, and the finishing step.
#include <gtest/gtest.h>

#include "devtools/shared.h"

namespace halvora::devtools {
namespace {

// ordered_json keeps keys in the order to_json writes them, so the dump can be compared as a
// string.
std::string dump(const auto& v) { return nlohmann::ordered_json(v).dump(); }

// selected appears as false though it is never set, and detail is written because it is not empty.
TEST(ReportJsonTest, Docker) {
  Report r{.Tool = "docker",
           .Available = true,
           .Engine = "Docker Desktop",
           .Categories = {{.Id = "volumes",
                           .Title = "Unused volumes",
                           .Description = "d",
                           .Review = true,
                           .Bytes = 2048,
                           .Count = 1,
                           .Items = {{.Id = "volumes", .Name = "Unused volumes", .Detail = "1 item", .Bytes = 2048}}}},
           .Total = 2048,
           .Note = "n",
           .ScannedAt = 1700000000};
  // review true and count 1 come through as given, and no reason key appears because Reason is
  // empty.
  EXPECT_EQ(dump(r),
            R"({"tool":"docker","available":true,"engine":"Docker Desktop","categories":[{"id":"volumes",)"
            R"("title":"Unused volumes","description":"d","review":true,"selected":false,"bytes":2048,"count":1,)"
            R"("items":[{"id":"volumes","name":"Unused volumes","detail":"1 item","bytes":2048,"selected":false}]}],)"
            R"("total":2048,"note":"n","scanned_at":1700000000})");
  // A down report: available is false, reason and engine are present, note is absent, categories
  // is an empty array and scanned_at is 0.
  Report down{.Tool = "docker", .Reason = "not_installed", .Engine = "Docker"};
  EXPECT_EQ(dump(down),
            R"({"tool":"docker","available":false,"reason":"not_installed","engine":"Docker","categories":[],)"
            R"("total":0,"scanned_at":0})");
}

// The item carries modified and blocked, which appear in that order. The runtimes category has no
// items but still shows bytes 0, count 0 and items [], and its note comes after items.
TEST(ReportJsonTest, Xcode) {
  Report r{.Tool = "xcode",
           .Available = true,
           .Engine = "Xcode",
           .Categories = {{.Id = "simulators",
                           .Title = "Simulators",
                           .Description = "d",
                           .Bytes = 5,
                           .Count = 1,
                           .Items = {{.Id = "sim:U1",
                                      .Name = "iPhone 15",
                                      .Detail = "iOS 17.2",
                                      .Bytes = 5,
                                      .Modified = 1700000001,
                                      .Blocked = "Running; shut it down first"}}},
                          {.Id = "runtimes", .Title = "Simulator runtimes", .Description = "d", .Note = "x"}},
           .Total = 5,
           .ScannedAt = 1700000002};
  EXPECT_EQ(dump(r),
            R"({"tool":"xcode","available":true,"engine":"Xcode","categories":[{"id":"simulators",)"
            R"("title":"Simulators","description":"d","review":false,"selected":false,"bytes":5,"count":1,)"
            R"("items":[{"id":"sim:U1","name":"iPhone 15","detail":"iOS 17.2","bytes":5,"modified":1700000001,)"
            R"("selected":false,"blocked":"Running; shut it down first"}]},{"id":"runtimes",)"
            R"("title":"Simulator runtimes","description":"d","review":false,"selected":false,"bytes":0,)"
            R"("count":0,"items":[],"note":"x"}],"total":5,"scanned_at":1700000002})");
}

// errors is written as [] even when there are none.
TEST(ReportJsonTest, CleanResult) {
  EXPECT_EQ(dump(CleanResult{}), R"({"freed_bytes":0,"removed":0,"errors":[]})");
  EXPECT_EQ(dump(CleanResult{.FreedBytes = 9, .Removed = 2, .Errors = {"a: b"}}),
            R"({"freed_bytes":9,"removed":2,"errors":["a: b"]})");
}

// a's 999 becomes 3 + 4 = 7 with count 2. b keeps its count of 7 but its bytes become 1. c has no
// items and keeps 20. The total is 7 + 1 + 20 = 28.
TEST(FinishTest, SumsItemsIntoCategoriesAndTotal) {
  Report r;
  r.Categories = {
      {.Id = "a", .Bytes = 999, .Items = {{.Bytes = 3}, {.Bytes = 4}}},
      {.Id = "b", .Bytes = 10, .Count = 7, .Items = {{.Bytes = 1}}},
      {.Id = "c", .Bytes = 20},
  };
  finish(r);
  EXPECT_EQ(r.Categories[0].Bytes, 7);
  EXPECT_EQ(r.Categories[0].Count, 2);
  EXPECT_EQ(r.Categories[1].Bytes, 1);
  EXPECT_EQ(r.Categories[1].Count, 7);
  EXPECT_EQ(r.Categories[2].Bytes, 20);
  EXPECT_EQ(r.Total, 28);
  // ScannedAt is the current time in seconds, so only a lower bound can be checked.
  EXPECT_GT(r.ScannedAt, 1600000000);
}

}  // namespace
}  // namespace halvora::devtools
