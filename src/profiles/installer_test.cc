/*
 * Runs the whole profile installer against a real database, agent tree and zip archives, then
 * compares the resulting files, status rows and log text. Tests describe profiles by small
 * numbers: profile() turns them into stored records, run() stages them as installation 1.2.3 and
 * processes them, and row() and failure() look up and predict the outcome under the same number.
 * Records are often staged out of order or with deliberate faults, so the expected files also
 * prove ordering and isolation. The last test calls patchConfig directly.
 */
#include "profiles/installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "config/config.h"
#include "fsutil/test_support.h"
#include "profiles/test_support.h"
#include "testing/zip_builder.h"

namespace tarvex::profiles {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

// Zero-padded decimal (the formatter pads with blanks only).
std::string padded(int n, size_t width) {
  std::string digits = std::to_string(n);
  // The number must fit the width, because the unsigned subtraction would wrap otherwise.
  // padded(7, 2) gives "07".
  return std::string(width - digits.size(), '0') + digits;
}

// Builds a well-formed 36-character UUID in which the number starts at offset 24, where one of the
// tests reads it back.
std::string id(int n) { return "00000000-0000-0000-0000-" + padded(n, 12); }

// A day of May 2024: profiles of one level are applied oldest first.
std::string day(int d) { return "2024-05-" + padded(d, 2) + "T00:00:00Z"; }

struct DeltaSpec {
  std::string package, file, patch;  // an empty patch leaves the key out
};

// The patch is parsed and stored as a JSON value, so malformed patch text throws here and never
// reaches the installer. dump() writes members in alphabetical order without blanks; patches
// already written that way come back unchanged, which lets tests expect them word for word in
// error texts.
ProfileRecord profile(int n, int modifiedDay, const std::vector<DeltaSpec>& deltas,
                      const std::string& operation = "") {
  J details = {{"id", id(n)}, {"modifiedTime", day(modifiedDay)}, {"configurations", J::array()}};
  for (const DeltaSpec& d : deltas) {
    J delta = {{"packageName", d.package}, {"fileName", d.file}};
    if (!d.patch.empty()) delta["patch"] = J::parse(d.patch);
    details["configurations"].push_back(delta);
  }
  ProfileRecord r;
  r.ProfileID = id(n);
  r.ProfileDetails = details.dump();
  r.Operation = operation;
  return r;
}

class InstallerTest : public AgentTreeTest {
 protected:
  // Stages installation 1.2.3 with `packages` and `profiles` and applies its profiles.
  Error run(const std::vector<ProfileRecord>& profiles,
            const std::vector<store::PackageInstallationStatus>& packages = {}) {
    // A test may call run several times with the same version and profile numbers, so rows of the
    // previous run have to go first.
    EXPECT_FALSE(
        root_.db().Exec("DELETE FROM installation_statuses; DELETE FROM "
                        "package_installation_statuses; DELETE FROM "
                        "profile_installation_statuses; DELETE FROM tarvex_statuses"));
    store::InstallationStatus installation;
    installation.Version = "1.2.3";
    installation.ManifestTypeVersion = "v2";
    EXPECT_FALSE(root_.db().StageInstallation(installation, packages, profiles));
    // Each run gets a new installer, since the status map and the cached files belong to a single
    // call.
    return NewProfileInstaller("1.2.3", "../", packages)->ProcessProfile("txn");
  }

  store::ProfileInstallationStatuses row(int n) {
    Result<store::ProfileInstallationStatuses> r = root_.db().Profile("1.2.3", id(n));
    // ASSERT cannot be used in a function that returns a value, so a failed lookup is reported
    // here and the caller continues with an empty row.
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or({});
  }

