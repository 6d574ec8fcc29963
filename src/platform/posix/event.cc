// Named events on POSIX hosts. An event is a Linux abstract-namespace Unix
// stream socket named "kelvane-event:" followed by the event name: it exists
// while its owner listens on it and vanishes with the owner. Opening an event
// means that a connection is accepted; setting it connects again and sends the
// one byte 'S'. A handle only remembers the name: no connection is held. An
// owner that does not take connections (its queue is full) still holds its
// event: it counts as existing, but cannot be set.
#include "platform/posix/handles.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum : uint32_t { kErrorInvalidHandle = 6, kErrorBusy = 170, kErrorFilenameTooLong = 206 };

const char kEventPrefix[] = "kelvane-event:";

enum ConnectResult { kConnected, kBusy, kAbsent };

// Connects to the event (fd set when connected). An owner whose queue of
// connections is full is busy: the event exists, but cannot take a signal
// now. With wait, a full queue is waited on for at most a second.
ConnectResult ConnectEvent(const std::string& name, bool wait, int* fd_out) {
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::string socket_name = kEventPrefix + name;
  // The abstract name follows a leading NUL and is not terminated.
  if (socket_name.size() > sizeof address.sun_path - 1) {
    PosixSetLastError(kErrorFilenameTooLong);
    return kAbsent;
  }
  memcpy(address.sun_path + 1, socket_name.data(), socket_name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + socket_name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) {
    PosixSetLastError(kErrorFileNotFound);
    return kAbsent;
  }
  // An owner that stops accepting must not hang us: connect and send give up
  // after a second.
  timeval timeout = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  int result;
  do {
    result = connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    *fd_out = fd;
    return kConnected;
  }
  bool busy = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
  close(fd);
  PosixSetLastError(busy ? uint32_t{kErrorBusy} : uint32_t{kErrorFileNotFound});
  return busy ? kBusy : kAbsent;
}

}  // namespace

PlatformHandle PosixPlatform::EventOpen(const char* name) {
  std::string event_name(name ? name : "");
  int fd = -1;
  ConnectResult result = ConnectEvent(event_name, false, &fd);
  if (result == kAbsent) return nullptr;
  if (result == kConnected) close(fd);
  return PosixHandleNew(PosixHandle::kEvent, event_name);
}

bool PosixPlatform::EventSet(PlatformHandle event) {
  PosixHandle* handle = PosixHandleFind(event, PosixHandle::kEvent);
  if (!handle) {
    PosixSetLastError(kErrorInvalidHandle);
    return false;
  }
  int fd = -1;
  if (ConnectEvent(handle->name, true, &fd) != kConnected) return false;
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
