// kelvane-sample-server: the sample product that the demo patches.
//
// While it runs it holds its lock, the named event by which an installer finds
// it and asks it to stop: on POSIX hosts a Linux abstract-namespace Unix
// stream socket named "kelvane-event:" followed by the lock name. A
// connection that sends the byte 'S' sets the event, and the server ends.
//
//   kelvane-sample-server --version        prints the product version
//   kelvane-sample-server [--lock NAME] [--daemon] [--pid-file FILE] [--log FILE]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

const char kVersion[] = "7.1.0.3";
const char kDefaultLock[] = "KelvaneSampleServer";

volatile sig_atomic_t g_terminate = 0;

void OnTerminate(int) { g_terminate = 1; }

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  strftime(stamp, sizeof stamp, "%H:%M:%S", &local);
  printf("%s sample-server[%ld]: ", stamp, static_cast<long>(getpid()));
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
  printf("\n");
  fflush(stdout);
}

// Binds the lock; -1 with errno set when it cannot (EADDRINUSE: it is held).
int HoldLock(const std::string& name) {
  std::string address = "kelvane-event:" + name;
  struct sockaddr_un where;
  memset(&where, 0, sizeof where);
  where.sun_family = AF_UNIX;
  if (address.size() + 1 > sizeof where.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  // The leading NUL puts the name in the abstract namespace: no file, and it
  // vanishes with the process, as an event does.
  memcpy(where.sun_path + 1, address.data(), address.size());
  socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + address.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&where), length) != 0 || listen(fd, 8) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

// True when the connection asks the server to stop.
bool AsksToStop(int connection) {
  struct pollfd ready = {connection, POLLIN, 0};
  if (poll(&ready, 1, 5000) <= 0) return false;
  char byte = 0;
  ssize_t n;
  do n = read(connection, &byte, 1);
  while (n < 0 && errno == EINTR);
  return n == 1 && byte == 'S';
}

int Serve(int lock, const std::string& name) {
  Say("version %s running; lock %s", kVersion, name.c_str());
  int probes = 0;
  while (!g_terminate) {
    int connection = accept4(lock, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR) continue;
      Say("cannot accept on the lock: %s", strerror(errno));
      return 1;
    }
    bool stop = AsksToStop(connection);
    close(connection);
    if (stop) {
      Say("stop requested through the lock: shutting down");
      close(lock);
      return 0;
    }
    ++probes;
    Say("lock looked at (%d)", probes);
  }
  Say("terminated");
  close(lock);
  return 0;
}

int Usage() {
  fprintf(stderr,
          "Usage: kelvane-sample-server --version\n"
          "       kelvane-sample-server [--lock NAME] [--daemon] [--pid-file FILE] [--log FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lock_name = kDefaultLock, pid_file, log_file;
  bool daemon = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--version" || arg == "-v") {
      printf("%s\n", kVersion);
      return 0;
    }
    if (arg == "--daemon") {
      daemon = true;
    } else if ((arg == "--lock" || arg == "--pid-file" || arg == "--log") && i + 1 < argc) {
      (arg == "--lock" ? lock_name : arg == "--pid-file" ? pid_file : log_file) = argv[++i];
    } else {
      return Usage();
    }
  }

  int lock = HoldLock(lock_name);
  if (lock < 0) {
    if (errno == EADDRINUSE)
      fprintf(stderr, "kelvane-sample-server: the lock %s is held by another instance\n", lock_name.c_str());
    else
      fprintf(stderr, "kelvane-sample-server: cannot hold the lock %s: %s\n", lock_name.c_str(), strerror(errno));
    return 1;
  }

  if (daemon) {
    // The lock is held before the starter returns, so whoever started the
    // server can rely on it running.
    fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "kelvane-sample-server: cannot fork: %s\n", strerror(errno));
      return 1;
    }
    if (pid > 0) {
      if (!pid_file.empty()) {
        FILE* file = fopen(pid_file.c_str(), "w");
        if (file) {
          fprintf(file, "%ld\n", static_cast<long>(pid));
          fclose(file);
        }
      }
      printf("kelvane-sample-server %s started (pid %ld), lock %s\n", kVersion, static_cast<long>(pid),
             lock_name.c_str());
      return 0;
    }
    setsid();
    int null = open("/dev/null", O_RDWR);
    int out = log_file.empty() ? null : open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0) out = null;
    dup2(null, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(out, STDERR_FILENO);
  }

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = OnTerminate;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int code = Serve(lock, lock_name);
  if (daemon && !pid_file.empty()) unlink(pid_file.c_str());
  return code;
}
