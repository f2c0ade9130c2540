/*
 * Decodes short JSON texts over records that already hold known values, so that a field which was
 * set can be told from one left alone. The decode helper takes a text through ParseFirstValue and
 * then Decode over a fresh Settings; the last test goes the other way with Encode. Both directions
 * walk the fields through the records' own Fields.
 */
#include "json/bind.h"

#include <gtest/gtest.h>

namespace tarvex::json {
namespace {

struct Client {
  int TimeoutMinute = 15;
  bool ValidateSSLCertificate = true;
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("TimeoutMinute", "TimeoutMinute", s.TimeoutMinute);
    v("ValidateSSLCertificate", "ValidateSSLCertificate", s.ValidateSSLCertificate);
  }
};

struct Settings {
  std::string A;
  std::int64_t Size = 10;
  std::vector<std::string> List{"x", "y"};
  std::map<std::string, int> Extra{{"keep", 1}};
  Client Download;
  std::string Hidden = "h";
  template <class Self, class V>
  static void Fields(Self& s, V&& v) {
    v("A", "A", s.A);
    v("Size", "size,omitempty", s.Size);
    v("List", "list", s.List);
    v("Extra", "extra", s.Extra);
    v("Download", "Download", s.Download);
    v("Hidden", "-", s.Hidden);
  }
};

Settings decode(std::string_view text, Error* err = nullptr) {
  Settings s;
  auto j = ParseFirstValue(text);
  EXPECT_TRUE(j.ok()) << j.error().message();
  Error e = Decode(*j, s);
  if (err) *err = e;
  return s;
}

TEST(BindTest, KeysMatchExactlyThenWithoutCase) {
  // "a" and "SIZE" match only in the second, case-blind pass. A key declared "-" is skipped before
  // names are compared, so the "-" in the text finds no field.
  Settings s = decode(R"({"a": "one", "SIZE": 50, "unknown": true, "-": "no"})");
  EXPECT_EQ(s.A, "one");
  EXPECT_EQ(s.Size, 50);
  EXPECT_EQ(s.Hidden, "h");
}

TEST(BindTest, NullKeepsAndObjectsDecodeOverDefaults) {
  Settings s = decode(R"({"A": null, "list": null, "Download": {"timeoutminute": 3}, "extra": {"n": 2}})");
  EXPECT_EQ(s.A, "");
  EXPECT_EQ(s.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Download.TimeoutMinute, 3);
  EXPECT_TRUE(s.Download.ValidateSSLCertificate);
  EXPECT_EQ(s.Extra, (std::map<std::string, int>{{"keep", 1}, {"n", 2}}));
  // An empty array is not a null: it replaces the whole list, so "x" and "y" go.
  EXPECT_TRUE(decode(R"({"list": []})").List.empty());
}

TEST(BindTest, WrongKindsFail) {
  // 1.5 and 1e30 parse as floating-point numbers, so the integer field refuses them by kind,
  // before any range check.
  for (const char* text : {R"({"A": 1})", R"({"size": "5"})", R"({"size": 1.5})",
                           R"({"list": "x"})", R"({"Download": {"ValidateSSLCertificate": 1}})",
                           R"({"Download": []})", R"({"size": 1e30})"}) {
    Error e;
    decode(text, &e);
    EXPECT_TRUE(e) << text;
    EXPECT_NE(e.message().find("json: cannot unmarshal"), std::string::npos) << e.message();
  }
}

TEST(BindTest, OnlyFirstValueIsRead) {
  Settings s = decode(R"({"A":"first"} {"A":"second"} trailing garbage)");
  EXPECT_EQ(s.A, "first");
  EXPECT_FALSE(ParseFirstValue("{\"A\": ").ok());
}

TEST(BindTest, EncodeHonoursKeysAndOmitEmpty) {
  Settings s;
  // The default of 10 would be written; 0 counts as empty, which makes omitempty drop the key.
  s.Size = 0;
  Json j = Encode(s);
  EXPECT_FALSE(j.contains("size"));
  EXPECT_FALSE(j.contains("-"));
  EXPECT_EQ(j["Download"]["TimeoutMinute"], 15);
}

}  // namespace
}  // namespace tarvex::json
