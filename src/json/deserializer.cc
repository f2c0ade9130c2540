/*
 * Turns a file or a text into a filled target in steps: get the bytes, refuse blank input, parse
 * the first value, decode it through the target. A step that fails ends the read with one of the
 * JSON codes, and a lower error, where there is one, becomes its cause. Read errors carry their
 * system error code in a detail object, from which ReadFile chooses between the file codes.
 */
#include "json/deserializer.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/format.h"
#include "errors/exception.h"

namespace tarvex::json {

namespace {

// A failed file operation, keeping the system error code so it can be classified without
// looking at the text.
class FileErrorDetail : public ErrorDetail {
 public:
  FileErrorDetail(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}
  const std::error_code& code() const { return code_; }
  void FormatTo(std::string& out, Verb verb) const override {
    out += Format(verb.letter == 'q' ? "%q" : "%s", text_);
  }

 private:
  std::string text_;
  std::error_code code_;
};

// "<op> <path>: no such file or directory": the system's own wording, in lower case.
Error fileError(std::string_view op, std::string_view path, int errnum) {
  // errno holds POSIX numbers, so the generic category is what lets GetOsErrorMessage compare this
  // code with std::errc values.
  std::error_code code(errnum, std::generic_category());
  std::string reason = code.message();
  // The first letter is lowered only when no second capital follows: "Is a directory" becomes "is
  // a directory", while a reason that opens with an acronym keeps it.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  std::string text = Format("%s %s: %s", op, path, reason);
  return Error(text, Error(), std::make_shared<const FileErrorDetail>(text, code));
}

Result<std::string> readWholeFile(std::string_view path) {
  std::string name(path);
  // Cleared so that a value left by an earlier call is not taken for the reason of a failure here.
  errno = 0;
  auto closeFile = [](std::FILE* f) { std::fclose(f); };
  std::unique_ptr<std::FILE, decltype(closeFile)> file(std::fopen(name.c_str(), "rb"), closeFile);
  if (!file) {
    const int err = errno != 0 ? errno : EIO;
    // Windows refuses to open a folder at all, where POSIX opens it and refuses the read: both
    // are told as the folder it is, not as a file the user may not read.
    std::error_code ec;
    // The char8_t view makes path read the bytes as UTF-8, whatever the narrow encoding of the
    // system. With ec the check reports failure instead of throwing, and then counts as "not a
    // folder", so the plain open error is returned.
    if (err == EACCES &&
        std::filesystem::is_directory(
            std::filesystem::path(reinterpret_cast<const char8_t*>(name.c_str())), ec)) {
      return fileError("read", path, EISDIR);
    }
    return fileError("open", path, err);
  }
  std::string data;
  char buf[65536];
  for (;;) {
    size_t n = std::fread(buf, 1, sizeof buf, file.get());
    data.append(buf, n);
    // A short count means end of file or a failed read; ferror below tells them apart. A file of
    // exactly 65536 bytes takes a second pass that reads 0.
    if (n < sizeof buf) break;
  }
  if (std::ferror(file.get())) return fileError("read", path, errno != 0 ? errno : EIO);
  return data;
}

class deserializerJSONImpl : public DeserializerJSON {
 public:
  Error ReadFile(Target target, std::string_view path) const override {
    // Without json:: the name would find this member, which would then call itself without end.
    return json::ReadFile(target, path);
  }
  Error ReadString(Target target, std::string_view text) const override {
    return json::ReadString(target, text);
  }
};

}  // namespace

const DeserializerJSON& GetDeserializer() {
  // Built once, on the first call, even when several threads arrive together.
  static const deserializerJSONImpl kImpl;
  return kImpl;
}

Error ReadFile(Target target, std::string_view path) {
  if (path.empty()) return errors::New(kJSONEmptyFilePath);
  Result<std::string> data = readWholeFile(path);
  if (!data.ok()) {
    // A folder, for one, fails with EISDIR, which has no code of its own, so the general one is
    // used.
    std::optional<std::string> code = GetOsErrorMessage(data.error());
    return errors::New(code ? *code : kJSONInvalidFilePathOrUnableToRead, data.error());
  }
  return Deserialize(target, *data);
}

Error ReadString(Target target, std::string_view text) {
  // Only a text of length zero stops here, even when the target is absent; one of spaces goes on
  // and fails in Deserialize with JSONInvalidStream.
  if (text.empty()) return errors::New(kJSONBlankString);
  return Deserialize(target, text);
}

Error Deserialize(Target target, std::string_view bytes) {
  if (!target.present()) return errors::New(kJSONNotAPointerOrNil);
  size_t first = bytes.find_first_not_of(" \t\r\n");
  // The npos test must come first, as it guards the indexing. An empty file also ends here, since
  // ReadFile does not check for one.
  if (first == std::string_view::npos || bytes[first] == ']' || bytes[first] == '}') {
    return errors::New(kJSONInvalidStream);
  }
  Result<Json> value = ParseFirstValue(bytes);
  if (!value.ok()) return errors::New(kJSONFailedToDeserialize, value.error());
  if (Error err = target.Decode(*value); err) return errors::New(kJSONFailedToDeserialize, err);
  return Error();
}

std::optional<std::string> GetOsErrorMessage(const Error& err) {
  // Walks from err down its causes until one that is no error. The first file error found decides:
  // if its code is none of the four below, the answer is nothing and deeper causes are not tried.
  for (const Error* e = &err; !e->ok(); e = &e->cause()) {
    const auto* file = dynamic_cast<const FileErrorDetail*>(e->detail());
    if (file == nullptr) continue;
    const std::error_code& code = file->code();
    // A path that runs through a regular file, such as plain.json/inside.json, names nothing that
    // exists, so it counts as not found.
    if (code == std::errc::no_such_file_or_directory || code == std::errc::not_a_directory) {
      return kJSONFileNotFound;
    }
    if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted) {
      return kJSONFilePermissionDenied;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::pair<std::string, std::string> DetermineJsonDeserializeErrors(const Error& err) {
  // Only the outermost message is compared, so the error must be passed as ReadFile returned it;
  // its cause alone would map to Internal/Operational.
  if (err.message() == kJSONFilePermissionDenied) return {"FileSystem", "AccessDenied"};
  if (err.message() == kJSONFileNotFound) return {"FileSystem", "FileNotFound"};
  return {"Internal", "Operational"};
}

}  // namespace tarvex::json
