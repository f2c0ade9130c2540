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

TEST(TimeTest, Rfc1123Z) {
  auto t = Time::ParseRfc1123Z("Mon, 02 Jan 2006 15:04:05 -0700");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->Rfc3339(), "2006-01-02T22:04:05Z");
  EXPECT_FALSE(Time::ParseRfc1123Z("2006-01-02").ok());
}

}  // namespace
}  // namespace tarvex
