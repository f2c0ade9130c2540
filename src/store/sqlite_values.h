#pragma once

// The one conversion between SqlValue and SQLite's own statement values, for the database
// service and for test tools that speak to the same file as the agent core does.

#include <sqlite3.h>

#include "store/database.h"

namespace tarvex::store {

// Binds `v` to the 1-based parameter `index`; returns SQLite's result code.
int BindValue(sqlite3_stmt* stmt, int index, const SqlValue& v);
// The value of the 0-based result column `i` of the current row, in its stored kind.
SqlValue ColumnValue(sqlite3_stmt* stmt, int i);

}  // namespace tarvex::store