  // The text a profile's failure is recorded with.
  std::string failure(int n, const std::string& cause) {
    // Only errors from applying a profile's deltas carry this prefix. Failed writes and profiles
    // that cannot be parsed are recorded without it.
    return "fail to patch profile profileId: " + id(n) + ", err: " + cause;
  }
};

TEST_F(InstallerTest, TwoProfilesOnOneFileReadOnceAndWrittenOnceInProfileOrder) {
  write("plugin/x/cfg.json", R"({"keep": "<&>", "a": 0})");
  std::map<std::string, int> reads, writes;
  Seam<Result<std::string>(const std::string&)>::Override countReads(
      ReadConfigFile, [&, real = ReadConfigFile](const std::string& path) {
        // The generic form uses forward slashes on every platform, so one expected map fits all of
        // them.
        ++reads[fs::path(path).generic_string()];
        return real(path);
      });
  Seam<Error(const std::string&, const std::string&)>::Override countWrites(
      WriteConfigFile, [&, real = WriteConfigFile](const std::string& path, const std::string& b) {
        ++writes[fs::path(path).generic_string()];
        return real(path, b);
      });

  // The later profile is staged first on purpose. Its "replace" needs /b to exist, which is true
  // only if profile 1, modified a day earlier, has already added it. So b goes from 1 to 2, and
  // both spellings of the path must lead to the same cached file.
  Error err = run({
      profile(2, 2, {{"x", "plugin/x/cfg.json", R"([{"op":"replace","path":"/b","value":2},
                                                    {"op":"add","path":"/c","value":true}])"}}),
      profile(1, 1, {{"x", "/plugin\\x\\cfg.json", R"([{"op":"add","path":"/b","value":1}])"}}),
  });
  ASSERT_FALSE(err) << err.message();

  EXPECT_EQ(read("plugin/x/cfg.json"),
            "{\n    \"a\": 0,\n    \"b\": 2,\n    \"c\": true,\n    \"keep\": "
            "\"\\u003c\\u0026\\u003e\"\n}");
  EXPECT_EQ(reads, (std::map<std::string, int>{{"../plugin/x/cfg.json", 1}}));
  EXPECT_EQ(writes, (std::map<std::string, int>{{"../plugin/x/cfg.json", 1}}));
  // cfg.json must be the only entry, so no temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_.root() / "plugin/x"), {}), 1);
  for (int n : {1, 2}) {
    store::ProfileInstallationStatuses r = row(n);
    EXPECT_EQ(r.Status, "SUCCESS");
    EXPECT_EQ(r.TimestampUTC, clock_.Now());
    EXPECT_EQ(r.ErrorCode, "");
    EXPECT_EQ(r.StackTrace, "");
    EXPECT_FALSE(r.ProfileDetails.empty());  // the stored profile is left alone
  }
}

// How the record's operation treats its deltas. Package "inst" belongs to this installation
// and is read from its archive; package "x" is read from the agent tree.
TEST_F(InstallerTest, ReinstallAndUninstallProfiles) {
  const std::string tree = R"({"v":"tree"})";
  // Each case creates plugin/x, so just the file is missing here and the system's text for a
  // missing file applies, not the one for a missing folder.
  const std::string missing = "error reading configs from file: " + inBase("plugin/x/none.json") +
                              " with error: open " + inBase("plugin/x/none.json") + ": " +
                              fsutil::testsupport::MissingFileText();
  // The member "v" shows where a file was read from: "tree" or "archive". Skipped deltas count as
  // success, so only profiles listed in `failures` are expected to fail. In the mixed uninstall
  // case, profile 1 contributes nothing and profile 2 adds "i", leaving "i" and "v" but no "u".
  struct Case {
    std::string what;
    std::vector<ProfileRecord> profiles;
    std::map<std::string, std::string> files;  // agent-tree file -> content after the run
    std::map<int, std::string> failures;       // profile -> recorded text; others succeed
  } cases[] = {
      {"reinstall skips packages outside the installation",
       {profile(1, 1, {{"x", "plugin/x/cfg.json", R"([{"op":"add","path":"/r","value":1}])"}},
                "reinstall")},
       {{"plugin/x/cfg.json", tree}},
       {}},
      {"reinstall applies to packages of the installation, from their archive",
       {profile(1, 1, {{"inst", "plugin/inst/cfg.json", R"([{"op":"add","path":"/r","value":1}])"}},
                "reinstall")},
       {{"plugin/inst/cfg.json", "{\n    \"r\": 1,\n    \"v\": \"archive\"\n}"}},
       {}},
      {"uninstall applies no patch; the file keeps the other profiles' patches",
       {profile(1, 1, {{"x", "plugin/x/cfg.json", R"([{"op":"add","path":"/u","value":1}])"}},
                "uninstall"),
        profile(2, 2, {{"x", "plugin/x/cfg.json", R"([{"op":"add","path":"/i","value":1}])"}})},
       {{"plugin/x/cfg.json", "{\n    \"i\": 1,\n    \"v\": \"tree\"\n}"}},
       {}},
      {"uninstall alone writes the file back as it was",
       {profile(1, 1, {{"x", "plugin/x/cfg.json", R"([{"op":"add","path":"/u","value":1}])"}},
                "uninstall")},
       {{"plugin/x/cfg.json", tree}},
       {}},
      {"uninstall skips a missing file",
       {profile(1, 1, {{"x", "plugin/x/none.json", R"([{"op":"add","path":"/u","value":1}])"}},
                "uninstall")},
       {{"plugin/x/cfg.json", tree}},
       {}},
      {"install fails on a missing file",
       {profile(1, 1, {{"x", "plugin/x/none.json", R"([{"op":"add","path":"/u","value":1}])"}})},
       {{"plugin/x/cfg.json", tree}},
       {{1, missing}}},
      {"a delta without a patch is skipped",
       {profile(1, 1, {{"x", "plugin/x/none.json", ""}})},
       {{"plugin/x/cfg.json", tree}},
       {}},
  };
  // Read-only, as files made on Windows may be: the extracted folder still goes.
  ASSERT_FALSE(testing::ZipBuilder()
                   .DosFile("inst/cfg.json", R"({"v":"archive"})", 0x01)
                   .Write((root_.root() / "downloads/inst.zip").string()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Earlier cases leave patched files and a plugin/inst folder, which would hide mistakes in the
    // next case.
    fs::remove_all(root_.root() / "plugin");
    write("plugin/x/cfg.json", tree);
    // Package "inst" is part of the installation in every case and "x" in none, which is what the
    // reinstall cases rely on.
    ASSERT_FALSE(run(c.profiles, {package("inst", "inst.zip")}));
    for (const auto& [file, content] : c.files) EXPECT_EQ(read(file), content) << file;
    EXPECT_FALSE(fs::exists(root_.root() / "plugin/x/none.json"));
    EXPECT_FALSE(fs::exists(root_.root() / "downloads/inst"));  // the extracted folder is gone
    for (const ProfileRecord& p : c.profiles) {
      // Recovers the profile number from the last twelve digits of its id.
      int n = std::stoi(p.ProfileID.substr(24));
      auto it = c.failures.find(n);
      store::ProfileInstallationStatuses r = row(n);
      EXPECT_EQ(r.Status, it == c.failures.end() ? "SUCCESS" : "FAILURE") << n;
      EXPECT_EQ(r.StackTrace, it == c.failures.end() ? "" : failure(n, it->second)) << n;
    }
  }
}

// Each delta stands on its own: a failing one reaches no file, the profile's other deltas still
// apply, and the profile is recorded as failed with its last failure. Malformed profiles are
// recorded and stop nothing.
TEST_F(InstallerTest, AFailingDeltaIsDroppedAndTheProfilesOtherDeltasApply) {
  for (const char* f : {"a", "b", "c"}) write(Format("plugin/x/%s.json", f), R"({"n": 0})");
  // Every file starts with n equal to 0, so this test for 5 fails wherever it is applied.
  const std::string failingTest = R"([{"op":"test","path":"/n","value":5}])";
  // Valid JSON, but a single object where a patch has to be a list of operations.
  const std::string notAPatch = R"({"op":"add"})";
  // The three malformed records keep a valid ProfileID and only their stored text is replaced, so
  // each outcome can still be saved under its own row.
  ProfileRecord badJson = profile(5, 1, {});
  // The text ends after 6 characters, which is the offset the expected error names.
  badJson.ProfileDetails = "{\"id\":";
  ProfileRecord badId = profile(6, 1, {});
  // "not-a-uuid" has 10 characters, the length reported in the expected error.
  badId.ProfileDetails = R"({"id":"not-a-uuid"})";
  ProfileRecord badTime = profile(7, 1, {});
  badTime.ProfileDetails = R"({"modifiedTime":"yesterday"})";

  // Five of the seven profiles fail, yet the call as a whole succeeds. Profile 3 fails three
  // times, on the missing none.json, the unusable patch for b.json and the failing test on a.json,
  // and its last delta still reaches c.json.
  ASSERT_FALSE(run({
      // First delta fails, the others succeed.
      profile(1, 1,
              {{"x", "plugin/x/a.json", failingTest},
               {"x", "plugin/x/b.json", R"([{"op":"add","path":"/f","value":1}])"},
               {"x", "plugin/x/c.json", R"([{"op":"add","path":"/f","value":1}])"}}),
      profile(2, 2, {{"x", "plugin/x/a.json", R"([{"op":"add","path":"/s","value":1}])"}}),
      // A delta whose first operation applies and whose second fails leaves nothing of itself.
      profile(3, 3,
              {{"x", "plugin/x/none.json", R"([])"},
               {"x", "plugin/x/b.json", notAPatch},
               {"x", "plugin/x/a.json",
                R"([{"op":"add","path":"/half","value":1},{"op":"test","path":"/n","value":5}])"},
               {"x", "plugin/x/c.json", R"([{"op":"add","path":"/g","value":1}])"}}),
      profile(4, 4, {{"x", "plugin/x/c.json", R"([{"op":"add","path":"/t","value":1}])"}}),
      badJson,
      badId,
      badTime,
  }));

  // Profile 1's test changes nothing, profile 2 adds "s", and "half" from profile 3 is gone
  // because the operation after it failed.
  EXPECT_EQ(read("plugin/x/a.json"), "{\n    \"n\": 0,\n    \"s\": 1\n}");
  EXPECT_EQ(read("plugin/x/b.json"), "{\n    \"f\": 1,\n    \"n\": 0\n}");
  // In c.json, "f" comes from profile 1, "g" from profile 3 and "t" from profile 4: two of these
  // belong to profiles recorded as failed.
  EXPECT_EQ(read("plugin/x/c.json"),
            "{\n    \"f\": 1,\n    \"g\": 1,\n    \"n\": 0,\n    \"t\": 1\n}");

  store::ProfileInstallationStatuses first = row(1);
  EXPECT_EQ(first.Status, "FAILURE");
  EXPECT_EQ(first.StackTrace, failure(1, "patchConfig: applying patch " + failingTest +
                                             "  testing value /n failed: test failed"));
  // The message has no leading parts separated by " | ", so these general codes are stored.
  EXPECT_EQ(first.ErrorCode, "Err_Tarvex_Internal");
  EXPECT_EQ(first.SubErrorCode, "Err_Tarvex_Operational");
  // Of several failing deltas the last one is recorded.
  EXPECT_EQ(row(3).Status, "FAILURE");
  EXPECT_TRUE(row(3).StackTrace.starts_with(failure(3, "patchConfig: applying patch ")))
      << row(3).StackTrace;
  EXPECT_EQ(row(2).Status, "SUCCESS");
  EXPECT_EQ(row(4).Status, "SUCCESS");
  // The missing "fail to patch profile" prefix shows that the failure was recorded while sorting,
  // before any patch was tried.
  EXPECT_EQ(row(5).StackTrace,
            "ErrUnmarshling, reason : invalid JSON: unexpected end of input at offset 6");
  EXPECT_EQ(row(6).StackTrace, "ErrUnmarshling, reason : invalid UUID length: 10");
  EXPECT_EQ(row(7).StackTrace,
            "ErrUnmarshling, reason : parsing time \"yesterday\": cannot parse as RFC 3339");
  for (int n : {5, 6, 7}) EXPECT_EQ(row(n).Status, "FAILURE");
}

// A file that cannot be written fails exactly the profiles that touched it; a path leading out
// of the agent tree is refused. Files in the agent's "config" folder belong to the agent core
// whatever the delta says, and mark the run as changing a core file.
TEST_F(InstallerTest, WriteFailuresAreConfinedToTheProfilesOfTheirFile) {
  ASSERT_FALSE(testing::ZipBuilder()
                   .File("inst/cfg.json", R"({"v":"archive"})")
                   .Write((root_.root() / "downloads/inst.zip").string()));
  // A regular file takes the place of the plugin folder, so creating plugin/inst must fail. The
  // configuration itself can still be read, since it comes from the archive.
  write("plugin", "a file where the plug-in folder should be");
  write("config/platform_agent_core_cfg.json", R"({"v":"core"})");
  const std::string add = R"([{"op":"add","path":"/p","value":1}])";

  // Profile 3 touches both files. Its change to the core file is written, but the write failure on
  // plugin/inst/cfg.json still makes the profile fail, together with profile 1. Profile 2 touched
  // only the core file and succeeds.
  ASSERT_FALSE(run({profile(1, 1, {{"inst", "plugin/inst/cfg.json", add}}),
                    profile(2, 2, {{"any", "/config/platform_agent_core_cfg.json", add}}),
                    profile(3, 3,
                            {{"inst", "plugin/inst/cfg.json", add},
                             {"other", "config\\platform_agent_core_cfg.json",
                              R"([{"op":"add","path":"/q","value":1}])"}}),
                    profile(4, 4, {{"x", "../escaped.json", add}})},
                   {package("inst", "inst.zip")}));

  // "p" and "q" come from two profiles that name different packages and spell the path
  // differently. Both being present shows that they worked on one copy.
  EXPECT_EQ(read("config/platform_agent_core_cfg.json"),
            "{\n    \"p\": 1,\n    \"q\": 1,\n    \"v\": \"core\"\n}");
  EXPECT_EQ(read("plugin"), "a file where the plug-in folder should be");
  EXPECT_FALSE(fs::exists(root_.root() / "escaped.json"));
  // The extraction folder is removed even though the file read from it could not be written.
  EXPECT_FALSE(fs::exists(root_.root() / "downloads/inst"));
  // The fallback of -1 keeps a failed read from passing as the expected value.
  EXPECT_EQ(root_.db().TarvexInProgress().value_or(-1), 2);

  EXPECT_EQ(row(2).Status, "SUCCESS");
  for (int n : {1, 3}) {
    store::ProfileInstallationStatuses r = row(n);
    EXPECT_EQ(r.Status, "FAILURE");
    // Only the start is compared, because the system's own error text follows.
    EXPECT_TRUE(r.StackTrace.starts_with("FileSystem | Diskfull | Failed to create directory " +
                                         inBase("plugin/inst") + "; error "))
        << r.StackTrace;
    // The first two parts of the recorded text, "FileSystem" and "Diskfull", become the two codes.
    EXPECT_EQ(r.ErrorCode, "Err_Tarvex_FileSystem");
    EXPECT_EQ(r.SubErrorCode, "Err_Tarvex_Diskfull");
  }
  // The path is refused when the file is requested, not when it is written, so the text carries
  // the prefix of a failed patch.
  EXPECT_EQ(row(4).StackTrace,
            failure(4, "TXPathOutsideBaseError : path ../escaped.json resolves outside ../"));
}

TEST_F(InstallerTest, OnlyAFailureToReadTheRecordsIsReturned) {
  write("plugin/x/cfg.json", "{}");
  {
    // The override ends with this block, so the rest of the test uses the real parser again. The
    // exception must be caught inside ProcessProfile, which then reports success.
    Seam<Result<Profile>(const ProfileRecord&)>::Override faulty(
        ParseProfile, [](const ProfileRecord&) -> Result<Profile> {
          throw std::runtime_error("profile reader broke");
        });
    EXPECT_FALSE(run({profile(1, 1, {{"x", "plugin/x/cfg.json", "[]"}})}));
  }
  // The status stays empty as it was staged, because the exception ended the run before statuses
  // were stored.
  EXPECT_EQ(row(1).Status, "");  // not written
  EXPECT_NE(logText().find("TXProcessProfileError panic occured while proceesing profiles panic : "
                           "profile reader broke, trace : "),
            std::string::npos)
      << logText();

  ASSERT_FALSE(root_.db().Exec("DROP TABLE profile_installation_statuses"));
  // Built by hand, because run() deletes from the table that was just dropped and would fail
  // before reaching the installer.
  std::unique_ptr<ProfileInstaller> installer = NewProfileInstaller("1.2.3", "../", {});
  Error err = installer->ProcessProfile("txn");
  EXPECT_EQ(err.message(),
            "TXReadRecordsError : Could not get packages to install. Err: no such table: "
            "profile_installation_statuses");
  // The installer has no waits of its own, so the 7 and 14 seconds come from the database calls it
  // makes. They are recorded by the test clock and show that the error is returned only after both
  // waits.
  EXPECT_EQ(clock_.Sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(7),
                                                                    std::chrono::seconds(14)}));
}

TEST_F(InstallerTest, PatchConfigAppliesWithFourBlanksAndTheRemoveSetting) {
  // Removes a member that none of the documents below contain, so the outcome depends on the
  // setting and on the document itself.
  const std::string removeMissing = R"([{"op":"remove","path":"/gone"}])";
  // The rows separate an absent document from an empty one: the first is rejected at once, the
  // second gets as far as applying the patch. The first row also shows that members are sorted
  // while a number keeps its spelling, 1.50 and not 1.5.
  struct Case {
    std::optional<std::string> config;
    std::string patch;
    bool allowRemove;
    std::string want;  // the result, or the start of the error
    bool ok;
  } cases[] = {
      {R"({"b":[1,2],"a":1.50})", R"([{"op":"add","path":"/c","value":{"d":null}}])", true,
       "{\n    \"a\": 1.50,\n    \"b\": [\n        1,\n        2\n    ],\n    \"c\": {\n        "
       "\"d\": null\n    }\n}",
       true},
      {R"({"a":1})", removeMissing, true, "{\n    \"a\": 1\n}", true},
      {R"({"a":1})", removeMissing, false,
       "patchConfig: applying patch " + removeMissing + "  error in remove for path: '/gone': ",
       false},
      {std::nullopt, removeMissing, true, "patchConfig: invalid default config: <nil>", false},
      {R"({"a":1})", "", true, "patchConfig: invalid patch: ", false},
      {R"({"a":1})", "[", true, "patchConfig: decoding patch  jsonPatch [ , err :", false},
      {"", removeMissing, true, "patchConfig: applying patch " + removeMissing + "  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch + " on " + c.config.value_or("<absent>"));
    config::Config cfg;
    cfg.AllowMissingPathOnRemove = c.allowRemove;
    // Replaces the configuration for the whole process, so every row sets it and none depends on
    // the row before.
    config::SetForTesting(cfg);
    Result<std::string> got = patchConfig(c.config, c.patch);
    ASSERT_EQ(got.ok(), c.ok) << got.error().message();
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      // Errors end in the patch engine's own words, so only their beginning is compared, whereas a
      // result must match in full.
      EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
  }
}

}  // namespace
}  // namespace tarvex::profiles
