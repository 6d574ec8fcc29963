// Child processes on POSIX hosts. (To be completed.)
#include "platform/platform-posix.h"

#include <unistd.h>

bool PosixPlatform::StartAndWait(const char*, const char*, bool, uint32_t*) { return false; }
bool PosixPlatform::StartDetached(const char*, const char*, uint32_t*) { return false; }
int PosixPlatform::CommandFirstLine(const char*, char*, int, int*) { return -1; }
// usleep counts microseconds, so the argument is scaled by 1000: a request for 250 milliseconds is
// passed on as 250000.
void PosixPlatform::Sleep(uint32_t milliseconds) { usleep(static_cast<useconds_t>(milliseconds) * 1000); }
