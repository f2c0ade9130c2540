/*
 * Reads a product version on POSIX by opening the file, taking its size once and handing both to
 * the portable reader as a source of bytes.
 */
#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/file.h"
#include "platform/file_version.h"
#include "platform/file_version_reader.h"

namespace tarvex::platform {

namespace {

class FileBytes final : public ImageBytes {
 public:
  FileBytes(File file, std::uint64_t size) : file_(std::move(file)), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Error Read(std::uint64_t offset, std::size_t length, std::string& out) override {
    out.resize(length);
    auto n = file_.ReadAt(out.data(), length, static_cast<std::int64_t>(offset));
    if (!n.ok()) return n.error();
    // The file shrank since its size was taken.
    if (*n != length) return Error("read " + file_.path() + ": unexpected end of file");
    return Error();
  }

 private:
  File file_;
  std::uint64_t size_;
};

}  // namespace

ProductVersionResult ReadProductVersion(const std::string& path) {
  ProductVersionResult r;
  // Set before the opening so that both early returns report it; past them the reader's own result
  // is returned and this one is dropped.
  r.failedStep = VersionQueryStep::kInfoSize;
  auto file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) {
    r.error = file.error();
    return r;
  }
  auto st = file->Stat();
  if (!st.ok()) {
    r.error = st.error();
    return r;
  }
  // A negative size counts as 0: cast directly, -1 would become 2^64-1 and the reader would be
  // told of a huge image.
  FileBytes bytes(std::move(*file),
                  static_cast<std::uint64_t>(std::max<std::int64_t>(st->size, 0)));
  return ReadVersionFromBytes(bytes, path);
}

}  // namespace tarvex::platform
