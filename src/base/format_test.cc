/*
 * Checks the formatter through its public calls, and the cause chain of Error along with it. The
 * two records list their fields through Fields(), which is what makes the formatter treat them as
 * records. The tables pair a call or value with the exact text wanted, so a change in spacing or
 * in a marker shows up as a failure.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvex {
namespace {

struct Inner {
  int Code = 0;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Code", "code", s.Code);
  }
};

// Holds a record and a list, so one value shows that nesting works and that the plus flag reaches
// inner records.
struct Outer {
  std::string Name;
  Inner In;
  std::vector<std::string> Tags;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("Name", "name", s.Name);
    v("In", "in", s.In);
    v("Tags", "tags", s.Tags);
  }
};

TEST(FormatTest, Verbs) {
  Outer o{"pkg", {7}, {"a", "b"}};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%s-%d", "x", 42), "x-42"},
      {Format("%v", o), "{pkg {7} [a b]}"},
      {Format("%+v", o), "{Name:pkg In:{Code:7} Tags:[a b]}"},
      {Format("%q", "a\"b"), "\"a\\\"b\""},
      {Format("100%%"), "100%"},
      {Format("%v", Error()), "<nil>"},
      {Format("%+v", Error("boom")), "boom"},
      {Format("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Format("%v", std::optional<int>()), "<nil>"},
      {Format("%v %v", 1000000.0, 0.5), "1e+06 0.5"},
      {Format("%v", true), "true"},
      {Format("%v %v"), "%!v(MISSING) %!v(MISSING)"},
      {Format("%v", 1, 2), "1%!(EXTRA 2)"},
      {Format("[%-4s|%3d]", "a", 5), "[a   |  5]"},
      {Format("%v", nlohmann::json::parse(R"({"b":[1,2.5],"a":null})")), "map[a:<nil> b:[1 2.5]]"},
      {Format("%d", "x"), "%!d(string=x)"},
  };
  // Every `got` was already formatted while the table was built; this loop only compares.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, ShortestG) {
  // 123456 and 1234567, and 0.0001 and 0.00001, sit on either side of the two switches to exponent
  // form.
  struct {
    double v;
    const char* want;
  } cases[] = {{1e6, "1e+06"}, {123456, "123456"}, {1234567, "1.234567e+06"}, {0.0001, "0.0001"},
               {0.00001, "1e-05"}, {21, "21"}, {-2.5, "-2.5"}, {0, "0"}, {1e21, "1e+21"}};
  for (const auto& c : cases) EXPECT_EQ(FormatShortestG(c.v), c.want) << c.v;
}

TEST(ErrorTest, CauseChainAndSentinel) {
  Error sentinel("ErrQuitInstallation");
  Error wrapped("package failed", sentinel);
  // The name belongs to the cause, not to the outer message, so Is() has to look down the chain.
  EXPECT_TRUE(wrapped.Is("ErrQuitInstallation"));
  EXPECT_FALSE(Error("other").Is("ErrQuitInstallation"));
  EXPECT_EQ(wrapped.cause().message(), "ErrQuitInstallation");
  EXPECT_TRUE(Error().ok());
}

}  // namespace
}  // namespace tarvex
