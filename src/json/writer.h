#pragma once

// The one JSON writer for texts that must match a stored or peer format byte for byte: object
// members sorted by name, the requested indent ("" for compact output), strings with <, > and &
// escaped as \u003c \u003e \u0026 (and U+2028, U+2029 and invalid UTF-8 made safe), empty
// objects and arrays kept as {} and [].

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarvex::json {

struct WriteOptions {
  std::string_view indent;     // one level of indentation; empty writes compact JSON
  bool numbersAsDouble = false;  // write every number from its double value (as a dynamic reader
                                 // that decoded it into a double would)
  bool finalNewline = false;
};

std::string Write(const nlohmann::json& value, const WriteOptions& options = {});

// Appends `s` as a quoted JSON string with the escapes above.
void AppendString(std::string& out, std::string_view s);
// Appends a double in the shortest form: plain digits unless the magnitude is below 1e-6 or at
// least 1e21 (1e+21, 1e-7).
void AppendDouble(std::string& out, double v);

}  // namespace tarvex::json
