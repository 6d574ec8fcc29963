// The registry stand-in on POSIX hosts. (To be completed.)
#include "platform/platform-posix.h"

long PosixPlatform::RegistryOpen(RegistryKey, const char*, RegistryKey*) { return kErrorFileNotFound; }
long PosixPlatform::RegistryEnumKey(RegistryKey, uint32_t, char*, uint32_t*) { return kErrorNoMoreItems; }
long PosixPlatform::RegistryQueryValue(RegistryKey, const char*, uint32_t*, unsigned char*, uint32_t*) {
  return kErrorFileNotFound;
}
void PosixPlatform::RegistryClose(RegistryKey) {}
