#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace tarvex::platform {
namespace {

int descriptorOf(StandardStream stream) {
  return stream == StandardStream::kOutput ? STDOUT_FILENO : STDERR_FILENO;
}

}  // namespace

bool IsTerminal(StandardStream stream) { return isatty(descriptorOf(stream)) == 1; }

int TerminalColumns(StandardStream stream) {
  if (!IsTerminal(stream)) return 0;
  winsize size{};
  if (ioctl(descriptorOf(stream), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

bool EnableColours(StandardStream stream) {
  if (!IsTerminal(stream) || std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

}  // namespace tarvex::platform
