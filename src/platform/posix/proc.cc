// /proc read with system calls alone (proc.h).
#include "platform/posix/proc.h"

#include <algorithm>
#include <cerrno>

namespace posix_child {

namespace {

// Writes "/proc/PID/NAME" into path.
void ProcPath(char* path, size_t size, long pid, const char* name) {
  path[0] = '\0';
  Append(path, size, "/proc/");
  Append(path, size, pid);
  Append(path, size, "/");
  Append(path, size, name);
}

}  // namespace

ssize_t ReadSmall(const char* path, char* buffer, size_t size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t have = 0;
  while (have + 1 < size) {
    ssize_t n = read(fd, buffer + have, size - 1 - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  close(fd);
  buffer[have] = '\0';
  return static_cast<ssize_t>(have);
}

void Append(char* path, size_t size, const char* text) {
  size_t at = strlen(path);
  while (*text && at + 1 < size) path[at++] = *text++;
  path[at] = '\0';
}

void Append(char* path, size_t size, long number) {
  char digits[24];
  int n = 0;
  do digits[n++] = static_cast<char>('0' + number % 10);
  while ((number /= 10) > 0 && n < 23);
  char text[24];
  for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
  text[n] = '\0';
  Append(path, size, text);
}

bool ReadStat(long pid, ProcStat* stat) {
  char path[64], text[1024];
  ProcPath(path, sizeof path, pid, "stat");
  if (ReadSmall(path, text, sizeof text) <= 0) return false;
  char* open = strchr(text, '(');
  char* close = strrchr(text, ')');
  if (!open || !close || close < open) return false;
  size_t length = std::min<size_t>(static_cast<size_t>(close - open - 1), sizeof stat->name - 1);
  memcpy(stat->name, open + 1, length);
  stat->name[length] = '\0';
  // After the name: state, parent, group, session, ... the 22nd field is the start.
  char* p = close + 1;
  int field = 2;
  while (*p && field < 22) {
    while (*p == ' ') ++p;
    ++field;
    char* word = p;
    while (*p && *p != ' ') ++p;
    if (field == 3) stat->state = *word;
    if (field == 5) stat->group = strtol(word, nullptr, 10);
    if (field == 6) stat->session = strtol(word, nullptr, 10);
    if (field == 22) stat->start = strtoull(word, nullptr, 10);
  }
  return field == 22;
}

int GroupLeft(long group, long session, long except) {
  int left = 0;
  ForEachProcess([&](long pid) {
    ProcStat stat;
    if (pid != except && ReadStat(pid, &stat) && stat.group == group && (session == 0 || stat.session == session) &&
        stat.state != 'Z')
      ++left;
  });
  return left;
}

}  // namespace posix_child
