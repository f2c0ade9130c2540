#include "operators/paths.h"

#include "base/format.h"

namespace tarvex::operators {

Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::string_view relative) {
  return ResolveInside(root, {relative});
}

Result<std::filesystem::path> ResolveInside(const std::filesystem::path& root,
                                            std::initializer_list<std::string_view>) {
  return Error(Format("%s : path confinement is not built yet (%s)", "TXPathOutsideBaseError",
                      root.string()));
}

}  // namespace tarvex::operators
