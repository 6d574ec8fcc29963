// Named events on POSIX hosts. (To be completed.)
#include "platform/platform-posix.h"

PlatformHandle PosixPlatform::EventOpen(const char*) { return nullptr; }
bool PosixPlatform::EventSet(PlatformHandle) { return false; }
void PosixPlatform::HandleClose(PlatformHandle) {}
