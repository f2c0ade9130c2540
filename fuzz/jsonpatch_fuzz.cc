// Feeds arbitrary bytes to the patch engine: the part before the first empty line ("\n\n") is the
// patch, the rest the document (without an empty line, the bytes are tried as both, against a
// fixed counterpart).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsonpatch/document.h"
#include "jsonpatch/patch.h"
#include "jsonpatch/raw_json.h"

namespace {

using namespace tarvex::jsonpatch;

constexpr std::string_view kDocument = R"({"a":{"b":[1,{"name":"x","v":2}],"c":"<&>"},"d":[]})";
constexpr std::string_view kPatch =
    R"([{"op":"add","path":"/a/b/-","value":{"name":"x","v":2}},{"op":"remove","path":"/d/-1"},)"
    R"({"op":"copy","from":"/a","path":"/e"},{"op":"test","path":"/a/c","value":"<&>"}])";

void check(std::string_view patchText, std::string_view document, bool allowRemove) {
  tarvex::Result<Patch> patch = DecodePatch(patchText);
  if (!patch.ok()) return;
  tarvex::Result<std::string> out = ApplyIndentAllowRemove(*patch, document, "  ", allowRemove);
  if (!out.ok()) {
    if (out.error().message().empty()) __builtin_trap();
    return;
  }
  // The output is valid JSON and already in the engine's form: writing it again changes nothing.
  if (!raw::Validate(*out).ok()) __builtin_trap();
  tarvex::Result<std::string> again = ApplyIndent(Patch{}, *out, "  ");
  if (!again.ok() || *again != *out) __builtin_trap();
  if (patch->empty() && !Equal(ValueRef::Text(raw::Trim(document)), ValueRef::Text(*out))) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  bool allowRemove = size % 2 == 1;
  size_t cut = in.find("\n\n");
  if (cut == std::string_view::npos) {
    check(in, kDocument, allowRemove);
    check(kPatch, in, allowRemove);
  } else {
    check(in.substr(0, cut), in.substr(cut + 2), allowRemove);
  }
  return 0;
}
