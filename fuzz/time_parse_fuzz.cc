// Feeds arbitrary text to the time readers: the strict one (RFC 3339 and the database's own
// form), the one for times another program wrote into the status database (every form SQLite's
// date functions take) and the RFC 1123 reader. A time that reads is one the program can write
// back: its database text and its RFC 3339 text read again as the same instant.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/time.h"

namespace {

using tarvex::Result;
using tarvex::Time;

void checkWritesBack(const Time& t) {
  (void)t.String();
  Result<Time> fromSql = Time::ParseDatabase(t.SqlText());
  if (!fromSql.ok() || !(*fromSql == t)) __builtin_trap();
  Result<Time> fromRfc = Time::Parse(t.Rfc3339());
  if (!fromRfc.ok() || !(*fromRfc == t)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Time> strict = Time::Parse(text);
  Result<Time> database = Time::ParseDatabase(text);
  if (strict.ok()) {
    // The database reader takes every text the strict one takes, with the same meaning.
    if (!database.ok() || !(*database == *strict)) __builtin_trap();
    checkWritesBack(*strict);
  } else if (strict.error().message().empty()) {
    __builtin_trap();
  }
  if (database.ok()) {
    checkWritesBack(*database);
  } else if (database.error().message().empty()) {
    __builtin_trap();
  }
  if (Result<Time> rfc1123 = Time::ParseRfc1123Z(text); rfc1123.ok()) checkWritesBack(*rfc1123);
  return 0;
}
