/*
 * Checks how configuration files are located, loaded, cached and written back, using real files
 * and zip archives under the agent root. The path tests call pure helpers; the holder tests lay
 * out a tree or an archive, build a PackageConfigHolder on base folder "../", and compare what Get
 * returns with the expected text or error. Get hands out a copy and Set stores it, so several
 * tests depend on which of the two came last. The final test exercises WriteConfigFile by itself.
 */
#include "profiles/config_holder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fsutil/test_support.h"
#include "profiles/installer.h"
#include "profiles/test_support.h"
#include "testing/zip_builder.h"

namespace tarvex::profiles {
namespace {

namespace fs = std::filesystem;

// Every row goes through both helpers. The prefix is dropped only when the first element, after
// any leading separators, is exactly "plugin" in lower case: "/plugin\x\a.json" becomes
// "x\a.json", while "plugins/x/a.json" and "x/plugin/a.json" keep all their elements and only
// change separators.
TEST(ProfilePaths, EitherSeparatorAndLeadingSeparatorsCount) {
  struct Case {
    std::string path, trimmed;
    bool agentCore;
  } cases[] = {
      {"plugin/x/a.json", "x\\a.json", false},
      {"/plugin\\x\\a.json", "x\\a.json", false},
      {"\\\\plugin/x/a.json", "x\\a.json", false},
      {"Plugin/x/a.json", "Plugin\\x\\a.json", false},
      {"plugins/x/a.json", "plugins\\x\\a.json", false},
      {"x/plugin/a.json", "x\\plugin\\a.json", false},
      {"config/a.json", "config\\a.json", true},
      {"/config\\a.json", "config\\a.json", true},
      {"configuration/a.json", "configuration\\a.json", true},
      {"Config/a.json", "Config\\a.json", false},
      {"x/config/a.json", "x\\config\\a.json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(trimPluginPrefixFromFilePath(c.path), c.trimmed);
    EXPECT_EQ(isAgentCoreConfig(c.path), c.agentCore);
  }
  EXPECT_EQ(fileNamePart("a/b\\c.json"), "c.json");
  EXPECT_EQ(fileNamePart("c.json"), "c.json");
}

// A key folds case in both package and path, and resolves "." and ".." elements and doubled
// separators, so "x/../config/agent.json" gives the key of "config/agent.json". The folder stays
// in the key: without it two files called agent.json in different folders would share one cached
// copy.
TEST(ProfilePaths, SpellingsOfOneFileShareAKeyFilesOfOneNameDoNot) {
  const std::string key = ConfigKey("pkg", "config/agent.json");
  for (const char* same : {"config\\agent.json", "/config/agent.json", "CONFIG/Agent.JSON",
                           "./config//agent.json", "x/../config/agent.json"}) {
    EXPECT_EQ(ConfigKey("PKG", same), key) << same;
  }
  EXPECT_NE(ConfigKey("pkg", "other/agent.json"), key);
  EXPECT_NE(ConfigKey("pkg", "agent.json"), key);
  EXPECT_NE(ConfigKey("other", "config/agent.json"), key);
}

using HolderTest = AgentTreeTest;

TEST_F(HolderTest, AFileIsReadOnceFromTheAgentTreeWhateverItsSpelling) {
  write("plugin/x/cfg.json", R"({"a":1})");
  int reads = 0;
  // The capture copies the current reader while the arguments are evaluated, before the override
  // takes effect, so real(path) runs the original reader and does not call the counter again.
  Seam<Result<std::string>(const std::string&)>::Override counting(
      ReadConfigFile, [&, real = ReadConfigFile](const std::string& path) {
        ++reads;
        return real(path);
      });
  PackageConfigHolder holder("../", {});

  Result<PackageConfig> first = holder.Get("txn", "p1", "x", "plugin/x/cfg.json");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->ConfigJson, R"({"a":1})");
  EXPECT_EQ(first->ConfigFilePath, "plugin/x/cfg.json");
  EXPECT_FALSE(first->IsExtractedFromZip);
  EXPECT_EQ(first->ProfileIDs, std::vector<std::string>{"p1"});

  // The cache keeps its own list until the copy is stored.
  Result<PackageConfig> second = holder.Get("txn", "p2", "X", "\\Plugin\\X\\CFG.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ProfileIDs, (std::vector<std::string>{"p1", "p2"}));
  // Profile p2's copy has not been passed to Set, so p3 gets {p1, p3}. The p1 from the first Get
  // is present because that call created the entry.
  EXPECT_EQ(holder.Get("txn", "p3", "x", "plugin/x/cfg.json")->ProfileIDs,
            (std::vector<std::string>{"p1", "p3"}));
  EXPECT_TRUE(holder.GetUpdatedConfig().empty());

  second->NeedUpdate = true;
  holder.Set("x", "plugin/x/cfg.json", *second);
  // The stored list is now {p1, p2}, and asking for p2 again does not append it a second time.
  EXPECT_EQ(holder.Get("txn", "p2", "x", "plugin/x/cfg.json")->ProfileIDs,
            (std::vector<std::string>{"p1", "p2"}));
  ASSERT_EQ(holder.GetUpdatedConfig().size(), 1u);
  // Four Gets under two spellings, with one Set between them, cost a single read.
  EXPECT_EQ(reads, 1);
  EXPECT_TRUE(holder.ExtractedFolders().empty());
}

TEST_F(HolderTest, LoadFailuresAreReturnedAndNothingIsCached) {
  write("outside.json", "{}");  // the agent root's parent is outside the base folder "../"
  // The record named "empty" exists but has no installation path, which must fail as such and not
  // fall back to the agent tree.
  PackageConfigHolder holder("../", {{"empty", package("empty", "")}});
  // Neither folder exists.
  const std::string missing = fsutil::testsupport::MissingFolderText();
  struct Case {
    std::string package, path, want;
  } cases[] = {
      {"x", "plugin/x/none.json",
       "error reading configs from file: " + inBase("plugin/x/none.json") + " with error: open " +
           inBase("plugin/x/none.json") + ": " + missing},
      {"x", "../outside.json",
       "TXPathOutsideBaseError : path ../outside.json resolves outside ../"},
      // A leading separator only says "from the agent folder".
      {"x", "/etc/passwd",
       "error reading configs from file: " + inBase("etc/passwd") + " with error: open " +
           inBase("etc/passwd") + ": " + missing},
      {"x", "C:\\x.json", "TXPathOutsideBaseError : path C:\\x.json resolves outside ../"},
      {"x", "plugin/..", "TXPathIsBaseError : path \"plugin/..\" is the base folder ../ itself"},
      {"empty", "cfg.json",
       "failed to get package download path from db, packageName: empty, empty installation "
       "path"},
  };
  // One holder serves every row, so an entry left behind by a failure would still be there for the
  // last Get of this test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Result<PackageConfig> got = holder.Get("txn", "p1", c.package, c.path);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  // The path that failed in the first row now has a file. Success shows that the holder did not
  // remember the failure.
  write("plugin/x/none.json", "{}");
  EXPECT_TRUE(holder.Get("txn", "p1", "x", "plugin/x/none.json"));
}

TEST_F(HolderTest, PackagesOfThisInstallationAreReadFromTheirArchive) {
  const fs::path downloads = root_.root() / "downloads";
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the archive was
  // written.
  ASSERT_FALSE(testing::ZipBuilder()
                   .File("manifest.json", "{}")
                   .File("x/cfg.json", R"({"from":"archive"})")
                   .Write((downloads / "x-1.0.zip").string()));
  // The same file also exists in the tree with other content, so the "from" member tells which
  // source was read.
  write("plugin/x/cfg.json", R"({"from":"tree"})");
  PackageConfigHolder holder("../", {{"x", package("x", "x-1.0.zip")}});

  Result<PackageConfig> got = holder.Get("txn", "p1", "x", "plugin/x/cfg.json");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ConfigJson, R"({"from":"archive"})");
  EXPECT_TRUE(got->IsExtractedFromZip);
  // The extraction folder is the archive path without its last extension, "x-1.0.zip" giving
  // "x-1.0". Inside it the file is looked up without the "plugin" element, as x/cfg.json.
  EXPECT_EQ(got->PackageExtractedPath, (downloads / "x-1.0").string());
  EXPECT_EQ(holder.ExtractedFolders(), std::vector<std::string>{(downloads / "x-1.0").string()});

  // A file the archive does not hold reads as missing; a path may not leave the archive.
  Result<PackageConfig> missing = holder.Get("txn", "p1", "x", "plugin/x/none.json");
  ASSERT_FALSE(missing);
  const std::string inArchive = (downloads / "x-1.0" / "x" / "none.json").string();
  EXPECT_EQ(missing.error().message(),
            "error reading configs from file: " + inArchive +
                " with error: error reading configs from file: " + inArchive +
                " with error: open " + inArchive + ": " + fsutil::testsupport::MissingFileText());
  // Without its "plugin" element this path is "../../cfg.json", which climbs out of the extraction
  // folder.
  EXPECT_FALSE(holder.Get("txn", "p1", "x", "plugin/../../cfg.json"));

  // An existing folder is used as it is, and is not the holder's to remove: the row's path may
  // name any folder.
  write("downloads/y/cfg.json", R"({"from":"folder"})");
  PackageConfigHolder second("../", {{"y", package("y", "y.zip")}});
  // The trimmed path "y/../cfg.json" steps back but stays inside downloads/y, so it is accepted
  // and names cfg.json there. No y.zip was written; the folder alone is enough.
  got = second.Get("txn", "p1", "y", "plugin/y/../cfg.json");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ConfigJson, R"({"from":"folder"})");
  EXPECT_TRUE(second.ExtractedFolders().empty());
}

TEST_F(HolderTest, AHostileArchiveIsRefusedAndLeavesNothingBehind) {
  const fs::path downloads = root_.root() / "downloads";
  // The requested cfg.json is a valid entry and comes first, so the test shows that one bad entry
  // refuses the whole archive and not just itself.
  ASSERT_FALSE(testing::ZipBuilder()
                   .File("cfg.json", "{}")
                   .File("../../escaped.json", "{}")
                   .Write((downloads / "bad.zip").string()));
  PackageConfigHolder holder("../", {{"bad", package("bad", "bad.zip")}});
  Result<PackageConfig> got = holder.Get("txn", "p1", "bad", "cfg.json");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("TXFailedToUnzipError : failed to unzip " +
                                                (downloads / "bad.zip").string() + "; error "))
      << got.error().message();
  // Taken from downloads/bad, "../../escaped.json" would land in the agent root; taken from
  // downloads, in the root's parent. Both places are checked, along with the extraction folder
  // itself.
  EXPECT_FALSE(fs::exists(downloads / "bad"));
  EXPECT_FALSE(fs::exists(root_.root() / "escaped.json"));
  EXPECT_FALSE(fs::exists(root_.root().parent_path() / "escaped.json"));
}

