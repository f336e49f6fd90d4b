// The progress bar's arithmetic and the registry's life cycle.
#include "devclean/progress.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace halvora::devclean {
namespace {

// One scripted run against a fresh job, with the snapshot fields expected after it; current is the
// label expected in Current.
struct ArithmeticCase {
  const char* name;
  std::function<void(const Job&)> run;
  int64_t done, total, bytes_done, bytes_total;
  const char* current;
};

TEST(ProgressTest, Arithmetic) {
  // Traced: in the failed-item case, Begin b closes a, so done becomes 1 and base 100 while b
  // shows 0 of its 200, giving 100. In the uncapped case, base is 7 plus 8, which is 15, since a
  // zero total sets no cap.
  const ArithmeticCase cases[] = {
      {"item with no planned bytes shows no byte progress",
       [](const Job& j) { j.Plan(1, 0); j.Begin("a", 0); j.Add(5000); }, 0, 1, 0, 0, "a"},
      {"open item follows removed bytes",
       [](const Job& j) { j.Plan(2, 300); j.Begin("a", 100); j.Add(40); }, 0, 2, 40, 300, "a"},
      {"open item stops at its planned bytes",
       [](const Job& j) { j.Plan(1, 100); j.Begin("a", 100); j.Add(500); }, 0, 1, 100, 100, "a"},
      {"failed item credits its plan when the next begins",
       [](const Job& j) { j.Plan(2, 300); j.Begin("a", 100); j.Begin("b", 200); }, 1, 2, 100, 300,
       "b"},
      {"closed items are capped at the planned total",
       [](const Job& j) { j.Plan(2, 10); j.Begin("a", 7); j.Begin("b", 8); j.End(); }, 2, 2, 10,
       10, "b"},
      {"no planned total, no cap",
       [](const Job& j) { j.Plan(2, 0); j.Begin("a", 7); j.Begin("b", 8); j.End(); }, 2, 2, 15, 0,
       "b"},
      {"second plan keeps what is done",
       [](const Job& j) { j.Plan(3, 300); j.Begin("a", 100); j.End(); j.Plan(5, 1000); }, 1, 5,
       100, 1000, "a"},
      {"bytes added with no open item never reach the next item",
       [](const Job& j) { j.Plan(1, 100); j.Add(50); j.Begin("a", 100); }, 0, 1, 0, 100, "a"},
      {"end closes an item once",
       [](const Job& j) { j.Begin("a", 10); j.End(); j.End(); }, 1, 0, 10, 0, "a"},
      {"note changes the label and keeps the item open",
       [](const Job& j) { j.Begin("a", 10); j.Add(3); j.Note("emptying caches"); }, 0, 0, 3, 0,
       "emptying caches"},
  };
  // A new Progress for each case keeps the cases apart, and the fixed clock keeps StartedAt
  // steady.
  for (const auto& c : cases) {
    Progress p([] { return 1700000000; });
    Job j = p.Start("dev", "Cleaning");
    c.run(j);
    JobSnapshot s = p.Get("dev");
    EXPECT_EQ(s.Done, c.done) << c.name;
    EXPECT_EQ(s.Total, c.total) << c.name;
    EXPECT_EQ(s.BytesDone, c.bytes_done) << c.name;
    EXPECT_EQ(s.BytesTotal, c.bytes_total) << c.name;
    EXPECT_EQ(s.Current, c.current) << c.name;
    // No case calls Finish or Record, so every job is still active.
    EXPECT_TRUE(s.Active) << c.name;
  }
}

TEST(ProgressTest, UnknownKindAnswersTheZeroSnapshotWithEveryKey) {
  auto p = NewProgress();
  // Converting through ordered_json makes dump keep Fill's key order, which this string pins down.
  nlohmann::ordered_json j = p->Get("apps");
  EXPECT_EQ(j.dump(),
            R"({"active":false,"title":"","current":"","done":0,"total":0,"bytes_done":0,)"
            R"("bytes_total":0,"started_at":0,"result":null})");
}

// A page that lost a clean's answer reads it from the job: the recorded
// result ends the run and stays with it, and the next run starts without.
TEST(ProgressTest, RecordedResultEndsTheRunAndStaysWithIt) {
  int64_t now = 1700000000;
  Progress p([&] { return now; });
  Job job = p.Start("dev", "Deleting developer files");
  job.Plan(2, 300);
  job.Begin("a", 100);
  EXPECT_TRUE(nlohmann::ordered_json(p.Get("dev"))["result"].is_null()) << "no result while it runs";
  const nlohmann::ordered_json answer = {{"removed", 1}, {"freed_bytes", 100}, {"errors", {"b: skipped"}}};
  // Record closes the open item a, so Done reaches 1, and it ends the run.
  job.Record(answer);
  JobSnapshot done = p.Get("dev");
  EXPECT_FALSE(done.Active);
  EXPECT_EQ(done.Done, 1);
  EXPECT_EQ(done.Result, answer);
  EXPECT_EQ(nlohmann::ordered_json(done)["result"], answer);
  job.Finish();  // a later Finish keeps it
  EXPECT_EQ(p.Get("dev").Result, answer);

  now += 10;
  (void)p.Start("dev", "Deleting developer files");
  // The new Start makes a fresh State, so its result is null again.
  EXPECT_TRUE(p.Get("dev").Result.is_null());
}

TEST(ProgressTest, FinishedJobKeepsItsFinalStateUntilTheNextStart) {
  int64_t now = 1700000000;
  Progress p([&] { return now; });
  Job first = p.Start("apps", "Uninstalling apps");
  first.Plan(2, 300);
  first.Begin("Foo.app", 100);
  first.Add(60);
  // Finish closes Foo.app at its plan, so BytesDone is 100, not the 60 credited.
  first.Finish();
  EXPECT_EQ(p.Get("apps"), (JobSnapshot{.Active = false,
                                        .Title = "Uninstalling apps",
                                        .Current = "",
                                        .Done = 1,
                                        .Total = 2,
                                        .BytesDone = 100,
                                        .BytesTotal = 300,
                                        .StartedAt = 1700000000}));

  now = 1700000500;
  Job second = p.Start("apps", "Uninstalling apps again");
  first.Begin("late", 999);  // the forgotten job's runner is not seen
  // The snapshot is the second job's fresh state: zero counters, an empty Current and a null
  // Result.
  EXPECT_EQ(p.Get("apps"), (JobSnapshot{.Active = true,
                                        .Title = "Uninstalling apps again",
                                        .StartedAt = 1700000500}));
  EXPECT_EQ(p.Get("dev"), JobSnapshot{});  // kinds are independent
}

TEST(ProgressTest, NullJobDoesNothing) {
  Job none;
  EXPECT_FALSE(none);
  none.Plan(3, 100);
  none.Note("x");
  none.Begin("a", 10);
  none.Add(5);
  none.End();
  none.Finish();
  // Snapshot checks for a missing State before locking and returns the zero snapshot.
  EXPECT_EQ(none.Snapshot(), JobSnapshot{});
}

// A cleaner updates while the dashboard polls: every snapshot is whole and
// the bytes shown never go backwards.
TEST(ProgressTest, PollingWhileACleanerRunsSeesBytesOnlyGrow) {
  auto p = NewProgress();
  Job j = p->Start("system", "Cleaning system junk");
  constexpr int kItems = 2000;
  // A zero planned total sets no cap, so the final bytes show every item's plan.
  j.Plan(kItems, 0);
  std::jthread cleaner([&] {
    for (int i = 0; i < kItems; ++i) {
      j.Begin("item", 10);
      // Four adds of 3 credit 12 against a plan of 10, so each item shows at most 10 while open
      // and exactly 10 once closed; 2000 items give 20000.
      for (int k = 0; k < 4; ++k) j.Add(3);
    }
    j.Finish();
  });
  int64_t last = 0;
  for (;;) {
    JobSnapshot s = p->Get("system");
    ASSERT_GE(s.BytesDone, last);
    ASSERT_LE(s.Done, kItems);
    last = s.BytesDone;
    // The loop ends on the first inactive snapshot, which is taken after Finish, so last holds the
    // final bytes.
    if (!s.Active) break;
  }
  EXPECT_EQ(last, int64_t{kItems} * 10);
}

}  // namespace
}  // namespace halvora::devclean
