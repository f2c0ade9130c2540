/*
 * Pins down the naming, JSON and print behaviour that the stored records and the package manifest
 * depend on. The JSON cases parse a literal and decode it through each record's field list, then
 * check the members. Decode returns an Error that tests true on failure, so ASSERT_FALSE means the
 * decode succeeded.
 */
#include "store/records.h"

#include <gtest/gtest.h>

#include "json/bind.h"

namespace tarvex::store {
namespace {

TEST(ColumnNameTest, RunsOfCapitalsAreOneWord) {
  // In "AvailableURLs" the U follows a small letter and gets the underscore; R and L follow
  // capitals, and the final s is no capital, which leaves available_urls.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"MessageID", "message_id"},
      {"AgentTimestampUTC", "agent_timestamp_utc"},
      {"AvailableURLs", "available_urls"},
      {"SourceURL", "source_url"},
      {"ManifestVersion", "manifest_version"},
      {"ProfileID", "profile_id"},
      {"InProgress", "in_progress"},
      {"Version", "version"},
  };
  for (const auto& [field, column] : cases) EXPECT_EQ(ColumnName(field), column) << field;
}

TEST(OperationTest, OnlyTheInvSpellingFillsEnvironmentVariable) {
  Operation op;
  // The unmatched key is no error; the field just stays empty.
  ASSERT_FALSE(json::Decode(json::Json::parse(R"({"environmentVariable":"X"})"), op));
  EXPECT_EQ(op.EnvironmentVariable, "");
  ASSERT_FALSE(json::Decode(json::Json::parse(R"({"invironmentVariable":"X"})"), op));
  EXPECT_EQ(op.EnvironmentVariable, "X");
}

TEST(PackageManifestTest, DecodesNestedOperations) {
  PackageManifest m;
  ASSERT_FALSE(json::Decode(json::Json::parse(R"({
    "manifest_version": "2.0", "supportedArch": ["amd64"],
    "operations": [{"type": "File", "fileExecutionTimeoutinSeconds": 30,
                    "webFunction": {"Name": "f"}, "templateFields": {"a": "b"},
                    "unsupportedOS": [{"name": "n", "type": "windows", "version": "6.1"}]}]
  })"),
                            m));
  EXPECT_EQ(m.ManifestVersion, "2.0");
  EXPECT_EQ(m.Arch, std::vector<std::string>{"amd64"});
  // Must stop the test on a mismatch, because the lines below index element 0.
  ASSERT_EQ(m.Operations.size(), 1u);
  EXPECT_EQ(m.Operations[0].FileExecutionTimeoutinSeconds, 30);
  EXPECT_EQ(m.Operations[0].WebFunction.Name, "f");
  EXPECT_EQ(m.Operations[0].TemplateFields.at("a"), "b");
  EXPECT_EQ(m.Operations[0].UnsupportedOS.at(0).Version, "6.1");
}

TEST(InstallVariablesTest, AbsentAndEmptyAreDifferentInJson) {
  EXPECT_TRUE(json::Encode(InstallVariables()).is_null());
  EXPECT_EQ(json::Encode(InstallVariables(InstallVariables::Map{})).dump(), "{}");

  InstallVariables v;
  ASSERT_FALSE(json::Decode(json::Json::parse(R"({"A":"1"})"), v));
  EXPECT_TRUE(v.present());
  EXPECT_EQ(v.values().at("A"), "1");
  // An array is refused with an error, and the entry decoded before must survive it.
  EXPECT_TRUE(json::Decode(json::Json::parse("[1]"), v));
  EXPECT_EQ(v.values().size(), 1u);
  EXPECT_EQ(Format("%v", v), "map[A:1]");
}

TEST(RecordFormatTest, PrintsFieldNames) {
  TarvexStatus s{"Tarvex", 2};
  EXPECT_EQ(Format("%+v", s), "{ApplicationName:Tarvex InProgress:2}");
  PackageInstallationStatus p;
  p.Status = "FAILURE";
  // Status sits between other fields, so the match includes a space on both sides. It also shows
  // that a Status prints as its bare text, not as a nested record.
  EXPECT_NE(Format("%+v", p).find(" Status:FAILURE "), std::string::npos);
}

}  // namespace
}  // namespace tarvex::store