TEST_F(HolderTest, ConfigWriterReplacesTheFileAndKeepsItsBits) {
  const fs::path target = root_.root() / "plugin" / "cfg.json";
  // Bits of its own, or read-only (what Windows keeps of the bits).
  for (unsigned bits : {0640u, 0444u}) {
    SCOPED_TRACE(bits);
    write("plugin/cfg.json", "old");
    fs::permissions(target, fs::perms(bits));
    ASSERT_FALSE(WriteConfigFile(target.string(), "new"));
    EXPECT_EQ(read("plugin/cfg.json"), "new");
    EXPECT_EQ(fsutil::testsupport::KeptPerms(target.string()), fsutil::testsupport::KeptBits(bits));
    // Makes the file writable again, so that the 0444 pass leaves no read-only file for later
    // writes or clean-up to stumble on.
    fs::permissions(target, fs::perms(0640));
  }

  // A failure leaves the target as it was and no temporary file.
  fs::create_directories(root_.root() / "plugin" / "dir.json");
  // The target is an existing folder, which a file cannot replace, so the write has to fail at the
  // target.
  EXPECT_TRUE(WriteConfigFile((root_.root() / "plugin" / "dir.json").string(), "x"));
  EXPECT_TRUE(fs::is_directory(root_.root() / "plugin" / "dir.json"));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root_.root() / "plugin")) ++entries;
  // The two entries are cfg.json and dir.json; a third would be a temporary file left by the
  // failed write.
  EXPECT_EQ(entries, 2);
}

}  // namespace
}  // namespace tarvex::profiles
