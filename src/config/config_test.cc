/*
 * Checks loading through the real service and real files: defaults under a partial file, fallback
 * on a bad one, the load-once rule, and secrets kept out of printed text and the log. Each test
 * gets its own temporary folder and log file. The load helper writes the file, points the path
 * resolver at it, clears the slot and runs InitConfig. Resolver, log and slot are process-wide, so
 * these tests cannot share a process in parallel.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/service_init.h"
#include "log/log.h"
#include "platform/process_info.h"

namespace tarvex::config {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps two checkouts testing on one machine out of each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("config_test_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "_" +
            std::to_string(platform::ProcessID()));
    std::filesystem::create_directories(dir_);
    log::ResetForTesting();
    log::Config lc;
    lc.FileName = (dir_ / "test.log").string();
    (void)log::Create(lc);
    ResetForTesting();
  }
  void TearDown() override {
    // Reset before the folder is removed, because Windows refuses to delete a log file that is
    // still open.
    log::ResetForTesting();
    ResetForTesting();
    std::filesystem::remove_all(dir_);
  }

  // Loads `text` (or no file when null) as the configuration file.
  std::pair<Config, tarvex::Error> load(const char* text) {
    auto path = dir_ / "platform_tarvex_cfg.json";
    // The temporary stream closes at the end of this statement, so the text is written out before
    // InitConfig reads it. A null text writes nothing, but does not remove a file that an earlier
    // call left.
    if (text) std::ofstream(path) << text;
    // The argument list is empty, so indexes 1 and 2 find nothing and the path given here stands.
    GetServiceInit().SetupOsArgs(path.string(), "", {}, 1, 2);
    // Without this, a second load in the same test would return the first configuration with no
    // error.
    ResetForTesting();
    tarvex::Error err = GetConfigService().InitConfig("txn");
    return {GetConfigService().GetConfig(), err};
  }

  std::string logText() {
    std::ifstream in(dir_ / "test.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
};

// Two keys differ in case from their fields and must still match. Download is given one member
// only, so its others must keep the values of DefaultDownload, such as 20 idle connections, and
// not the zeros of a bare ClientConfig.
TEST_F(ConfigTest, AbsentKeysKeepTheirDefaults) {
  auto [c, err] = load(R"({"MaxLogFileSize": 50, "download": {"TimeoutMinute": 3},
                          "loglevel": "DeBuG", "ConsiderRestoreOnFailure": true, "Mode": null})");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(c.MaxLogFileSize, 50);
  EXPECT_EQ(c.OldLogFileToKeep, 5);
  EXPECT_EQ(c.LogLevel, log::kDebug);
  EXPECT_EQ(c.CoreFileList, Config().CoreFileList);
  EXPECT_EQ(c.Download.TimeoutMinute, 3);
  EXPECT_TRUE(c.Download.ValidateSSLCertificate);
  EXPECT_EQ(c.Download.MaxIdleConns, 20);
  EXPECT_TRUE(c.ConsiderRestoreOnFailure);
  EXPECT_EQ(c.ServiceOpPauseTimeSeconds, 30);
  EXPECT_EQ(c.FileExecutionTimeoutInSeconds, 600);
  EXPECT_TRUE(c.AllowMissingPathOnRemove);
}

TEST_F(ConfigTest, PresentListReplacesTheDefault) {
  auto [c, err] = load(R"({"CoreFileList": [], "AgentPluginList": ["a.exe"]})");
  ASSERT_TRUE(err.ok());
  // An empty list in the file counts as a value, so it must clear the three default names.
  EXPECT_TRUE(c.CoreFileList.empty());
  EXPECT_EQ(c.AgentPluginList, std::vector<std::string>{"a.exe"});
}

TEST_F(ConfigTest, BadFilesYieldTheDefaultsAndTheLoggedError) {
  const char* cases[] = {
      nullptr,                                               // missing
      "",                                                    // empty
      "not json",                                            //
      R"({"MaxLogFileSize": 50, "OldLogFileToKeep": "7"})",  // wrong type rejects the whole file
      R"({"MaxLogFileSize": 50, "Mode": {"kind": "add"}})",  // Mode must hold nothing
      R"({"MaxLogFileSize": 50, "Mode": "x"})",
  };
  for (const char* text : cases) {
    // The load helper overwrites but never deletes, so the old file has to go for the missing case
    // to be truly missing.
    std::filesystem::remove(dir_ / "platform_tarvex_cfg.json");
    auto [c, err] = load(text);
    SCOPED_TRACE(text ? text : "(missing)");
    ASSERT_FALSE(err.ok());
    // A search from position 0 with rfind can match only at the start, which makes this a prefix
    // test. The code shows twice because InitConfig puts it before an exception whose own text
    // begins with it.
    EXPECT_EQ(err.message().rfind("TXConfigInitializeError : Error while fetching configuration: "
                                  "TXConfigInitializeError",
                                  0),
              0u)
        << err.message();
    EXPECT_EQ(c.MaxLogFileSize, 10);
    EXPECT_EQ(c.CoreFileList, Config().CoreFileList);
  }
  EXPECT_NE(logText().find("Tarvex: Error Deserialize json using Default Config, filepath: "),
            std::string::npos);
}

TEST_F(ConfigTest, LoadsOnceEvenAfterAFailure) {
  auto [first, err] = load("{broken");
  ASSERT_FALSE(err.ok());
  // A valid file now replaces the broken one, and the second InitConfig must ignore it: no error,
  // and the size stays 10 instead of 99.
  std::ofstream(dir_ / "platform_tarvex_cfg.json") << R"({"MaxLogFileSize": 99})";
  EXPECT_TRUE(GetConfigService().InitConfig("txn").ok());
  EXPECT_EQ(GetConfigService().GetConfig().MaxLogFileSize, 10);
}

TEST_F(ConfigTest, ProxyPasswordNeverPrinted) {
  Config c;
  c.Download.ProxySetting.Password = "s3cret";
  c.Download.ProxySetting.IP = "10.0.0.1";
  std::string shown = Format("%+v", c);
  EXPECT_EQ(shown.find("s3cret"), std::string::npos);
  // The address must still show, or a printer that dropped the whole proxy record would pass too.
  EXPECT_NE(shown.find("IP:10.0.0.1"), std::string::npos);
}

TEST_F(ConfigTest, KeyPassphraseIsReadFromBase64AndNeverPrinted) {
  auto [c, err] = load(R"({"keymanager": {"password": "MDEyMzQ1Njc4OWFiY2RlZg=="}})");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(c.KeyManager.Password.bytes, "0123456789abcdef");
  std::string shown = Format("%+v", c);
  EXPECT_EQ(shown.find("0123456789abcdef"), std::string::npos);
  // The encoded form would give the passphrase away just as well, so it is searched for too,
  // without its padding.
  EXPECT_EQ(shown.find("MDEyMzQ1Njc4OWFiY2RlZg"), std::string::npos);
  EXPECT_NE(shown.find("KeyManager:{Password:******}"), std::string::npos);

  // Not Base64: the whole file falls back to the defaults, and the log does not quote it.
  auto [bad, badErr] = load(R"({"MaxLogFileSize": 50, "KeyManager": {"Password": "s3cr*t"}})");
  EXPECT_FALSE(badErr.ok());
  EXPECT_EQ(bad.MaxLogFileSize, 10);
  EXPECT_TRUE(bad.KeyManager.Password.bytes.empty());
  EXPECT_EQ(logText().find("s3cr*t"), std::string::npos);
}

}  // namespace
}  // namespace tarvex::config
