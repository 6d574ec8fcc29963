// The installed product as the spec file describes it: its installation
// directory from the registry, and its version from an executable's version
// resource or from the first line that a command prints.
#pragma once

#include <cstdint>

#include "hive/hive.h"
#include "platform/platform.h"

// Fills the detected-install-directory buffer from the registry value that
// /Product/Detection/Windows/RegKey names (empty when nothing was found).
void DetectInstallDir(Hive spec);
const char* DetectedInstallDir();

// Reads the REG_SZ value "HKEY_LOCAL_MACHINE\<key path>\<value name>" into out.
// The number of bytes stored, terminator included; 0 on failure (logged).
int ReadRegistryString(const char* path, char* out, uint32_t capacity);
// Opens a key path below root in which a component "*" stands for the first
// subkey that opens. The open key, or root itself when the path cannot be
// opened. The caller closes a key that is not root.
RegistryKey OpenRegistryKeyPath(RegistryKey root, const char* path);

// 1 when the version resource of file holds the string name (copied into
// out, at most capacity - 1 characters); else 0.
int ReadVersionResourceString(const char* file, const char* name, char* out, uint32_t capacity);

// 1 when the product in dir has the version that the spec file asks for, or
// when the spec file cannot tell (a warning is logged); 0 otherwise.
// With detected, the version text found (the resource string, or the
// command's first line without its line end) is copied there; left empty
// when none was read.
int VerifyProductVersion(Hive spec, const char* dir, char* detected = nullptr, uint32_t detected_size = 0);
// Exact characters, '?' for any one, a final '*' for one or more; white
// space at the end of text is ignored.
int VersionMatches(const char* text, const char* pattern);
