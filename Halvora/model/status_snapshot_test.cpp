/*
 * Tests DecodeRecSnapshot, which turns a JSON reply's text into an optional RecSnapshot. They also
 * test the values that RecSnapshot and Forecast derive, and FormatBytes. GoodReply builds one
 * valid reply. Each decode test copies it and changes only what it checks, so a failure points at
 * that one change. The decode tests pin down three rules: optional keys may be absent or null,
 * unknown keys are ignored, and any single bad value fails the whole reply. The derived-value
 * tests approach each threshold from both sides.
 */
#include "Halvora/model/status_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/files.h"

namespace halvora::app {
namespace {

using nlohmann::json;

// A reply with every key set. The per-item "extra" key, which RecSnapshot has no field for, shows
// that unknown keys do not stop a decode.
json GoodReply() {
  return json::parse(R"({
    "forecast": {"status": "filling", "per_day": 2000000000, "days_left": 9.6, "samples": 12},
    "free_bytes": 50000000000, "total_bytes": 500000000000, "freed_total": 1234,
    "cloud_total_bytes": 16106127360, "cloud_free_bytes": 10737418240, "cloud_name": "Google Drive",
    "scanning": false, "generated_at": 1700000000,
    "items": [
      {"id": "dev-caches", "title": "Clear developer caches", "body": "Caches rebuild on demand.",
       "bytes": 3221225472, "tab": "dev/caches", "extra": [1, 2]},
      {"id": "duplicates", "title": "Remove duplicates", "body": "Same file twice.", "bytes": 5, "tab": "duplicates"}
    ]})");
}

TEST(RecSnapshotDecode, ReadsEveryFieldAndIgnoresOtherKeys) {
  // dump() turns the object back into text, since DecodeRecSnapshot takes the reply as a string.
  auto s = DecodeRecSnapshot(GoodReply().dump());
  // ASSERT rather than EXPECT, because the lines below dereference s and its forecast and must not
  // run if decoding failed.
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->forecast);
  EXPECT_EQ(s->forecast->status, "filling");
  EXPECT_EQ(s->forecast->per_day, 2000000000);
  // 9.6 has no exact binary form, so the comparison allows a few units of rounding.
  EXPECT_DOUBLE_EQ(s->forecast->days_left, 9.6);
  EXPECT_EQ(s->free_bytes, 50000000000);
  EXPECT_EQ(s->total_bytes, 500000000000);
  EXPECT_EQ(s->freed_total, 1234);
  EXPECT_EQ(s->cloud_total_bytes, 16106127360);
  EXPECT_EQ(s->cloud_free_bytes, 10737418240);
  EXPECT_EQ(s->cloud_name, "Google Drive");
  EXPECT_FALSE(s->scanning);
  // ASSERT here too, so items[1] is never read from a shorter vector.
  ASSERT_EQ(s->items.size(), 2u);
  EXPECT_EQ(s->items[0].id, "dev-caches");
  EXPECT_EQ(s->items[0].tab, "dev/caches");
  EXPECT_EQ(s->items[0].bytes, 3221225472);
  EXPECT_EQ(s->items[1].title, "Remove duplicates");
}

TEST(RecSnapshotDecode, OptionalKeysMayBeMissingOrNull) {
  auto j = GoodReply();
  // Forecast is tested here as null and below as absent; the cloud pair is tested as one absent
  // and one null.
  j["forecast"] = nullptr;
  j.erase("cloud_total_bytes");
  j["cloud_free_bytes"] = nullptr;
  j.erase("cloud_name");
  // An empty array is accepted, unlike a missing or null items key, which the next test rejects.
  j["items"] = json::array();
  auto s = DecodeRecSnapshot(j.dump());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->forecast);
  EXPECT_FALSE(s->cloud_total_bytes);
  EXPECT_FALSE(s->cloud_free_bytes);
  EXPECT_TRUE(s->items.empty());
  // The same reply with forecast removed, rather than null, must decode too.
  j.erase("forecast");
  EXPECT_TRUE(DecodeRecSnapshot(j.dump()));
  // A whole integer written as a double is not the 64-bit integer asked for,
  // while days_left takes any number.
  j["forecast"] = {{"status", "steady"}, {"per_day", 0}, {"days_left", 3}};
  EXPECT_TRUE(DecodeRecSnapshot(j.dump()));
}

