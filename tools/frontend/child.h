// kelvane as a child process: its three standard streams on pipes, its end
// noticed through SIGCHLD. It leads a process group of its own, which holds
// the scripts it starts, so that the whole run can be ended at once.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

struct ChildProcess {
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // its standard output
  int err = -1;  // its standard error
  bool input_lost = false;  // a write failed: the child no longer reads
  bool exited = false;
  int status = 0;  // as waitpid gives it, once exited
};

// From now on SIGCHLD wakes a poll on ChildSignalFd(), and a child that stops
// reading costs a failed write instead of SIGPIPE. SIGINT, SIGTERM and SIGHUP
// wake it too and are noted, for the run to be cancelled; the terminal's
// Ctrl-C reaches only the front end, since kelvane's group is not the
// terminal's. False with *error set.
bool ChildSignalsCatch(std::string* error);
int ChildSignalFd();
void ChildSignalsDrain();
// The first cancelling signal that arrived, 0 when none.
int ChildCancelSignal();
// Defers the cancelling signals from now on: an undo must not be cut short.
void ChildSignalsHold();

// Starts program with its one argument in work_dir (empty: this directory).
// Its output streams are left non-blocking for ChildRead. False with *error
// set; a child that could not run program has been waited for.
bool ChildStart(const std::string& program, const std::string& argument, const std::string& work_dir,
                ChildProcess* child, std::string* error);

// One piece of what the stream fd holds: its size; 0 at the end of the
// stream (or when it failed); -1 when nothing more is there now.
ssize_t ChildRead(int fd, char* buffer, size_t size);

// Writes all of data to the child's input; false when it cannot (then and
// from then on: input_lost).
bool ChildWrite(ChildProcess* child, const std::string& data);

// Notes whether the child has ended, without waiting; reaps other children
// (orphans of the run) that have ended.
void ChildCheck(ChildProcess* child);
// Kills the child's whole process group.
void ChildKill(ChildProcess* child);
// Kills the child and waits for its end.
void ChildKillAndWait(ChildProcess* child);
// Kills what is left of the child's process group (the scripts it started,
// what they started), waits for the child, and waits a moment for the rest
// to be gone. False when something of the group is still there then.
bool ChildEndGroup(ChildProcess* child);
void ChildClose(ChildProcess* child);
