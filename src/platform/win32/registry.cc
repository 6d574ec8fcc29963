// Win32: the registry, read, and the version resources of programs.
#include "platform/win32/win32.h"

using namespace win32_platform;

namespace {

HKEY WindowsKey(RegistryKey key) {
  // The portable constant is the 32-bit value of the predefined key; the
  // 64-bit Windows headers sign-extend it.
  if (key == kRegistryLocalMachine) return HKEY_LOCAL_MACHINE;
  // A key from RegistryOpen is an HKEY cast, so casting back restores it.
  return reinterpret_cast<HKEY>(key);
}

}  // namespace

// Returns the Windows error code itself; on failure *key becomes null, which RegistryClose
// ignores.
long Win32Platform::RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) {
  HKEY opened = nullptr;
  LONG result = RegOpenKeyExA(WindowsKey(parent), sub_key, 0, KEY_READ, &opened);
  *key = result == ERROR_SUCCESS ? reinterpret_cast<RegistryKey>(opened) : nullptr;
  return result;
}

long Win32Platform::RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) {
  // In, the buffer's size including the ending null; out, the name's length without it. Callers
  // must reset it before each call: after "Setup" it holds 5, room for only 4 characters.
  DWORD length = *name_length;
  FILETIME written;
  LONG result = RegEnumKeyExA(WindowsKey(key), index, name, &length, nullptr, nullptr, nullptr, &written);
  *name_length = length;
  return result;
}

long Win32Platform::RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type, unsigned char* data,
                                       uint32_t* size) {
  DWORD value_type = 0;
  // Counted in bytes: if data is too small, the result is ERROR_MORE_DATA and *size the bytes
  // needed.
  DWORD value_size = *size;
  LONG result = RegQueryValueExA(WindowsKey(key), value_name, nullptr, &value_type, data, &value_size);
  *type = value_type;
  *size = value_size;
  return result;
}

void Win32Platform::RegistryClose(RegistryKey key) {
  if (key && key != kRegistryLocalMachine) RegCloseKey(WindowsKey(key));
}

uint32_t Win32Platform::VersionInfoSize(const char* path) {
  DWORD handle = 0;
  return GetFileVersionInfoSizeA(path, &handle);
}

bool Win32Platform::VersionInfoRead(const char* path, uint32_t size, void* block) {
  return GetFileVersionInfoA(path, 0, size, block) != 0;
}

// On success *item points into block, so it is valid only while block is and must not be freed
// separately; on failure both outputs stay untouched.
bool Win32Platform::VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) {
  UINT item_length = 0;
  LPVOID pointer = nullptr;
  if (!VerQueryValueA(block, sub_block, &pointer, &item_length)) return false;
  *item = pointer;
  *length = item_length;
  return true;
}