// Each case breaks one value of an otherwise good reply; the whole reply
// must fail, never give a snapshot with that part left out.
TEST(RecSnapshotDecode, AnyBadValueFailsTheWholeReply) {
  // Marks a case that deletes the key instead of setting it. No case value equals this string, so
  // comparing against it picks out exactly the deletions.
  const json absent = "<absent>";
  struct Case {
    // A JSON Pointer such as "/items/1/id", so one table can reach top-level keys, array elements
    // and fields inside them.
    json::json_pointer where;
    json value;
  };
  // free_bytes gets every kind of wrong value: missing, null, a string, a fraction, a whole double
  // (5.0), and 18446744073709551615, which is above the signed 64-bit range. The other keys get a
  // sample of these.
  const std::vector<Case> cases = {
      {json::json_pointer("/free_bytes"), absent},
      {json::json_pointer("/free_bytes"), nullptr},
      {json::json_pointer("/free_bytes"), "5"},
      {json::json_pointer("/free_bytes"), 5.5},
      {json::json_pointer("/free_bytes"), 5.0},
      {json::json_pointer("/free_bytes"), 18446744073709551615ull},
      {json::json_pointer("/total_bytes"), absent},
      {json::json_pointer("/total_bytes"), nullptr},
      {json::json_pointer("/total_bytes"), true},
      {json::json_pointer("/freed_total"), absent},
      {json::json_pointer("/freed_total"), nullptr},
      {json::json_pointer("/freed_total"), json::array()},
      {json::json_pointer("/cloud_total_bytes"), "16G"},
      {json::json_pointer("/cloud_free_bytes"), 1.5},
      {json::json_pointer("/scanning"), absent},
      {json::json_pointer("/scanning"), nullptr},
      {json::json_pointer("/scanning"), 0},
      {json::json_pointer("/scanning"), "false"},
      {json::json_pointer("/items"), absent},
      {json::json_pointer("/items"), nullptr},
      {json::json_pointer("/items"), json::object()},
      {json::json_pointer("/items/1"), "duplicates"},
      {json::json_pointer("/items/1/id"), absent},
      {json::json_pointer("/items/1/title"), nullptr},
      {json::json_pointer("/items/1/body"), 7},
      {json::json_pointer("/items/1/bytes"), "5"},
      {json::json_pointer("/items/1/bytes"), absent},
      {json::json_pointer("/items/1/tab"), absent},
      {json::json_pointer("/forecast"), "filling"},
      {json::json_pointer("/forecast/status"), absent},
      {json::json_pointer("/forecast/per_day"), nullptr},
      {json::json_pointer("/forecast/per_day"), 1.5},
      {json::json_pointer("/forecast/days_left"), absent},
      {json::json_pointer("/forecast/days_left"), "9"},
  };
  for (const auto& c : cases) {
    auto j = GoodReply();
    // For a deletion, parent_pointer() and back() split "/items/1/id" into the item "/items/1" and
    // the key "id".
    if (c.value == absent) {
      j[c.where.parent_pointer()].erase(c.where.back());
    } else {
      // Assigning through a pointer replaces the value at that path; "/items/1" replaces the whole
      // second item with a string.
      j[c.where] = c.value;
    }
    // One loop runs every case, so the path and value are streamed to name the failing one.
    EXPECT_FALSE(DecodeRecSnapshot(j.dump())) << c.where.to_string() << " = " << c.value.dump();
  }
  // Texts that are no reply object at all: empty, a JSON null, an array, truncated JSON, a bare
  // string, and an object without any required key.
  for (const char* text : {"", "null", "[]", "{", "\"x\"", "{\"error\": \"not found\"}"}) {
    EXPECT_FALSE(DecodeRecSnapshot(text)) << text;
  }
}

