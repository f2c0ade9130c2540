#pragma once

// A staged agent root entered from the program's folder, as the program runs: the base folder is
// "../", package archives lie in "<root>/downloads", the log goes to "<root>/test.log" and the
// clock is fake.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "store/records.h"
#include "store/status_store.h"
#include "testing/agent_core.h"
#include "testing/fake_clock.h"

namespace tarvex::profiles {

class AgentTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::ResetForTesting();
    log::Config c;
    c.FileName = (root_.root() / "test.log").string();
    c.Level = log::kDebug;
    (void)log::Create(c);
    config::ResetForTesting();
    store::ResetCoreFileMarkForTesting();
    std::filesystem::create_directories(root_.root() / "downloads");
  }
  void TearDown() override {
    config::ResetForTesting();
    log::ResetForTesting();
  }

  // Paths relative to the agent root.
  void write(const std::filesystem::path& relative, const std::string& bytes) const {
    std::filesystem::path p = root_.root() / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(root_.root() / relative, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string logText() const { return read("test.log"); }
  // `relative` ("/"-separated) below the base folder "../" as the program spells it: the base as
  // given, the rest with the system's own separators.
  static std::string inBase(const std::string& relative) {
    return "../" + std::filesystem::path(relative).make_preferred().string();
  }

  // A downloaded package of installation 1.2.3 whose archive is "<root>/downloads/<archive>"
  // (none for an empty name).
  store::PackageInstallationStatus package(const std::string& name,
                                           const std::string& archive) const {
    store::PackageInstallationStatus p = testing::StagedPackage("1.2.3", name);
    p.InstallerPath = archive.empty() ? "" : (root_.root() / "downloads" / archive).string();
    return p;
  }

  testing::FakeClock clock_;
  testing::AgentRoot root_;
  testing::ScopedWorkingDir cwd_{root_.programDir()};
};

}  // namespace tarvex::profiles
