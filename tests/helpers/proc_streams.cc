// proc_streams FILE [FD...]: writes to FILE what its standard streams are
// ("null" for /dev/null, "closed", or "other"), whether each FD is open,
// whether it leads a session of its own, and its current directory.
#ifdef _WIN32
int main() { return 1; }  // descriptors and sessions are POSIX notions
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  struct stat null_stat;
  if (stat("/dev/null", &null_stat) != 0) return 101;
  const char* kinds[3];
  for (int fd = 0; fd < 3; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) kinds[fd] = "closed";
    else if (S_ISCHR(st.st_mode) && st.st_rdev == null_stat.st_rdev) kinds[fd] = "null";
    else kinds[fd] = "other";
  }
  // Looked at before FILE is opened, which could take one of those numbers.
  bool open_fds[64] = {};
  for (int i = 2; i < argc && i < 64; ++i) open_fds[i] = fcntl(atoi(argv[i]), F_GETFD) != -1;
  FILE* out = fopen(argv[1], "w");
  if (!out) return 102;
  fprintf(out, "stdin %s\nstdout %s\nstderr %s\n", kinds[0], kinds[1], kinds[2]);
  for (int i = 2; i < argc && i < 64; ++i) fprintf(out, "fd %s %s\n", argv[i], open_fds[i] ? "open" : "closed");
  fprintf(out, "session %s\n", getsid(0) == getpid() ? "own" : "inherited");
  char cwd[4096];
  fprintf(out, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
  return fclose(out) == 0 ? 0 : 103;
}
#endif
