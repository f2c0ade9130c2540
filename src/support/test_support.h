#pragma once

// For tests of the status reader: another connection in the middle of a write transaction on the
// status database, as the agent core or the program holds one while it writes rows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace tarvex::support::testsupport {

// Begins with `begin` ("BEGIN IMMEDIATE" takes the reserved lock and makes the journal at the
// first change; "BEGIN EXCLUSIVE" keeps readers out too), changes the program's row and every
// package status, and rolls all of it back when it goes away.
class HeldWrite {
 public:
  HeldWrite(const std::string& path, const char* begin) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, begin, nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_,
                           "UPDATE tarvex_statuses SET in_progress = 2; "
                           "UPDATE package_installation_statuses SET status = 'FAILURE'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  ~HeldWrite() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace tarvex::support::testsupport
