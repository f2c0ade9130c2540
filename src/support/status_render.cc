// The two printed forms of a status report.
#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "support/status_report.h"

namespace tarvex::support {
namespace {

// ---- text cells ----------------------------------------------------------------------------

// Columns a text takes: one per character (UTF-8 continuation bytes take none).
std::size_t Columns(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so "é" (C3 A9) counts once. The mask gives the same
  // answer whether char is signed or not.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// `text` cut to at most `width` columns, "..." marking the cut.
std::string Cut(std::string_view text, std::size_t width) {
  if (Columns(text) <= width) return std::string(text);
  // For "abcdefgh" and width 6, three characters stay and the result is "abc...". At width 3 or
  // less no text stays, only as many dots as fit: width 2 gives "..".
  const std::size_t keep = width > 3 ? width - 3 : 0;
  std::size_t columns = 0;
  std::size_t end = 0;
  for (; end < text.size(); ++end) {
    // Stops at the first byte of character number keep + 1, so the continuation bytes of the last
    // kept character stay with it and no character is split. The byte test must come first, or
    // continuation bytes would be counted as well.
    if ((text[end] & 0xC0) != 0x80 && columns++ == keep) break;
  }
  return std::string(text.substr(0, end)) + std::string("...").substr(0, width - keep);
}

// Leading blank lines are skipped, so "\n\n  Error: x \r\n at y" gives "Error: x". Text of nothing
// but white space gives an empty string, which callers turn into "-" with Or.
std::string FirstLine(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return "";
  text.remove_prefix(start);
  std::string_view line = text.substr(0, text.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::string(line);
}

// Blank lines at either end do not count, but those inside do: "\na\n\nb\n" has 3 lines. White
// space alone gives 0.
std::size_t LineCount(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  std::size_t end = text.find_last_not_of(" \t\r\n");
  if (start == std::string_view::npos) return 0;
  // The range ends at the last visible character, which is not a line break, so n breaks separate
  // n + 1 lines.
  return std::count(text.begin() + start, text.begin() + end, '\n') + 1;
}

// The dash keeps an empty value visible in its column; Table::Render also leaves a "-" in the
// status column uncoloured.
std::string Or(const std::string& text) { return text.empty() ? "-" : text; }

// "5" and "7" give "5/7", "5" alone gives "5", and a sub-code alone gives "-/7", so it can't be
// mistaken for a main code.
std::string Codes(const std::string& code, const std::string& sub) {
  if (code.empty() && sub.empty()) return "-";
  if (sub.empty()) return code;
  return Or(code) + "/" + sub;
}

std::string When(const Time& t) {
  if (t.IsZero()) return "-";
  std::string text = t.Rfc3339();  // "2024-05-01T10:20:30.5Z", always UTC here
  // Takes the 10 characters of the date, skips the "T" and takes the 8 of the time: "2024-05-01
  // 10:20:30". Fraction and zone are dropped, so whoever prints the result has to say UTC, as the
  // column headers do.
  return text.substr(0, 10) + " " + text.substr(11, 8);
}

// 1023 gives "1023 B", 1536 gives "1.5 KiB" and 1048576 gives "1.0 MiB".
std::string Size(std::size_t bytes) {
  if (bytes < 1024) return Format("%d B", bytes);
  char text[32];
  const bool mega = bytes >= std::size_t{1} << 20;
  std::snprintf(text, sizeof text, "%.1f %s",
                static_cast<double>(bytes) / (mega ? 1048576.0 : 1024.0), mega ? "MiB" : "KiB");
  return text;
}

// "FAILURE" may stand anywhere in the status, while the invalid status must match whole. Besides
// choosing the colour, the answer decides which packages get a note under their table.
bool Failed(std::string_view status) {
  return status.find("FAILURE") != std::string_view::npos || status == store::kStatusInvalid;
}

// Failure is tested first, so red wins over a "SUCCESS" ending. A status that matches neither
// test, an unknown one included, is yellow.
const char* ColourOf(std::string_view status) {
  if (Failed(status)) return "\x1b[31m";
  if (status.ends_with("SUCCESS") || status == "COMPLETED") return "\x1b[32m";
  return "\x1b[33m";
}

// A table sized to a width: when its cells do not fit, the columns named in `shrinkable` give
// way, each down to its minimum; the others are never cut. What still does not fit runs on.
class Table {
 public:
  // `minimum` matters only for shrinkable columns, and Render raises it to the header's width when
  // it is smaller.
  struct Column {
    std::string header;
    std::size_t minimum = 0;
  };
  // `shrinkable` and `statusColumn` are indexes into `columns`, counted from 0. Among equally wide
  // columns, the one listed first in `shrinkable` gives way first.
  Table(std::vector<Column> columns, std::vector<std::size_t> shrinkable, std::size_t statusColumn)
      : columns_(std::move(columns)), shrinkable_(std::move(shrinkable)), status_(statusColumn) {}

  // A row needs a cell for each column, since Render indexes it by column number without checking.
  void Row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

  // Measures the columns, narrows them until a line fits, then prints the header and the rows.
  // Widths are counted in characters, not bytes, so that UTF-8 text lines up.
  std::string Render(const RenderOptions& options) const {
    constexpr std::size_t kIndent = 2;
    constexpr std::size_t kGap = 2;
    std::vector<std::size_t> widths(columns_.size());
    // The gaps lie between columns, one fewer than there are columns, so the table needs at least
    // one; the subtraction is unsigned.
    std::size_t total = kIndent + kGap * (columns_.size() - 1);
    std::vector<std::string> headers;
    for (std::size_t c = 0; c < columns_.size(); ++c) {
      headers.push_back(columns_[c].header);
      widths[c] = Columns(columns_[c].header);
      for (const auto& row : rows_) widths[c] = std::max(widths[c], Columns(row[c]));
      total += widths[c];
    }
    // A width of zero or less means no limit, and the cells keep their full length.
    const auto limit = static_cast<std::size_t>(std::max(options.Width, 0));
    // One column at a time from the widest that may give way, so that long cells share the
    // room instead of one of them keeping all of it.
    while (limit > 0 && total > limit) {
      // The column count is no valid index and stands for "none found yet".
      std::size_t widest = columns_.size();
      for (std::size_t c : shrinkable_) {
        // The header's width is a floor too, so headers are never cut.
        const std::size_t minimum = std::max(columns_[c].minimum, Columns(columns_[c].header));
        if (widths[c] > minimum && (widest == columns_.size() || widths[c] > widths[widest])) {
          widest = c;
        }
      }
      // All shrinkable columns are at their minimum: the loop has to end here, and the lines stay
      // wider than the limit.
      if (widest == columns_.size()) break;
      // With widths 40 and 30 and 12 columns too many, the first falls to 30 in ten steps, then
      // each loses one more, ending at 29 and 29.
      --widths[widest];
      --total;
    }
    std::string out;
    auto line = [&](const std::vector<std::string>& cells, bool header) {
      std::string text(kIndent, ' ');
      for (std::size_t c = 0; c < cells.size(); ++c) {
        std::string cell = Cut(cells[c], widths[c]);
        // Measured on the bare cell, before colour is added: escape sequences take up bytes but no
        // room on the screen. The cut cell is never wider than its column, so the subtraction
        // can't wrap.
        const std::size_t pad = widths[c] - Columns(cell);
        // The header's bold comes before the status colour. The colour is chosen from the uncut
        // text, because a cut could remove the "SUCCESS" ending that ColourOf looks for.
        const char* colour = !options.Colour                   ? nullptr
                             : header                          ? "\x1b[1m"
                             : c == status_ && cells[c] != "-" ? ColourOf(cells[c])
                                                               : nullptr;
        if (colour != nullptr) text += colour;
        text += cell;
        if (colour != nullptr) text += "\x1b[0m";
        // The last cell is not padded, so short values there leave no trailing blanks.
        if (c + 1 < cells.size()) text += std::string(pad + kGap, ' ');
      }
      out += text + "\n";
    };
    line(headers, true);
    for (const auto& row : rows_) line(row, false);
    return out;
  }

 private:
  std::vector<Column> columns_;
  std::vector<std::size_t> shrinkable_;
  std::size_t status_;
  // Rows are held until Render, because the widths depend on all of them.
  std::vector<std::vector<std::string>> rows_;
};

std::string Heading(const std::string& text, const RenderOptions& options) {
  // The reset comes before the line break, so bold does not run into the next line.
  return options.Colour ? "\x1b[1m" + text + "\x1b[0m\n" : text + "\n";
}

// Only the name is padded, to 13 characters, so escape sequences in a coloured value do not
// disturb the alignment.
std::string Field(std::string_view name, const std::string& value) {
  return Format("  %-13s %s\n", name, value);
}

// An unset time becomes null, so the key stays present. Both branches are converted explicitly
// because nullptr and a string have no common type.
nlohmann::ordered_json TimeJSON(const Time& t) {
  return t.IsZero() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(t.Rfc3339());
}

}  // namespace

// Builds the report section by section in one string. The packages, profiles and program row
// sections are printed even when empty, as "none"; other installations and the log appear only
// when the report has them.
std::string RenderStatus(const StatusReport& report, const RenderOptions& options) {
  const store::InstallationStatus& inst = report.Installation;
  std::string status = inst.Status.str();
  // The argument is read before the assignment, so ColourOf judges the bare status, not one with
  // escape sequences in it.
  if (options.Colour) status = ColourOf(status) + status + "\x1b[0m";
  std::string out = Heading("Installation " + inst.Version, options);
  out += Field("status", status);
  out += Field("type version", Or(inst.ManifestTypeVersion));
  out += Field("transaction", Or(inst.TransactionID));
  out += Field("retries", std::to_string(inst.InstallRetryCount));
  // The zone is added only to a real time; an unset one prints as a plain "-".
  out += Field("staged",
               When(inst.AgentTimestampUTC) + (inst.AgentTimestampUTC.IsZero() ? "" : " UTC"));
  out += Field("message ID", Or(inst.MessageID));
  // One filled field of the three is enough to show the line; a message without codes prints as
  // "-: text".
  if (!inst.ErrorCode.empty() || !inst.SubErrorCode.empty() || !inst.StatusMessage.empty()) {
    out += Field("error", Codes(inst.ErrorCode, inst.SubErrorCode) + ": " +
                              Or(FirstLine(inst.StatusMessage)));
  }
  out += Field("database", report.DatabasePath);

  out += "\n" +
         Heading(Format("Packages (%d), in the order the run applied them", report.Packages.size()),
                 options);
  if (report.Packages.empty()) {
    out += "  none\n";
  } else {
    // The indexes at the end follow the column order: ERROR, CODES, TYPE, GROUP and NAME may
    // shrink, and 4 is STATUS. Adding or moving a column means changing these numbers and the
    // cells of each row.
    Table table({{"#"},
                 {"GROUP", 8},
                 {"NAME", 16},
                 {"TYPE", 8},
                 {"STATUS"},
                 {"CODES", 16},
                 {"ERROR", 16},
                 {"TIME (UTC)"},
                 {"LOGS"}},
                {6, 5, 3, 1, 2}, 4);
    // Collected during the loop and printed below the table, where they can't widen its columns.
    std::string notes;
    for (std::size_t i = 0; i < report.Packages.size(); ++i) {
      const store::PackageInstallationStatus& p = report.Packages[i].Row;
      table.Row({std::to_string(i + 1), GroupName(report.Packages[i].Group), p.Name, Or(p.Type),
                 p.Status.str(), Codes(p.ErrorCode, p.SubErrorCode), Or(FirstLine(p.StackTrace)),
                 When(p.TimestampUTC), Size(p.InstallerLogs.size())});
      if (Failed(p.Status.str()) && !p.StackTrace.empty()) {
        const std::size_t lines = LineCount(p.StackTrace);
        // The table shows only the first line of an error, so the note points to the rest. The row
        // number counts from 1 and the JSON index from 0: the third package is "#3" and
        // packages[2].
        notes += Format(
            "  #%d %s: the whole error text (%d %s) is packages[%d].stackTrace of "
            "--json; the run's log: --log\n",
            i + 1, p.Name, lines, lines == 1 ? "line" : "lines", i);
      }
    }
    out += table.Render(options) + notes;
  }

  out += "\n" + Heading(Format("Profiles (%d)", report.Profiles.size()), options);
  if (report.Profiles.empty()) {
    out += "  none\n";
  } else {
    // MESSAGE, CODES and PROFILE may shrink, and 1 is STATUS. The MESSAGE cell is filled from the
    // first line of StackTrace.
    Table table({{"PROFILE", 12}, {"STATUS"}, {"CODES", 16}, {"MESSAGE", 16}, {"TIME (UTC)"}},
                {3, 2, 0}, 1);
    for (const auto& p : report.Profiles) {
      table.Row({p.ProfileID, Or(p.Status), Codes(p.ErrorCode, p.SubErrorCode),
                 Or(FirstLine(p.StackTrace)), When(p.TimestampUTC)});
    }
    out += table.Render(options);
  }

  out += "\n" + Heading("Program row", options);
  out += report.Program
             ? Format("  %s (in_progress %d)\n", InProgressMeaning(report.Program->InProgress),
                      report.Program->InProgress)
             : std::string("  none\n");

  if (!report.Others.empty()) {
    out += "\n" +
           Heading(Format("Other installations (%d), newest first", report.Others.size()), options);
    // Only the transaction may shrink, down to 12 characters; version, status and time stay whole.
    Table table({{"VERSION"}, {"STATUS"}, {"TRANSACTION", 12}, {"STAGED (UTC)"}}, {2}, 1);
    for (const auto& other : report.Others) {
      table.Row({other.Version, other.Status.str(), Or(other.TransactionID),
                 When(other.AgentTimestampUTC)});
    }
    out += table.Render(options);
  }

  // A log that was gathered but has no lines still prints its heading, with 0 lines; without a log
  // the section is left out.
  if (report.Log) {
    out += "\n" + Heading(Format("Log of transaction %s (%d lines)", Or(inst.TransactionID),
                                 report.Log->size()),
                          options);
    // Adds up the final size first, one extra byte per line for its break, so a long log is
    // appended without growing the string again and again.
    std::size_t size = out.size();
    for (const std::string& line : *report.Log) size += line.size() + 1;
    out.reserve(size);
    for (const std::string& line : *report.Log) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

// Unlike the text form, error texts and installer logs are given whole and empty values stay empty
// instead of becoming "-". ordered_json keeps the keys in the order written here.
std::string StatusJSON(const StatusReport& report) {
  using J = nlohmann::ordered_json;
  const store::InstallationStatus& inst = report.Installation;
  // Used for the reported installation and for the others, so both have the same keys.
  auto installation = [](const store::InstallationStatus& i) {
    return J{{"version", i.Version},
             {"status", i.Status.str()},
             {"manifestTypeVersion", i.ManifestTypeVersion},
             {"transactionID", i.TransactionID},
             {"installRetryCount", i.InstallRetryCount},
             {"agentTimestampUTC", TimeJSON(i.AgentTimestampUTC)},
             {"messageID", i.MessageID},
             {"originator", i.Originator},
             {"forceUpdate", i.ForceUpdate},
             {"errorCode", i.ErrorCode},
             {"subErrorCode", i.SubErrorCode},
             {"statusMessage", i.StatusMessage}};
  };
  // Starting from an explicit array makes a report without packages print [] and not null;
  // profiles and others do the same.
  J packages = J::array();
  for (std::size_t i = 0; i < report.Packages.size(); ++i) {
    const store::PackageInstallationStatus& p = report.Packages[i].Row;
    // "order" counts from 1 like the "#" column, one more than the element's own index.
    // "installerLogsBytes" is the stored size, which can differ from the length of the printed
    // text once invalid bytes are replaced.
    packages.push_back({{"order", i + 1},
                        {"group", GroupName(report.Packages[i].Group)},
                        {"name", p.Name},
                        {"type", p.Type},
                        {"version", p.Version},
                        {"operation", p.Operation},
                        {"status", p.Status.str()},
                        {"errorCode", p.ErrorCode},
                        {"subErrorCode", p.SubErrorCode},
                        {"stackTrace", p.StackTrace},
                        {"timestampUTC", TimeJSON(p.TimestampUTC)},
                        {"installerPath", p.InstallerPath},
                        {"installerLogsBytes", p.InstallerLogs.size()},
                        {"installerLogs", p.InstallerLogs}});
  }
  J profiles = J::array();
  for (const auto& p : report.Profiles) {
    profiles.push_back({{"profileID", p.ProfileID},
                        {"status", p.Status},
                        {"operation", p.Operation},
                        {"errorCode", p.ErrorCode},
                        {"subErrorCode", p.SubErrorCode},
                        {"stackTrace", p.StackTrace},
                        {"timestampUTC", TimeJSON(p.TimestampUTC)}});
  }
  // Stays null when the report has no program row, so the key is present either way.
  J program = nullptr;
  if (report.Program) {
    program = {{"inProgress", report.Program->InProgress},
               {"meaning", InProgressMeaning(report.Program->InProgress)}};
  }
  J others = J::array();
  for (const auto& other : report.Others) others.push_back(installation(other));
  // The arrays are moved in and must not be used afterwards. For "log", null means that none was
  // gathered, while [] means that no lines were found.
  J out{{"format", 1},
        {"database", report.DatabasePath},
        {"installation", installation(inst)},
        {"packages", std::move(packages)},
        {"profiles", std::move(profiles)},
        {"program", std::move(program)},
        {"otherInstallations", std::move(others)},
        {"log", report.Log ? J(*report.Log) : J(nullptr)}};
  // Rows may hold any bytes; a replacement character is better than no report at all.
  return out.dump(2, ' ', false, J::error_handler_t::replace) + "\n";
}

}  // namespace tarvex::support
