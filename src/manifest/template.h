#pragma once

// The small double-brace template language that manifests use to fill operation fields from data
// a package left in the environment:
//   - text outside "{{" and "}}" is copied as it is;
//   - {{.}} inserts the whole data value, {{.name}} one member of the data object and
//     {{.a.b.c}} descends through nested objects (blanks around the chain are allowed);
//   - a last member the object lacks (or holds null) renders "<no value>"; numbers render as
//     the shortest double form (1000000 renders 1e+06), objects as map[k:v], lists as [a b].
// Nothing else is an action; anything else between the braces is a parse error, so a manifest
// written for a richer language fails loudly instead of rendering half.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvex::manifest {

class Template {
 public:
  // Parses `text`; `name` only labels errors. Errors read "template: <name>:<line>: <what>".
  static Result<Template> Parse(std::string name, std::string_view text);

  // Renders with `data`. Fails, without partial output, when a chain has to descend into a value
  // that is not an object ("template: <name>:<line>: executing ...").
  Result<std::string> Execute(const nlohmann::json& data) const;

 private:
  struct Piece {
    bool action = false;
    std::string text;               // literal text, or the action as written (for errors)
    std::vector<std::string> path;  // member chain of an action; empty means the data itself
    int line = 1;
  };

  std::string name_;
  std::vector<Piece> pieces_;
};

}  // namespace tarvex::manifest
