// The guardian of a child process (guardian.cc): a second process of this
// program, forked, that is the child's parent, and what this process
// (child.cc) and it tell each other on their pipes. Shared by the files of
// platform/posix only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace posix_child {

// The signals that are cancel requests: the child gets them back as they were.
const int kCancelSignals[] = {SIGINT, SIGTERM, SIGHUP};

// How long a wait goes without looking whether the child has ended.
const int kLookAgainMs = 100;

// How long the guardian of a process that died goes on ending what is left.
const int kGuardEndAllMs = 3000;

// What the guardian tells, one record at a time.
enum GuardNews : int32_t {
  kNewsStarted = 1,      // value: the child's process id
  kNewsStartFailed = 2,  // value: the errno that stopped it
  kNewsEnded = 3,        // value: its wait status
  kNewsGroup = 4,        // value: 1 when nothing of its group is left
};

struct GuardRecord {
  int32_t kind;
  int32_t value;
};

// What it is told: end the group (followed by the milliseconds to wait),
// or let go; the pipe's end without either ends everything of the run.
const char kGuardEndGroup = 'E';
const char kGuardLetGo = 'L';

// Sleeps, with a system call alone.
void Pause(int ms);

// The guardian, after fork: system calls alone. It starts the child, tells
// of its start and end, and does what it is told until the pipe it watches
// ends; then it ends.
[[noreturn]] void Guard(const int in[2], const int out[2], const int err[2], int watch, int news, pid_t parent,
                        long open_max, const char* program, const char* argument, const char* work_dir);

// Reads n bytes; false at the end of the pipe.
bool ReadFull(int fd, void* data, size_t n);

}  // namespace posix_child
