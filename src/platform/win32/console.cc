// Win32: the console, the cancel requests it gets, and signal names.
#include "platform/win32/win32.h"
#include "platform/win32/child.h"

using namespace win32_platform;

namespace {

void (*g_on_cancel)(int request) = nullptr;

// The numbers a POSIX host gives the same requests, so that messages agree.
BOOL WINAPI OnConsoleControl(DWORD event) {
  int request = event == CTRL_C_EVENT ? 2 : event == CTRL_BREAK_EVENT ? 21 : 1;
  // Held back while an undo runs: neither the callback nor a wake.
  if (!Win32CancelHeld()) {
    if (g_on_cancel) g_on_cancel(request);
    Win32CancelWake();
  }
  // After a close the system ends the process once this returns: the main
  // thread gets the time it is given to put things back.
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

bool Win32Platform::StreamIsConsole(int stream) {
  static const DWORD kStandard[] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  if (stream < 0 || stream > 2) return false;
  // The NUL device passes _isatty; only a console has a console mode.
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(kStandard[stream]), &mode) != 0;
}

int Win32Platform::ConsoleColumns() {
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

// The console takes the sequences once asked to (Windows 10 and later);
// an older one cannot, and shows no progress line then.
bool Win32Platform::ConsoleLineControl() {
  const DWORD kVirtualTerminalProcessing = 0x0004;
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (!GetConsoleMode(out, &mode)) return false;
  return (mode & kVirtualTerminalProcessing) || SetConsoleMode(out, mode | kVirtualTerminalProcessing);
}

void Win32Platform::CancelRequestsCatch(void (*on_cancel)(int request)) {
  g_on_cancel = on_cancel;
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

std::string Win32Platform::SignalText(int number) {
  // The console's events, numbered as OnConsoleControl numbers them.
  if (number == 2) return "Ctrl-C";
  if (number == 21) return "Ctrl-Break";
  if (number == 1) return "the console's closing";
  return "request " + std::to_string(number);
}
