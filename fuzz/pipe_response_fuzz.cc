// Feeds arbitrary bytes to the message client's response reader as a peer's stream: the agent
// core on the installer pipe, or a plug-in on its standard output. The first byte sets how many
// bytes each read hands out (1 to 64), so lines and chunks break at every place a pipe may break
// them, and whether the stream comes already buffered (as a pipe connection does) or bare (as a
// child's output does). Whatever the bytes, the reader ends in a response or an error, and the
// outcome keeps the reader's promises; a plug-in's successful answer is then read as the values
// it hands to later operations.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "json/deserializer.h"
#include "pipe/http.h"

namespace {

// The request side is never looked at.
class NullWriter final : public tarvex::pipe::Writer {
 public:
  tarvex::Error Write(const char*, std::size_t) override { return tarvex::Error(); }
};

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
  std::size_t step = std::size_t{data[0] & 0x3fu} + 1;
  bool buffered = (data[0] & 0x40u) != 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::shared_ptr<tarvex::pipe::Reader> stream = std::make_shared<SteppedReader>(input, step);
  if (buffered) stream = std::make_shared<tarvex::pipe::BufferedReader>(stream);
  auto client = tarvex::pipe::NewClient(std::make_shared<NullWriter>(), stream);
  tarvex::pipe::Received got = client->ReceiveResponse();
  if (got.ok()) {
    // Success always carries a response with a real status and a body no longer than the input.
    if (!got.response || got.response->Status < 100 || got.response->Status > 999) __builtin_trap();
    if (got.response->Body.size() > input.size()) __builtin_trap();
    if (got.response->Status == 200) {
      std::map<std::string, std::string> values;
      tarvex::Error err = tarvex::json::ReadString(&values, got.response->Body);
      if (err && err.message().empty()) __builtin_trap();
    }
  } else if (got.response) {
    // A failed body read comes with the empty response, nothing of the peer's in it.
    const auto& r = *got.response;
    if (r.Status != 200 || !r.Headers.empty() || !r.Body.empty() || !r.TransactionID.empty()) {
      __builtin_trap();
    }
  }
  return 0;
}
