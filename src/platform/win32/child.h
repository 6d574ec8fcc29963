// The Win32 forms of the platform's child process, the waits that a cancel
// request wakes and the monotonic clock (child.cc); Win32Platform's methods
// of these names forward here.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/platform.h"

bool Win32ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                     std::string* error);
long Win32ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size);
bool Win32ChildWrite(ChildHandle child, const char* data, size_t size);
unsigned Win32ChildWait(ChildHandle child, unsigned streams, int timeout_ms);
bool Win32ChildEnded(ChildHandle child, ChildEnd* end);
void Win32ChildKill(ChildHandle child);
bool Win32ChildEndGroup(ChildHandle child, int wait_ms);
void Win32ChildClose(ChildHandle child);
uint32_t Win32ChildProcessId(ChildHandle child);
bool Win32ChildMark(ChildHandle child, ProcessMark* mark);
int Win32MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left);
int Win32InputWait();
int64_t Win32MonotonicMilliseconds();

// The console's control handler: whether requests are held back
// (CancelRequestsHold), and the wake of every wait for one that is not.
bool Win32CancelHeld();
void Win32CancelHold();
void Win32CancelWake();
