// /proc read with system calls alone, for the guardian after a fork
// (guardian.cc) and for this process's look at a run's processes
// (child.cc). Shared by the files of platform/posix only.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace posix_child {

// What /proc/PID/stat says of a process: its state, group, session and start.
struct ProcStat {
  char state = 0;
  long group = 0;
  long session = 0;
  unsigned long long start = 0;  // clock ticks after the boot
  char name[32] = "";
};

// Reads the whole of a small file into buffer (NUL-terminated); its length,
// -1 when it cannot be read.
ssize_t ReadSmall(const char* path, char* buffer, size_t size);

// Appends text, or a number, to path (of size bytes), which stays terminated.
void Append(char* path, size_t size, const char* text);
void Append(char* path, size_t size, long number);

// What /proc/PID/stat says of pid; false when it cannot be read.
bool ReadStat(long pid, ProcStat* stat);

// The processes of a group that have not ended (zombies have), but one.
int GroupLeft(long group, long session, long except);

// Calls each(pid) for every process in /proc, listed with getdents64.
template <typename Each>
bool ForEachProcess(Each each) {
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      // struct linux_dirent64: inode (8), offset (8), length (2), type (1), name.
      unsigned short length;
      memcpy(&length, buffer + at + 16, sizeof length);
      const char* name = buffer + at + 19;
      at += length;
      if (name[0] < '0' || name[0] > '9') continue;
      each(strtol(name, nullptr, 10));
    }
  }
  close(dir);
  return true;
}

}  // namespace posix_child
