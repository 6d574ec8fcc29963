// The service manager stand-in on POSIX hosts. (To be completed.)
#include "platform/platform-posix.h"

PlatformHandle PosixPlatform::ServiceManagerOpen(bool) { return nullptr; }
PlatformHandle PosixPlatform::ServiceOpen(PlatformHandle, const char*, bool) { return nullptr; }
bool PosixPlatform::ServiceQueryState(PlatformHandle, uint32_t*) { return false; }
bool PosixPlatform::ServiceControlStop(PlatformHandle) { return false; }
bool PosixPlatform::ServiceStart(PlatformHandle) { return false; }
void PosixPlatform::ServiceClose(PlatformHandle) {}
