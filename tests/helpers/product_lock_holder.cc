// Stands in for a running product that holds its lock event:
//   product_lock_holder NAME SIGNALS
// listens on the event's socket, prints "ready", and ends after the event
// was set SIGNALS times (connections that send nothing are only probes).
// The exit code is the number of signals received. With SIGNALS 0 it takes
// no connection at all and holds the event until it is killed.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s NAME SIGNALS\n", argv[0]);
    return 100;
  }
  std::string name = std::string("kelvane-event:") + argv[1];
  int wanted = atoi(argv[2]);
  sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.size() > sizeof address.sun_path - 1) return 101;
  memcpy(address.sun_path + 1, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, wanted > 0 ? 16 : 0) != 0) {
    perror("product_lock_holder");
    return 102;
  }
  alarm(60);  // never outlive a test that went wrong
  printf("ready\n");
  fflush(stdout);
  if (wanted == 0)
    while (true) pause();
  int signals = 0;
  while (signals < wanted) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    char byte = 0;
    if (read(connection, &byte, 1) == 1 && byte == 'S') ++signals;
    close(connection);
  }
  close(listener);
  return signals;
}
