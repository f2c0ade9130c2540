/*
 * Collects archive entries in memory and writes them as one zip through libzip. Each adding call
 * copies the current compression choice into its entry and returns the builder for chaining. Write
 * is what touches the disk, and being const it can be repeated for another path.
 */
#include "testing/zip_builder.h"

#include <zip.h>

#include "base/format.h"

namespace tarvex::testing {

ZipBuilder& ZipBuilder::File(std::string name, std::string content, std::uint32_t mode) {
  // Zip keeps a Unix mode in the upper 16 bits of the external attributes: 0100644 is 0x81A4 and
  // becomes 0x81A40000.
  entries_.push_back(
      {std::move(name), std::move(content), false, true, mode << 16, stored_, level_});
  return *this;
}

ZipBuilder& ZipBuilder::DosFile(std::string name, std::string content, std::uint8_t attributes) {
  entries_.push_back(
      {std::move(name), std::move(content), false, false, attributes, stored_, level_});
  return *this;
}

ZipBuilder& ZipBuilder::Dir(std::string name, std::uint32_t mode) {
  entries_.push_back({std::move(name), "", true, true, mode << 16, stored_, level_});
  return *this;
}

ZipBuilder& ZipBuilder::Symlink(std::string name, std::string target) {
  // A link is stored as a file whose content is the target path; the type bits 0120000 make it a
  // link.
  entries_.push_back(
      {std::move(name), std::move(target), false, true, 0120777u << 16, stored_, level_});
  return *this;
}

ZipBuilder& ZipBuilder::Stored(bool stored, int level) {
  stored_ = stored;
  level_ = level;
  return *this;
}

Error ZipBuilder::Write(const std::string& path) const {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (za == nullptr) return Error(Format("zip_open %s: error %d", path, code));
  auto fail = [&](const char* what, const std::string& name) {
    // The message is built first, since zip_discard frees the archive that zip_strerror reads.
    Error e(Format("%s %s: %s", what, name, zip_strerror(za)));
    zip_discard(za);
    return e;
  };
  for (const Entry& e : entries_) {
    zip_int64_t index;
    if (e.directory) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
      if (index < 0) return fail("zip_dir_add", e.name);
    } else {
      // The final 0 leaves the buffer owned by the entry; libzip reads it as late as zip_close.
      zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      if (src == nullptr) return fail("zip_source_buffer", e.name);
      // A second file of the same name replaces the first instead of failing.
      index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (index < 0) {
        // libzip takes over the source only when the add succeeds.
        zip_source_free(src);
        return fail("zip_file_add", e.name);
      }
      int method = e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
      if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), method,
                                   e.stored ? 0 : static_cast<zip_uint32_t>(e.level)) != 0) {
        return fail("zip_set_file_compression", e.name);
      }
    }
    if (zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                         e.unix ? ZIP_OPSYS_UNIX : ZIP_OPSYS_DOS,
                                         e.attributes) != 0) {
      return fail("zip_file_set_external_attributes", e.name);
    }
  }
  if (zip_close(za) != 0) return fail("zip_close", path);
  return Error();
}

}  // namespace tarvex::testing
