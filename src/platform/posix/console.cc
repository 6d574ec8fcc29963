// The console on POSIX hosts: the terminal of the standard streams, and the
// log that the front end appends to.
#include <cerrno>
#include <csignal>
#include <cstdio>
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

void PosixPlatform::CancelRequestsCatch(void (*on_cancel)(int request)) {
  signal(SIGINT, on_cancel);
  signal(SIGTERM, on_cancel);
  signal(SIGHUP, on_cancel);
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
