// Feeds arbitrary rows of the status database to the readers of the installation, package and
// profile records, as the status store reads them: the agent core creates the tables and writes
// the rows, so the column names, their order and every value's kind and bytes are outside input.
//
// Input: the first line lists the result's column names, separated by ","; each further line is
// one value of the row, in that order, its first character naming the kind: N (NULL), I
// (integer), R (real), B (blob), T (text), the rest of the line the value; a line starting with
// any other character is text as a whole. Missing values are NULL.
//
// Whatever the row holds, reading ends in a record or a scan error; a record that was read is
// printed as the log prints it, and writing it back and reading that again gives the same record.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "store/database.h"
#include "store/records.h"

namespace {

using namespace tarvex::store;

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t at = s.find(sep);
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

SqlValue value(std::string_view line) {
  std::string_view rest = line.empty() ? line : line.substr(1);
  switch (line.empty() ? 'N' : line[0]) {
    case 'N':
      return SqlValue();
    case 'I': {
      std::int64_t n = 0;
      (void)std::from_chars(rest.data(), rest.data() + rest.size(), n);
      return SqlValue::Integer(n);
    }
    case 'R':
      return SqlValue::Real(std::strtod(std::string(rest).c_str(), nullptr));
    case 'B':
      return SqlValue::Blob(std::string(rest));
    case 'T':
      return SqlValue::Text(std::string(rest));
    default:
      return SqlValue::Text(std::string(line));
  }
}

template <class R>
void check(const std::vector<std::string>& names, const std::vector<SqlValue>& values) {
  dbdetail::RecordSink<R> sink;
  sink.Columns(names);
  tarvex::Error err = sink.Row(values);
  if (err) {
    if (!err.message().starts_with("Scan error on column index ")) __builtin_trap();
    return;
  }
  std::vector<R> rows = sink.take();
  if (rows.size() != 1) __builtin_trap();
  const std::string printed = tarvex::ToString(rows[0], true);

  // What the program writes for this record, read back as the agent core would hand it over.
  std::vector<std::string> columns;
  std::vector<SqlValue> stored;
  dbdetail::ForEachColumn(rows[0],
                          [&](std::string_view, const std::string& column, SqlValue v, bool) {
                            columns.push_back(column);
                            stored.push_back(std::move(v));
                          });
  dbdetail::RecordSink<R> again;
  again.Columns(columns);
  if (again.Row(stored)) __builtin_trap();
  std::vector<R> reread = again.take();
  if (reread.size() != 1 || tarvex::ToString(reread[0], true) != printed) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string_view> lines =
      split(std::string_view(reinterpret_cast<const char*>(data), size), '\n');
  std::vector<std::string> names;
  for (std::string_view name : split(lines[0], ',')) names.emplace_back(name);
  std::vector<SqlValue> values(names.size());
  for (std::size_t i = 1; i < lines.size() && i <= names.size(); ++i)
    values[i - 1] = value(lines[i]);
  check<InstallationStatus>(names, values);
  check<PackageInstallationStatus>(names, values);
  check<ProfileInstallationStatuses>(names, values);
  return 0;
}
