// Feeds arbitrary configuration and delta documents to the configuration merge, in both modes:
// the bytes up to the first empty line ("\n\n") are the configuration file, the rest the delta.
// Whatever they hold, the merge ends in a document or an error, never a crash; and whenever the
// merge on raw text takes the documents on, its bytes (or its error) are exactly the tree merge's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "operators/merge_operator.h"
#include "operators/merge_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t cut = input.find("\n\n");
  if (cut == std::string_view::npos) return 0;
  std::string_view target = input.substr(0, cut);
  std::string_view source = input.substr(cut + 2);
  for (std::string_view action : {"Add", "Remove"}) {
    auto mode = tarvex::operators::ModeFor(action);
    if (!mode.ok()) __builtin_trap();
    tarvex::Result<std::string> tree = tarvex::testing::TreeMergeText(target, source, **mode);
    std::optional<tarvex::Result<std::string>> text =
        tarvex::operators::MergeText(target, source, **mode);
    if (!text) continue;
    if (text->error().message() != tree.error().message()) __builtin_trap();
    if (text->ok() && **text != *tree) __builtin_trap();
  }
  return 0;
}
