/*
 * Points the program's log at a test's file, restores the log's test defaults afterwards, and
 * reads the file back.
 */
#include "manifest/test_support.h"

#include <fstream>
#include <sstream>

#include "log/log.h"

namespace tarvex::manifest::testsupport {

LogCapture::LogCapture(const std::filesystem::path& file) : file_(file) {
  log::Config c;
  c.FileName = file.string();
  c.Level = log::kDebug;
  (void)log::Update(c);
}

LogCapture::~LogCapture() { log::ResetForTesting(); }

std::string LogCapture::Text() const {
  // Reads from the start on each call; a file that cannot be opened gives empty text.
  std::ifstream in(file_, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace tarvex::manifest::testsupport
