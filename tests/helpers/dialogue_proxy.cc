// dialogue_proxy SPEC: stands in for kelvane in a front end's run (its
// --kelvane). It runs the real kelvane with SPEC, passes kelvane's output and
// the front end's answers through line by line, counting the lines of both
// directions, and at one line, instead of passing it on, kills the front end
// (its parent) or kelvane: the kill points of a whole-run test, without a
// hook in the product.
//   KELVANE_PROXY_TARGET     the real kelvane
//   KELVANE_PROXY_KILL_AT    the line, from 1, at which to kill; unset or 0: none
//   KELVANE_PROXY_KILL_AT_TEXT  or the first line that holds this text
//   KELVANE_PROXY_KILL_IN_DIR, KELVANE_PROXY_KILL_AT_NAME
//                            or as soon as a name in that folder holds this
//                            text, between lines too (looked at every millisecond)
//   KELVANE_PROXY_KILL       "frontend" or "kelvane"
//   KELVANE_PROXY_LINES      a file that gets the number of lines passed, once kelvane ends
//   KELVANE_PROXY_BARRIER_AT, KELVANE_PROXY_BARRIER_DIR, KELVANE_PROXY_BARRIER_COUNT
//                            before passing that line, wait until COUNT proxies have come to
//                            theirs (each leaves a file in DIR): runs held to meet there
//   KELVANE_PROXY_FILE_SIZE  kelvane's soft RLIMIT_FSIZE in bytes: a larger file fails with EFBIG
//   KELVANE_PROXY_DROP_TEXT  kelvane's first line that holds this text is not passed on: lost on its
//                            way, with kelvane none the wiser
// kelvane's standard error is the proxy's; its end is the proxy's: the same
// exit code, or the same signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>

namespace {

struct Proxy {
  long kill_at = 0;
  std::string kill_at_text;
  std::string drop_text;
  bool dropped = false;
  std::string kill_in_dir, kill_at_name;
  bool kill_frontend = false;
  long lines = 0;
  long barrier_at = 0;
  std::string barrier_dir;
  long barrier_count = 0;
  pid_t kelvane = -1;
  bool kelvane_killed = false;
  int to_kelvane = -1;    // kelvane's standard input
  int from_kelvane = -1;  // its standard output
};

long EnvNumber(const char* name) {
  const char* text = getenv(name);
  return text ? atol(text) : 0;
}

void WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the other side is gone: the line is lost, as it would be
    done += static_cast<size_t>(n);
  }
}

// What /proc says of a process: its name and its parent.
bool ProcInfo(pid_t pid, std::string* name, pid_t* parent) {
  char path[64], text[512];
  snprintf(path, sizeof path, "/proc/%ld/stat", static_cast<long>(pid));
  FILE* file = fopen(path, "r");
  if (!file) return false;
  size_t n = fread(text, 1, sizeof text - 1, file);
  fclose(file);
  text[n] = '\0';
  char* open = strchr(text, '(');
  char* close = strrchr(text, ')');
  if (!open || !close) return false;
  *name = std::string(open + 1, close);
  long ppid = 0;
  if (sscanf(close + 1, " %*c %ld", &ppid) != 1) return false;
  *parent = static_cast<pid_t>(ppid);
  return true;
}

// The front end: the parent, or the parent's parent when the parent is the
// guardian that the front end starts kelvane through.
pid_t FrontEnd() {
  pid_t parent = getppid(), grandparent = 0;
  std::string name;
  if (ProcInfo(parent, &name, &grandparent) && name == "kelvane-guard") return grandparent;
  return parent;
}

// The line would be the kill_at-th: the kill takes its place.
void Kill(Proxy* proxy) {
  if (proxy->kill_frontend) {
    kill(FrontEnd(), SIGKILL);
    // The front end's death ends this process (and so kelvane) at once.
    sleep(10);
    _exit(125);
  }
  kill(proxy->kelvane, SIGKILL);
  proxy->kelvane_killed = true;
}

// The barrier: this proxy's file in the folder, then a look every 100 us
// until as many are there as runs meet (ten seconds at most).
void Meet(const Proxy& proxy) {
  std::string mine = proxy.barrier_dir + "/arrived-" + std::to_string(getpid());
  FILE* file = fopen(mine.c_str(), "w");
  if (file) fclose(file);
  for (int looks = 0; looks < 100000; ++looks) {
    long arrived = 0;
    if (DIR* dir = opendir(proxy.barrier_dir.c_str())) {
      while (struct dirent* entry = readdir(dir)) arrived += strncmp(entry->d_name, "arrived-", 8) == 0;
      closedir(dir);
    }
    if (arrived >= proxy.barrier_count) return;
    usleep(100);
  }
}

void Pass(Proxy* proxy, int to, const std::string& line) {
  if (proxy->kelvane_killed) return;
  ++proxy->lines;
  if (to == STDOUT_FILENO && !proxy->dropped && !proxy->drop_text.empty() &&
      line.find(proxy->drop_text) != std::string::npos) {
    proxy->dropped = true;
    return;
  }
  bool named = !proxy->kill_at_text.empty() && line.find(proxy->kill_at_text) != std::string::npos;
  if (proxy->lines == proxy->kill_at || named) {
    Kill(proxy);
    return;
  }
  if (proxy->lines == proxy->barrier_at) Meet(*proxy);
  WriteAll(to, line);
}

