// A stand-in for the agent core's own connection to the status database, for the lock tests: it
// opens the database named by its argument and runs each statement as soon as its standard input
// completes one, so that a test can take and keep a lock from another process. ".timeout N" sets
// the busy time-out in milliseconds. Built from the same SQLite as the program, on every platform.

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open: %s\n", sqlite3_errmsg(db));
    return 1;
  }
  std::string pending, line;
  int status = 0;
  while (std::getline(std::cin, line)) {
    if (pending.empty() && line.starts_with(".timeout ")) {
      sqlite3_busy_timeout(db, std::atoi(line.c_str() + 9));
      continue;
    }
    pending += line + "\n";
    if (!sqlite3_complete(pending.c_str())) continue;
    char* error = nullptr;
    if (sqlite3_exec(db, pending.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::fprintf(stderr, "%s\n", error != nullptr ? error : "error");
      status = 1;
    }
    sqlite3_free(error);
    pending.clear();
  }
  sqlite3_close(db);
  return status;
}
