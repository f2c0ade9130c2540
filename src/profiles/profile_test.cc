/*
 * Exercises profile parsing, the choice of the most specific target and the application order of
 * profiles. Short level codes are turned into target JSON, and from there either into record text
 * that goes through ParseProfile and SortProfilesForEndpoint, or straight into decoded targets for
 * getTheMostSpecificTarget. The ordering tests compare only profile identifiers, so they hold
 * whatever else a record carries. The parsing tests look at decoded fields, the raw patch text and
 * the exact error messages stored for rejected profiles.
 */
#include "profiles/profile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/bind.h"

namespace tarvex::profiles {
namespace {

using J = nlohmann::json;

constexpr char kEndpoint[] = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr char kZeroEndpoint[] = "00000000-0000-0000-0000-000000000000";

// Targets by level; the letter after the level tells targets of one level apart.
J target(const std::string& code) {
  // The code needs at least its level letter, as substr(1) throws on an empty string. The rest is
  // appended to the values: "S1" gives partnerID "p1", clientID "c1" and siteID "s1", while plain
  // "S" gives "p", "c" and "s".
  J t = J::object();
  char level = code[0];
  std::string tag = code.substr(1);
  t["partnerID"] = "p" + tag;
  if (level == 'D') t["dynamicGroupID"] = "dg" + tag;
  if (level == 'C' || level == 'S' || level == 'E' || level == 'Z') t["clientID"] = "c" + tag;
  if (level == 'S' || level == 'E' || level == 'Z') t["siteID"] = "s" + tag;
  if (level == 'E') t["endpointID"] = kEndpoint;
  if (level == 'Z') t["endpointID"] = kZeroEndpoint;
  // Replaces the whole object, so the partnerID set above is gone too; this has to stay after the
  // other assignments.
  if (level == 'X') t = J{{"clientID", "c"}};  // no partner: no level at all
  return t;
}

ProfileRecord record(const std::string& id, const std::vector<std::string>& targets,
                     const std::string& modified) {
  // The targets array is present even when empty. ModifiedTime of the record itself is left unset,
  // because the sort fills it from the modifiedTime in the details.
  J details = {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"targets", J::array()}};
  for (const auto& t : targets) details["targets"].push_back(target(t));
  if (!modified.empty()) details["modifiedTime"] = modified;
  ProfileRecord r;
  r.ProfileID = id;
  r.ProfileDetails = details.dump();
  return r;
}

// Targets: P partner, D partner + dynamic group, C client, S site, E endpoint, Z site with the
// all-zero endpoint, X no partner; no targets at all is global.
TEST(SortProfilesForEndpoint, OrdersByLevelThenModificationTime) {
  struct Profile {
    std::string id;
    std::vector<std::string> targets;
    std::string modified;  // empty: absent
  };
  constexpr char d0[] = "2024-05-01T00:00:00Z";
  constexpr char d1[] = "2024-05-02T00:00:00Z";
  constexpr char d2[] = "2024-05-03T00:00:00Z";
  constexpr char d3[] = "2024-05-04T00:00:00Z";
  // In the offsets case, 01:00 at +02:00 on May 2 is 23:00 UTC on May 1, so "a" precedes "b" at
  // 00:30 UTC although its written hour is later. The target without a level yields an empty
  // EndpointMeta, and the profile then ranks as global because its own PartnerID is empty.
  struct Case {
    std::string what;
    std::vector<Profile> in;
    std::vector<std::string> want;
  } cases[] = {
      {"every level, least specific first",
       {{"e", {"E"}, d0},
        {"s", {"S"}, d0},
        {"c", {"C"}, d0},
        {"d", {"D"}, d0},
        {"p", {"P"}, d0},
        {"g", {}, d0}},
       {"g", "p", "d", "c", "s", "e"}},
      {"site then endpoint target ranks endpoint",
       {{"a", {"S", "E"}, d1}, {"b", {"S"}, d2}},
       {"b", "a"}},
      {"client then site target ranks site", {{"a", {"C", "S"}, d2}, {"b", {"S"}, d1}}, {"b", "a"}},
      {"all-zero endpoint ranks site", {{"a", {"Z"}, d1}, {"b", {"E"}, d0}}, {"a", "b"}},
      {"partner with dynamic group ranks dynamic group",
       {{"a", {"D"}, d1}, {"b", {"P"}, d2}},
       {"b", "a"}},
      {"dynamic group after partner in one list",
       {{"a", {"D", "P"}, d1}, {"b", {"P"}, d2}},
       {"b", "a"}},
      {"target without a level is global", {{"a", {"P"}, d0}, {"b", {"X"}, d1}}, {"b", "a"}},
      {"levels before times", {{"g", {}, d3}, {"s", {"S"}, d1}, {"p", {"P"}, d2}}, {"g", "p", "s"}},
      {"older first within a level", {{"new", {"S"}, d2}, {"old", {"S"}, d1}}, {"old", "new"}},
      {"absent time first", {{"a", {"S"}, d0}, {"b", {"S"}, ""}}, {"b", "a"}},
      {"offsets compared in UTC",
       {{"a", {}, "2024-05-02T01:00:00+02:00"}, {"b", {}, "2024-05-02T00:30:00Z"}},
       {"a", "b"}},
      {"equal times keep the stored order",
       {{"x", {"S"}, d1}, {"y", {"S"}, d1}, {"z", {"S"}, d1}, {"w", {"S"}, d0}},
       {"w", "x", "y", "z"}},
      {"no records", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ProfileRecord> records;
    records.reserve(c.in.size());
    for (const auto& p : c.in) records.push_back(record(p.id, p.targets, p.modified));
    ProfileStatusMap statuses;
    std::vector<ProfileRecord> sorted = SortProfilesForEndpoint(records, statuses);
    std::vector<std::string> got;
    for (const auto& r : sorted) got.push_back(r.ProfileID);
    EXPECT_EQ(got, c.want);
    // These details are well formed, so a status entry here would mean that a profile failed to
    // parse.
    EXPECT_TRUE(statuses.empty());
  }
}

TEST(GetTheMostSpecificTarget, KeepsTheFirstEndpointOrTheLastOfTheHighestLevel) {
  // The digit shows which target won. For {"S1", "E2", "S3"} the loop returns at E2 and S3 is not
  // reached; for {"S1", "C2"} the client target cannot replace a site already held; for {"S1",
  // "S2"} the later site overwrites the earlier one.
  struct Case {
    std::vector<std::string> targets;
    std::string wantPartner;  // identifies the chosen target; empty: none
  } cases[] = {
      {{"S1", "S2"}, "p2"},
      {{"E1", "E2"}, "p1"},
      {{"S1", "E2", "S3"}, "p2"},
      {{"D1", "P2"}, "p1"},
      {{"P1", "D2"}, "p2"},
      {{"C1", "D2", "P3"}, "p1"},
      {{"S1", "C2"}, "p1"},
      {{"Z1", "C2"}, "p1"},
      {{"X"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.targets));
    std::vector<ExtendedEndpointID> targets;
    for (const auto& t : c.targets) {
      ExtendedEndpointID m;
      // Decode returns an Error that tests true on failure, so false means the target was read.
      ASSERT_FALSE(json::Decode(target(t), m));
      targets.push_back(m);
    }
    EndpointMeta best = getTheMostSpecificTarget(targets);
    EXPECT_EQ(best.PartnerID, c.wantPartner);
  }
}

TEST(ParseProfile, KeepsEachPatchAsWrittenAndReadsStandardForms) {
  ProfileRecord r;
  r.ProfileID = "x";
  // The keys "Configurations" and "PATCH" differ in case from the bound names, so both the binding
  // and the raw-text lookup must fold case to line up. The blanks inside the first patch and the
  // number 1.50e0 would not survive a parse and dump.
  r.ProfileDetails = R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E",
    "modifiedTime":"2024-05-02T10:00:00.5+02:00",
    "targets":[{"partnerID":"p","endpointID":null}],
    "Configurations":[
      {"packageName":"pkg","fileName":"a.json","patch": [ {"op":"add","path":"/n","value":1.50e0} ] },
      {"fileName":"b.json","patch":null},
      {"fileName":"c.json","PATCH":[{"op":"remove","path":"/x"}]}]})";
  Result<Profile> p = ParseProfile(r);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->ID.String(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  // 10:00:00.5 at +02:00 is 08:00:00.5 in UTC, with the fraction kept.
  EXPECT_EQ(p->ModifiedTime.value.Rfc3339(), "2024-05-02T08:00:00.5Z");
  EXPECT_TRUE(p->CreatedTime.value.IsZero());
  ASSERT_EQ(p->Targets.size(), 1u);
  EXPECT_FALSE(p->Targets[0].EndpointID.has_value());
  // Global despite the target's partner "p": the profile's own PartnerID is bound to "-" and stays
  // empty.
  EXPECT_TRUE(p->IsGlobal());
  ASSERT_EQ(p->Deltas.size(), 3u);
  EXPECT_EQ(p->Deltas[0].PackageName, "pkg");
  EXPECT_EQ(p->Deltas[0].Patch, R"([ {"op":"add","path":"/n","value":1.50e0} ])");
  EXPECT_EQ(p->Deltas[1].Patch, "");
  EXPECT_EQ(p->Deltas[2].Patch, R"([{"op":"remove","path":"/x"}])");
}

// JSON null decodes as a profile with nothing set, as null does for any record; its text holds no
// members to copy patches from. The long form lives on the heap, where reading past it shows.
TEST(ParseProfile, NullDetailsReadAsAnEmptyProfile) {
  for (const std::string& details : {std::string("null"), " null" + std::string(40, ' ')}) {
    ProfileRecord r;
    r.ProfileDetails = details;
    Result<Profile> p = ParseProfile(r);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->ID.IsZero());
    EXPECT_TRUE(p->Deltas.empty());
  }
}