// Whether a name in the watched folder holds the text.
bool NameAppeared(const Proxy& proxy) {
  DIR* dir = opendir(proxy.kill_in_dir.c_str());
  if (!dir) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir))
    if (strstr(entry->d_name, proxy.kill_at_name.c_str())) found = true;
  closedir(dir);
  return found;
}

// Passes the whole lines of pending (all of it at the end of its stream).
void PassLines(Proxy* proxy, int to, std::string* pending, bool at_end) {
  size_t end;
  while ((end = pending->find('\n')) != std::string::npos) {
    Pass(proxy, to, pending->substr(0, end + 1));
    pending->erase(0, end + 1);
  }
  if (at_end && !pending->empty()) Pass(proxy, to, *pending);
  if (at_end) pending->clear();
}

[[noreturn]] void RunKelvane(const char* target, const char* spec, const int in[2], const int out[2], pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);  // as the front end starts it
  if (getppid() != parent) _exit(127);
  signal(SIGPIPE, SIG_DFL);
  dup2(in[0], STDIN_FILENO);
  dup2(out[1], STDOUT_FILENO);
  if (rlim_t size = static_cast<rlim_t>(EnvNumber("KELVANE_PROXY_FILE_SIZE"))) {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond it fails instead of killing
    // The soft limit only: a helper that kelvane starts may lift it again.
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = size;
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  execl(target, target, spec, static_cast<char*>(nullptr));
  fprintf(stderr, "dialogue_proxy: cannot run %s: %s\n", target, strerror(errno));
  _exit(127);
}

// Both directions, until kelvane's output ends (or kelvane was killed).
void Relay(Proxy* proxy) {
  std::string down, up;
  bool input_open = true;
  bool watching = !proxy->kill_in_dir.empty() && !proxy->kill_at_name.empty();
  while (proxy->from_kelvane >= 0 && !proxy->kelvane_killed) {
    if (watching && NameAppeared(*proxy)) {
      Kill(proxy);
      return;
    }
    struct pollfd fds[2] = {{proxy->from_kelvane, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(fds, input_open ? 2 : 1, watching ? 1 : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    char buffer[65536];
    if (fds[0].revents) {
      ssize_t n = read(proxy->from_kelvane, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) up.append(buffer, static_cast<size_t>(n));
      PassLines(proxy, STDOUT_FILENO, &up, n <= 0);
      if (n <= 0) {
        close(proxy->from_kelvane);
        proxy->from_kelvane = -1;
      }
    }
    if (input_open && fds[1].revents && !proxy->kelvane_killed) {
      ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) down.append(buffer, static_cast<size_t>(n));
      PassLines(proxy, proxy->to_kelvane, &down, n <= 0);
      if (n <= 0) {
        input_open = false;
        close(proxy->to_kelvane);
        proxy->to_kelvane = -1;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* target = getenv("KELVANE_PROXY_TARGET");
  if (!target || argc != 2) {
    fprintf(stderr, "usage: KELVANE_PROXY_TARGET=KELVANE dialogue_proxy SPEC\n");
    return 2;
  }
  Proxy proxy;
  proxy.kill_at = EnvNumber("KELVANE_PROXY_KILL_AT");
  proxy.barrier_at = EnvNumber("KELVANE_PROXY_BARRIER_AT");
  proxy.barrier_count = EnvNumber("KELVANE_PROXY_BARRIER_COUNT");
  if (const char* dir = getenv("KELVANE_PROXY_BARRIER_DIR")) proxy.barrier_dir = dir;
  if (const char* text = getenv("KELVANE_PROXY_KILL_AT_TEXT")) proxy.kill_at_text = text;
  if (const char* text = getenv("KELVANE_PROXY_DROP_TEXT")) proxy.drop_text = text;
  if (const char* dir = getenv("KELVANE_PROXY_KILL_IN_DIR")) proxy.kill_in_dir = dir;
  if (const char* name = getenv("KELVANE_PROXY_KILL_AT_NAME")) proxy.kill_at_name = name;
  const char* who = getenv("KELVANE_PROXY_KILL");
  proxy.kill_frontend = who && strcmp(who, "frontend") == 0;
  signal(SIGPIPE, SIG_IGN);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return 2;
  pid_t parent = getpid();
  proxy.kelvane = fork();
  if (proxy.kelvane < 0) return 2;
  if (proxy.kelvane == 0) RunKelvane(target, argv[1], in, out, parent);
  close(in[0]);
  close(out[1]);
  proxy.to_kelvane = in[1];
  proxy.from_kelvane = out[0];

  Relay(&proxy);
  int status = 0;
  while (waitpid(proxy.kelvane, &status, 0) < 0 && errno == EINTR) {
  }
  if (const char* path = getenv("KELVANE_PROXY_LINES")) {
    if (FILE* file = fopen(path, "w")) {
      fprintf(file, "%ld\n", proxy.lines);
      fclose(file);
    }
  }
  if (WIFSIGNALED(status)) {
    signal(WTERMSIG(status), SIG_DFL);
    kill(getpid(), WTERMSIG(status));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
