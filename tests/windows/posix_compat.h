// Included first into the portable unit tests of the Windows build: the few
// POSIX calls that their test code uses for scratch directories and the
// environment, made of their Windows equivalents.
#pragma once

#ifdef __cplusplus
#include <cstdlib>
#include <cstring>
#include <direct.h>
#include <io.h>

inline char* mkdtemp(char* pattern) {
  if (_mktemp_s(pattern, strlen(pattern) + 1) != 0) return nullptr;
  return _mkdir(pattern) == 0 ? pattern : nullptr;
}

inline int setenv(const char* name, const char* value, int overwrite) {
  if (!overwrite && getenv(name)) return 0;
  return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// The C library's tmpfile makes its file in the root of the current drive,
// which a plain user may not write to, and its names meet under parallel
// test runs: tests would get null. This one uses the temporary directory,
// creates exclusively, and the file goes when it is closed.
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

inline FILE* kelvane_compat_tmpfile() {
  for (int attempt = 0; attempt < 100; ++attempt) {
    char* name = _tempnam(nullptr, "kvt");
    if (!name) return nullptr;
    int fd = _open(name, _O_CREAT | _O_EXCL | _O_RDWR | _O_BINARY | _O_TEMPORARY, _S_IREAD | _S_IWRITE);
    free(name);
    if (fd >= 0) return _fdopen(fd, "w+b");
  }
  return nullptr;
}
#define tmpfile kelvane_compat_tmpfile
#endif
