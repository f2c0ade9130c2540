// Keeps Wine's desktop process alive for a whole test run (scripts/test-windows starts it once,
// before ctest, with its output on /dev/null).
//
// Wine starts its desktop and the helpers under it for the first program that needs them and ends
// them when the last window is gone. A test that starts them anew hands them its own output pipe,
// and ctest then waits, test after test, until those helpers let go of it (seconds each). Owning
// one hidden window from outside ctest keeps them running, detached from every test.

#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = DefWindowProcW;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = L"TarvexDesktopHolder";
  if (RegisterClassW(&windowClass) == 0) return 1;
  // Never shown: a top-level window that exists is all the desktop counts.
  HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 1, 1,
                                nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 1;
  // Until the Wine server is stopped (wineserver -k ends every process of the prefix).
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  return 0;
}
