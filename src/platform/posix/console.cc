// The console on POSIX hosts: the terminal of the standard streams, and the
// log that the front end appends to.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/posix/posix.h"

bool PosixPlatform::StreamIsConsole(int stream) { return stream >= 0 && stream <= 2 && isatty(stream) != 0; }

int PosixPlatform::ConsoleColumns() {
  struct winsize size;
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

namespace {

void (*volatile g_on_cancel)(int request) = nullptr;

// A signal handler: the caller's, then a wake for the waits (ChildWait,
// InputWait).
void OnCancelRequest(int request) {
  int saved = errno;
  void (*on_cancel)(int) = g_on_cancel;
  if (on_cancel) on_cancel(request);
  PosixWake(true);
  errno = saved;
}

}  // namespace

// Terminals take it as they are.
bool PosixPlatform::ConsoleLineControl() { return isatty(STDOUT_FILENO) != 0; }

void PosixPlatform::CancelRequestsCatch(void (*on_cancel)(int request)) {
  g_on_cancel = on_cancel;
  PosixWakeOpen();  // without it the requests still reach on_cancel
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnCancelRequest;
  // No call is cut short: a question at the terminal waits on the pipe too.
  action.sa_flags = SA_RESTART;
  for (int request : {SIGINT, SIGTERM, SIGHUP}) sigaction(request, &action, nullptr);
}

std::string PosixPlatform::SignalText(int number) {
  const char* text = strsignal(number);
  return "signal " + std::to_string(number) + (text ? std::string(" (") + text + ")" : "");
}

FILE* PosixPlatform::FileAppendNoFollow(const char* path) {
  int fd = open(PosixHostPath(path).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "a");
  if (!file) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return file;
}
