#include <windows.h>

#include "platform/console.h"
#include "platform/env.h"

namespace tarvex::platform {
namespace {

// The process's own standard handle: borrowed, never closed here.
HANDLE handleOf(StandardStream stream) {
  return GetStdHandle(stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}

}  // namespace

bool IsTerminal(StandardStream stream) {
  HANDLE h = handleOf(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE || GetFileType(h) != FILE_TYPE_CHAR) return false;
  // The null device is a character device too; only a console has a console mode.
  DWORD mode = 0;
  return GetConsoleMode(h, &mode) != 0;
}

int TerminalColumns(StandardStream stream) {
  if (!IsTerminal(stream)) return 0;
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(handleOf(stream), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

bool EnableColours(StandardStream stream) {
  if (!IsTerminal(stream) || GetEnv("NO_COLOR")) return false;
  HANDLE h = handleOf(stream);
  DWORD mode = 0;
  if (!GetConsoleMode(h, &mode)) return false;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  // Consoles older than Windows 10 refuse the mode: they would print the sequences as text.
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace tarvex::platform
