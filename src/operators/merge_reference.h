#pragma once

// Test support for the merge tests and the merge fuzz target: the tree merge on two documents'
// bytes, read the way the configuration files are read, as the reference the text merge must
// equal byte for byte.

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/bind.h"
#include "operators/merge_operator.h"
#include "store/status_store.h"

namespace tarvex::testing {

inline Result<std::string> TreeMergeText(std::string_view target, std::string_view source,
                                         const operators::IMergeMode& mode) {
  Result<json::Json> t = json::ParseFirstValue(target);
  Result<json::Json> s = json::ParseFirstValue(source);
  if (!t) return t.error();
  if (!s) return s.error();
  if (!t->is_object() || !s->is_object()) return Error("not an object");
  if (Error e = operators::mergeMaps(*t, *s, mode, mode.Action()); e) return e;
  return store::JSONFileText(*t);
}

}  // namespace tarvex::testing
