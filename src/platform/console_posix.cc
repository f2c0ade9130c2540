/*
 * Learns from the kernel whether a standard stream is a terminal and how wide, and from the
 * environment whether colours are wanted.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/console.h"
#include "platform/env.h"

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
  // A terminal whose size was never set reports 0 columns, the same answer as an unknown width.
  return size.ws_col;
}

bool EnableColours(StandardStream stream) {
  if (!IsTerminal(stream) || GetEnv("NO_COLOR")) return false;
  return GetEnv("TERM").value_or("") != "dumb";
}

}  // namespace tarvex::platform