TEST(RecSnapshotDerived, ValuesAtTheirEdges) {
  RecSnapshot s;
  // A total of 0, or -1 below, gives a FreeFraction of 1, the disk counted as all free, so
  // LowOnSpace stays false.
  s.total_bytes = 0;
  s.free_bytes = 0;
  EXPECT_EQ(s.FreeFraction(), 1);
  EXPECT_FALSE(s.LowOnSpace());  // a disk of unknown size is never low
  s.total_bytes = -1;
  EXPECT_EQ(s.FreeFraction(), 1);
  EXPECT_FALSE(s.LowOnSpace());

  s.total_bytes = 1000;
  s.free_bytes = 100;
  // 100 / 1000 = 0.1 is the boundary. With 99 free the fraction is 0.099, and LowOnSpace and
  // Warning turn true, so low means strictly below a tenth.
  EXPECT_DOUBLE_EQ(s.FreeFraction(), 0.1);
  EXPECT_FALSE(s.LowOnSpace());  // exactly a tenth is not low
  EXPECT_FALSE(s.Warning());
  s.free_bytes = 99;
  EXPECT_TRUE(s.LowOnSpace());
  EXPECT_TRUE(s.Warning());

  // With no cloud values set, the combined figures are the local disk's own 99 and 1000.
  EXPECT_FALSE(s.HasCloud());
  EXPECT_EQ(s.CombinedFree(), 99);
  EXPECT_EQ(s.CombinedTotal(), 1000);
  s.cloud_total_bytes = 0;
  s.cloud_free_bytes = 0;
  EXPECT_FALSE(s.HasCloud());  // a cloud of size 0 is no account
  // A cloud of 500 total and 300 free gives 99 + 300 = 399 free and 1000 + 500 = 1500 total.
  s.cloud_total_bytes = 500;
  s.cloud_free_bytes = 300;
  EXPECT_TRUE(s.HasCloud());
  EXPECT_EQ(s.CombinedFree(), 399);
  EXPECT_EQ(s.CombinedTotal(), 1500);

  EXPECT_EQ(s.Reclaimable(), 0);
  // Reclaimable sums the items' byte counts: 7 + 1048576 = 1048583.
  s.items = {{"a", "", "", 7, ""}, {"b", "", "", 1 << 20, ""}};
  EXPECT_EQ(s.Reclaimable(), 7 + (1 << 20));
}

TEST(ForecastDerived, WarningAndText) {
  struct Case {
    std::string status;
    double days;
    bool warning;
    std::string text;
  };
  // Only "filling" with at most 14 days warns, and "steady" never does. The text rounds the days
  // to the nearest whole (1.5 gives 2, 2.5 gives 3), and a count that rounds to 1 or less,
  // negatives included, reads "within a day".
  const Case cases[] = {
      {"filling", 14.0, true, "At this rate, full in about 14 days"},
      {"filling", 14.1, false, "At this rate, full in about 14 days"},
      {"steady", 3, false, "At this rate, full in about 3 days"},
      {"filling", 1.5, true, "At this rate, full in about 2 days"},
      {"filling", 1.4, true, "At this rate, full within a day"},
      {"filling", 0.4, true, "At this rate, full within a day"},
      {"filling", -2, true, "At this rate, full within a day"},
      {"filling", 2.5, true, "At this rate, full in about 3 days"},
  };
  for (const auto& c : cases) {
    // The middle value is per_day, which plays no part in these checks.
    Forecast f{c.status, 1, c.days};
    EXPECT_EQ(f.Warning(), c.warning) << c.status << " " << c.days;
    EXPECT_EQ(f.Text(), c.text) << c.days;
  }
  RecSnapshot s;
  s.total_bytes = 100;
  s.free_bytes = 50;
  // A warning forecast makes the snapshot warn even with half the disk free (50 of 100), and not
  // warn once days_left passes 14.
  s.forecast = Forecast{"filling", 1, 14.0};
  EXPECT_TRUE(s.Warning());
  s.forecast->days_left = 14.1;
  EXPECT_FALSE(s.Warning());
}

TEST(FormatBytes, SharedCasesWithTheWebApp) {
  // HV_FORMAT_BYTES_CASES names the case file; each entry is a [bytes, text] pair.
  auto text = base::ReadFile(HV_FORMAT_BYTES_CASES);
  ASSERT_TRUE(text) << text.error().message();
  const auto cases = json::parse(*text);
  // Guards against an empty or cut-short table letting the loop pass with nothing checked.
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    EXPECT_EQ(FormatBytes(c[0].get<int64_t>()), c[1].get<std::string>()) << c[0];
  }
  // Counts beyond the table: the largest value stays in TB.
  EXPECT_EQ(FormatBytes(INT64_MIN), "0 B");
  // INT64_MAX is just under 2^63 bytes, and 2^63 / 2^40 = 8388608, the number of TB shown.
  EXPECT_EQ(FormatBytes(INT64_MAX), "8388608 TB");
}

}  // namespace
}  // namespace halvora::app