// A profile that cannot be parsed is left out with its reason; the others are still ordered.
TEST(ParseProfile, MalformedProfilesAreRecordedAsFailures) {
  // Both 36-character identifiers pass the length check; one fails on the digit "g", the other on
  // a missing dash at index 8. Month 13 fits the digit pattern of isRfc3339, so its error comes
  // from Time::Parse instead. Offset 46 is the second "{", after a 45-character object and a
  // blank.
  struct Case {
    std::string details;
    std::string reason;
  } cases[] = {
      {"{", "invalid JSON: unexpected end of input at offset 1"},
      {"", "invalid JSON: unexpected end of input at offset 0"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e"} {})",
       "invalid JSON: data after the value at offset 46"},
      {"[]", "json: cannot unmarshal array into value of type object"},
      {R"({"id":"1234"})", "invalid UUID length: 4"},
      {R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950g"})", "invalid UUID format"},
      {R"({"id":"0f8fad5bd9cb-469f-a165-70867728950e0"})", "invalid UUID format"},
      {R"({"id":5})", "json: cannot unmarshal number 5 into value of type UUID"},
      {R"({"modifiedTime":"2024-05-01 10:20:30Z"})",
       "parsing time \"2024-05-01 10:20:30Z\": cannot parse as RFC 3339"},
      {R"({"modifiedTime":"2024-05-01T10:20:30"})",
       "parsing time \"2024-05-01T10:20:30\": cannot parse as RFC 3339"},
      {R"({"createdTime":"2024-13-01T10:20:30Z"})", "parsing time: value out of range"},
      {R"({"targets":[{"endpointID":"x"}]})", "invalid UUID length: 1"},
      {R"({"configurations":[{"fileName":3}]})",
       "json: cannot unmarshal number 3 into field Deltas.FileName of type string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details);
    ProfileRecord bad;
    bad.ProfileID = "bad";
    bad.ProfileDetails = c.details;
    ProfileStatusMap statuses;
    // The malformed record goes first, so the good one is returned only if the loop carries on
    // after a failure.
    std::vector<ProfileRecord> sorted =
        SortProfilesForEndpoint({bad, record("good", {"S"}, "")}, statuses);
    ASSERT_EQ(sorted.size(), 1u);
    EXPECT_EQ(sorted[0].ProfileID, "good");
    // Checked before the lookups below, since operator[] on the map would insert a missing "bad"
    // entry.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses["bad"].Status, "FAILURE");
    EXPECT_EQ(statuses["bad"].ErrorMessage, "ErrUnmarshling, reason : " + c.reason);
  }
}

}  // namespace
}  // namespace tarvex::profiles
