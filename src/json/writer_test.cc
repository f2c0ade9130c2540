/*
 * Pins the writer's exact output bytes, since a change in spacing, order or escaping alone would
 * break callers that compare text.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

namespace tarvex::json {
namespace {

TEST(WriterTest, SortedIndentedEscaped) {
  // Member b precedes a in the input, so the expected text also proves the sorting.
  auto j = nlohmann::json::parse(R"({"b":[1,{}],"a":"<x & y>","c":[],"d":{"z":1.5,"y":null}})");
  EXPECT_EQ(Write(j, {.indent = "\t", .finalNewline = true}),
            "{\n\t\"a\": \"\\u003cx \\u0026 y\\u003e\",\n\t\"b\": [\n\t\t1,\n\t\t{}\n\t],\n"
            "\t\"c\": [],\n\t\"d\": {\n\t\t\"y\": null,\n\t\t\"z\": 1.5\n\t}\n}\n");
  EXPECT_EQ(Write(j), R"({"a":"\u003cx \u0026 y\u003e","b":[1,{}],"c":[],"d":{"y":null,"z":1.5}})");
}

TEST(WriterTest, NumbersAndStrings) {
  struct {
    double v;
    const char* want;
  } cases[] = {{1e6, "1000000"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.1, "0.1"}, {3, "3"}};
  for (const auto& c : cases) {
    std::string out;
    AppendDouble(out, c.v);
    EXPECT_EQ(out, c.want);
  }
  // Too large for a signed 64-bit integer, so it takes the unsigned branch.
  auto big = nlohmann::json::parse("12345678901234567890");
  EXPECT_EQ(Write(big), "12345678901234567890");
  EXPECT_EQ(Write(big, {.numbersAsDouble = true}), "12345678901234567000");
  std::string s;
  // Covers four paths in six bytes: plain, control, invalid 0xff and the three-byte U+2028.
  AppendString(s, std::string("a\x01\xff\xe2\x80\xa8", 6));
  EXPECT_EQ(s, "\"a\\u0001\\ufffd\\u2028\"");
}

}  // namespace
}  // namespace tarvex::json
