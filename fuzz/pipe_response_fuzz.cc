// Feeds arbitrary bytes to the response reader as a peer's stream. The first byte sets how many
// bytes each read hands out (1 to 256), so lines and chunks break at every place a pipe may break
// them. Whatever the bytes, the reader ends in a response or an error, and the outcome keeps the
// reader's promises.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "pipe/http.h"

namespace {

class SteppedReader final : public tarvex::pipe::Reader {
 public:
  SteppedReader(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  tarvex::Result<std::size_t> Read(char* out, std::size_t size) override {
    std::size_t n = std::min({size, step_, data_.size()});
    std::memcpy(out, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  std::size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t step = std::size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  tarvex::pipe::Received got =
      tarvex::pipe::ReadResponse(std::make_shared<SteppedReader>(input, step));
  if (got.ok()) {
    // Success always carries a response with a real status and a body no longer than the input.
    if (!got.response || got.response->Status < 100 || got.response->Status > 999) __builtin_trap();
    if (got.response->Body.size() > input.size()) __builtin_trap();
  } else if (got.response) {
    // A failed body read comes with the empty response, nothing of the peer's in it.
    const auto& r = *got.response;
    if (r.Status != 200 || !r.Headers.empty() || !r.Body.empty() || !r.TransactionID.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
