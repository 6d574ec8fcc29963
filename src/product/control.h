// Stopping and restarting the product: its lock (a named event that the
// running product holds and ends on when it is set) and its service.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// Event access rights as Windows defines them.
enum : uint32_t { kEventAllAccess = 0x1F0003 };

// Stops the product, pass by pass, while lock (kPathBufferSize bytes) is not
// empty; empties it once the lock is gone. Sets *was_a_service to 1 when the
// product ran as a service and *stopped to 0 when a stop attempt failed.
// 0, or 2 when the user lacks the rights to find out or to stop.
int StopProduct(const char* title, const char* service, char* lock, int* was_a_service, int* stopped);

// The lock event by its name, else under "Global\<name>"; null when neither opens.
PlatformHandle LockOpen(uint32_t access, int inherit, const char* name);
// 1 when the lock exists (and opens with full access).
int LockProbe(const char* name);
// Sets the lock every 500 ms until it is gone (1) or timeout seconds' worth
// of signals were sent (0).
int LockSignalStop(const char* name, int timeout_seconds);

// 1 when the product runs as a service, 0 when not, -1 when the service
// manager or the service may not be opened (access denied).
int ServiceIsRunning(const char* service, const char* lock);
// 1 when stopped, 0 when not, -1 when the manager or the service may not be
// opened with the rights to stop it.
int ServiceStop(const char* service, const char* lock, int timeout_seconds);
// 1 when the service was started or runs already.
int ServiceStart(const char* service);
