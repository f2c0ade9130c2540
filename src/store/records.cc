/*
 * Derives column names from field names and gives Status and InstallVariables their printed and
 * JSON forms. Status travels as plain text. InstallVariables keeps absent apart from empty, so
 * reads go through values(), which creates nothing, and writes through mutable_values().
 */
#include "store/records.h"

#include <nlohmann/json.hpp>

#include "json/bind.h"

namespace tarvex::store {

namespace {

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }

}  // namespace

std::string ColumnName(std::string_view fieldName) {
  std::string out;
  out.reserve(fieldName.size() + 4);
  for (size_t i = 0; i < fieldName.size(); ++i) {
    char c = fieldName[i];
    if (isUpper(c)) {
      // Only a capital after a non-capital starts a word, so "MessageID" gives message_id, but
      // "URLPath" would give urlpath.
      if (i > 0 && !isUpper(fieldName[i - 1])) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

void TarvexFormat(std::string& out, const Status& s, Verb verb) {
  fmtdetail::AppendText(out, s.str(), verb);
}

Error TarvexFromJson(const nlohmann::json& j, Status& s) {
  if (j.is_null()) return Error();  // like any text field
  std::string text;
  if (Error e = json::Decode(j, text); e) return e;
  s = Status(std::move(text));
  return Error();
}

nlohmann::json TarvexToJson(const Status& s) { return s.str(); }

const InstallVariables::Map& InstallVariables::values() const {
  // Static, so the returned reference stays valid after the call.
  static const Map kEmpty;
  return values_ ? *values_ : kEmpty;
}

InstallVariables::Map& InstallVariables::mutable_values() {
  if (!values_) values_.emplace();
  return *values_;
}

void TarvexFormat(std::string& out, const InstallVariables& v, Verb verb) {
  fmtdetail::FormatValue(out, v.values(), verb);
}

Error TarvexFromJson(const nlohmann::json& j, InstallVariables& v) {
  // A null lands here too, and so cannot make an absent map present.
  if (!j.is_object()) {
    // Only for the error text; a refused value leaves the map as it was.
    InstallVariables::Map scratch;
    return json::Decode(j, scratch);
  }
  // Even {} makes the map present.
  return json::Decode(j, v.mutable_values());
}

nlohmann::json TarvexToJson(const InstallVariables& v) {
  if (!v.present()) return nullptr;
  return json::Encode(v.values());
}

}  // namespace tarvex::store
