// Version resources read from PE files on POSIX hosts. (To be completed.)
#include "platform/platform-posix.h"

uint32_t PosixPlatform::VersionInfoSize(const char*) { return 0; }
bool PosixPlatform::VersionInfoRead(const char*, uint32_t, void*) { return false; }
bool PosixPlatform::VersionInfoQuery(void*, const char*, void**, uint32_t*) { return false; }
