// Named events on POSIX hosts. An event is a Linux abstract-namespace Unix
// stream socket named "kelvane-event:" followed by the event name: it exists
// while its owner listens on it and vanishes with the owner. Opening an event
// means that a connection is accepted; setting it connects again and sends the
// one byte 'S'. A handle only remembers the name: no connection is held.
#include "platform/platform-posix-handles.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum : uint32_t { kErrorInvalidHandle = 6, kErrorFilenameTooLong = 206 };

const char kEventPrefix[] = "kelvane-event:";

// A connected socket to the event, or -1 with the last-error code set.
int ConnectEvent(const std::string& name) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string socket_name = kEventPrefix + name;
  // The abstract name follows a leading NUL and is not terminated.
  if (socket_name.size() > sizeof address.sun_path - 1) {
    PosixSetLastError(kErrorFilenameTooLong);
    return -1;
  }
  memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    PosixSetLastError(kErrorFileNotFound);
    return -1;
  }
  // An owner that stops accepting must not hang us: connect and send give up
  // after a second.
  timeval timeout = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    close(fd);
    PosixSetLastError(kErrorFileNotFound);
    return -1;
  }
  return fd;
}

}  // namespace

PlatformHandle PosixPlatform::EventOpen(const char* name) {
  std::string event_name(name ? name : "");
  int fd = ConnectEvent(event_name);
  if (fd < 0) return nullptr;
  close(fd);
  return PosixHandleNew(PosixHandle::kEvent, event_name);
}

bool PosixPlatform::EventSet(PlatformHandle event) {
  PosixHandle* handle = PosixHandleFind(event, PosixHandle::kEvent);
  if (!handle) {
    PosixSetLastError(kErrorInvalidHandle);
    return false;
  }
  int fd = ConnectEvent(handle->name);
  if (fd < 0) return false;
  const char signal = 'S';
  ssize_t sent;
  do {
    sent = send(fd, &signal, 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  close(fd);
  if (sent != 1) {
    PosixSetLastError(kErrorFileNotFound);
    return false;
  }
  return true;
}

void PosixPlatform::HandleClose(PlatformHandle handle) { PosixHandleClose(handle, PosixHandle::kEvent); }
