#include "base/time.h"

#include <gtest/gtest.h>

namespace tarvex {
namespace {

TEST(TimeTest, ZeroTimeForms) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.Rfc3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");
}

TEST(TimeTest, RoundTripsTextForms) {
  auto t = Time::Parse("2024-05-01 10:20:30.5+00:00");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->SqlText(), "2024-05-01 10:20:30.5+00:00");
  EXPECT_EQ(t->Rfc3339(), "2024-05-01T10:20:30.5Z");
  auto shifted = Time::Parse("2024-05-01T12:20:30.5+02:00");
  ASSERT_TRUE(shifted.ok());
  EXPECT_EQ(*shifted, *t);
  EXPECT_FALSE(Time::Parse("yesterday").ok());
}

TEST(TimeTest, ZeroAndOutOfRangeTexts) {
  auto zero = Time::Parse("0001-01-01 00:00:00+00:00");
  ASSERT_TRUE(zero.ok());
  EXPECT_TRUE(zero->IsZero());
  EXPECT_FALSE(Time::Parse("9999-12-31T23:59:59Z").ok());
  EXPECT_FALSE(Time::Parse("1500-01-01T00:00:00Z").ok());
}

// Whatever a reader accepts prints and reads back as the same instant. Times keep to one range,
// 1678 up to 2262 (a few months beyond it still fit in 64-bit nanoseconds but cannot be printed),
// and zone offsets to hours 00-23 and minutes 00-59 (a zone kept beyond that would print an
// offset no reader takes back).
TEST(TimeTest, ReadersAcceptOnlyWhatPrintsAndReadsBack) {
  struct Case {
    const char* text;
    bool accepted;
  } cases[] = {
      {"1677-09-21T00:12:45Z", false},
      {"1677-12-31T23:59:59.999999999Z", false},
      {"1678-01-01T00:00:00Z", true},
      {"1678-01-01T02:00:00+02:00", true},
      {"2261-12-31T23:59:59.999999999Z", true},
      {"2262-01-01T00:00:00Z", false},
      {"2262-04-11T23:47:16Z", false},
      {"2333936.5", false},  // Julian days: 1677-12-31,
      {"2333937.5", true},   // 1678-01-01,
      {"2547238.5", false},  // 2262-01-01
      {"Mon, 02 Jan 2006 15:04:05 +9992", false},
      {"Mon, 02 Jan 2006 15:04:05 -2400", false},
      {"Mon, 02 Jan 2006 15:04:05 -2359", true},
      {"2024-05-01T10:20:30+10:60", false},
      {"2024-05-01T10:20:30-23:59", true},
      {"2024-05-01 10:20 +24:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Time> t = Time::ParseRfc1123Z(c.text);
    if (!t.ok()) t = Time::ParseDatabase(c.text);
    ASSERT_EQ(t.ok(), c.accepted);
    if (!c.accepted) continue;
    Result<Time> back = Time::ParseDatabase(t->SqlText());
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, *t);
    EXPECT_EQ(Time::Parse(t->Rfc3339()).value_or(Time()), *t);
  }
}

TEST(TimeTest, Rfc1123Z) {
  // The zone written in the text is kept for printing; the instant is the same in every form.
  struct Case {
    const char* text;
    const char* rfc3339;
    const char* string;
    const char* sql;
  } cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 -0700", "2006-01-02T15:04:05-07:00",
       "2006-01-02 15:04:05 -0700 -0700", "2006-01-02 22:04:05+00:00"},
      {"Tue, 03 Dec 2024 10:11:12 +0530", "2024-12-03T10:11:12+05:30",
       "2024-12-03 10:11:12 +0530 +0530", "2024-12-03 04:41:12+00:00"},
      {"Tue, 31 Dec 2024 23:30:00 -0100", "2024-12-31T23:30:00-01:00",
       "2024-12-31 23:30:00 -0100 -0100", "2025-01-01 00:30:00+00:00"},
      {"Tue, 03 Dec 2024 10:11:12 +0000", "2024-12-03T10:11:12Z", "2024-12-03 10:11:12 +0000 UTC",
       "2024-12-03 10:11:12+00:00"},
  };
  for (const Case& c : cases) {
    auto t = Time::ParseRfc1123Z(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(t->Rfc3339(), c.rfc3339);
    EXPECT_EQ(t->String(), c.string);
    EXPECT_EQ(t->SqlText(), c.sql);
    auto utc = Time::Parse(c.sql);
    ASSERT_TRUE(utc.ok());
    EXPECT_EQ(*t, *utc) << c.text;
  }
  EXPECT_FALSE(Time::ParseRfc1123Z("2006-01-02").ok());
}

}  // namespace
}  // namespace tarvex
