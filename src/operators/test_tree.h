#pragma once

// Test support for the operator and recovery tests: a throw-away agent tree in the temporary
// folder, with the program's log sent into it, and a byte-exact picture of the tree to compare
// before and after a package.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "platform/process_info.h"
#include "restore_lists/restore_lists.h"

namespace tarvex::testing {

class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id keeps two checkouts testing on one machine out of each other's trees.
    root_ = std::filesystem::temp_directory_path() /
            (std::string("tarvex_") + info->test_suite_name() + "_" + info->name() + "_" +
             std::to_string(platform::ProcessID()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "agent");
    std::filesystem::create_directories(root_ / "package");
    log::ResetForTesting();
    log::Config lc;
    lc.FileName = (root_ / "test.log").string();
    (void)log::Create(lc);
    config::ResetForTesting();
    recovery::Lists().Clear();
  }
  void TearDown() override {
    recovery::Lists().Clear();
    config::ResetForTesting();
    log::ResetForTesting();
    std::filesystem::remove_all(root_);
  }

  // The agent tree (the base folder) and the extracted package.
  std::string base() const { return (root_ / "agent").string(); }
  std::string package() const { return (root_ / "package").string(); }
  std::filesystem::path at(const std::string& relative) const { return root_ / relative; }
  // `relative` ("/"-separated) below the root as the program spells the paths it resolves: with
  // the system's own separators.
  std::string Native(const std::string& relative) const {
    return (root_ / relative).lexically_normal().string();
  }

  void Write(const std::string& relative, const std::string& bytes) const {
    std::filesystem::path p = root_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(root_ / relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  bool Exists(const std::string& relative) const {
    return std::filesystem::exists(root_ / relative);
  }

  // Every entry under `relative`: folders as "<dir>/", files with their bytes.
  std::map<std::string, std::string> Snapshot(const std::string& relative = "agent") const {
    std::map<std::string, std::string> out;
    std::filesystem::path top = root_ / relative;
    for (const auto& e : std::filesystem::recursive_directory_iterator(top)) {
      std::string name = std::filesystem::relative(e.path(), top).generic_string();
      if (e.is_directory()) {
        out[name + "/"] = "";
      } else {
        out[name] = Read((std::filesystem::path(relative) / name).string());
      }
    }
    return out;
  }

  std::filesystem::path root_;
};

}  // namespace tarvex::testing
