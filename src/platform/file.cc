#include "platform/file.h"

namespace tarvex::platform {

Result<std::string> ReadWholeFile(const std::string& path) {
  Result<File> file = File::Open(path, File::Mode::kRead);
  if (!file.ok()) return file.error();
  // Read straight into the text, sized from the file; a file that grows meanwhile, or one without
  // a size (a pipe, /proc), still reads to its end.
  std::string content;
  Result<FileStat> st = file->Stat();
  std::size_t have = 0;
  content.resize(st.ok() && st->size > 0 ? static_cast<std::size_t>(st->size) + 1 : 64 * 1024);
  for (;;) {
    if (have == content.size()) content.resize(content.size() * 2);
    Result<std::size_t> n = file->Read(content.data() + have, content.size() - have);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    have += *n;
  }
  content.resize(have);
  return content;  // closing a file only read from loses nothing
}

}  // namespace tarvex::platform
