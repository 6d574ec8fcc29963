/*
 * Joins paths into fixed buffers, makes the directories above a file and places a name in the
 * system directory. Either slash counts as a separator. Joined output is cut to the capacity and
 * terminated; directories are made through Plat().
 */
#include "platform/path.h"

#include <cstdint>
#include <cstring>

#include "platform/limits.h"
#include "platform/platform.h"

namespace {

enum { kMakeDirsBufferSize = 1024 };

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

const char* SkipDotSeparators(const char* path) {
  while (path[0] == '.' && IsSeparator(path[1])) path += 2;
  return path;
}

bool CreatedOrExists(const char* dir) {
  uint32_t error = 0;
  return Plat().CreateDirectory(dir, &error) || error == kErrorAlreadyExists;
}

}  // namespace

int PathIsAbsolute(const char* path) {
  if (!path || !path[0]) return 0;
  if (IsSeparator(path[0])) return 1;
  // The character after the colon is read only once the colon is found, so a short string is not
  // overrun. "C:x" is not absolute.
  return path[1] == ':' && IsSeparator(path[2]) ? 1 : 0;
}

unsigned PathJoin(const char* base, const char* relative, char* out, unsigned capacity) {
  if (!out || capacity == 0) return 0;
  if (!base) base = "";
  if (!relative) relative = "";
  const unsigned limit = capacity - 1;
  unsigned n = 0;

  base = SkipDotSeparators(base);
  if (!PathIsAbsolute(relative) && strcmp(base, ".") != 0 && base[0]) {
    for (const char* p = base; *p && n < limit; ++p) out[n++] = *p;
    // The limit is tested first: with a capacity of 1 nothing was copied, and out[n - 1] would lie
    // before the buffer.
    if (n < limit && !IsSeparator(out[n - 1])) out[n++] = '\\';
  }

  relative = SkipDotSeparators(relative);
  if (strcmp(relative, ".") == 0 && n > 0) {
    out[--n] = '\0';
    return n;
  }
  for (const char* p = relative; *p && n < limit; ++p) out[n++] = *p == '/' ? '\\' : *p;
  out[n] = '\0';
  return n;
}

int MakeDirs(const char* path) {
  if (!path || !path[0]) return 1;
  char dir[kMakeDirsBufferSize];
  size_t length = strnlen(path, sizeof dir - 1);
  memcpy(dir, path, length);
  dir[length] = '\0';

  // A separator at position 0 is the root, not a directory to make.
  size_t last = 0;
  // What follows the last separator is taken as a file name and not made.
  for (size_t i = 1; i < length; ++i)
    if (IsSeparator(dir[i])) last = i;
  if (last == 0) return 1;
  dir[last] = '\0';
  length = last;

  if (CreatedOrExists(dir)) return 1;

  // Walk from the left, past the drive and its root. A directory that is only
  // a drive ("C:") leaves nothing to walk.
  size_t start = dir[1] == ':' ? 3 : 1;
  // Runs up to length itself, so the last directory is made too: C:\a\b gives C:\a, then C:\a\b.
  for (size_t i = start; i <= length; ++i) {
    if (i < length && !IsSeparator(dir[i])) continue;
    char kept = dir[i];
    dir[i] = '\0';
    bool ok = CreatedOrExists(dir);
    dir[i] = kept;
    if (!ok) return 0;
  }
  return 1;
}

void PathInSystemDir(const char* name, char* out, unsigned capacity) {
  if (!out || capacity == 0) return;
  char system_dir[kPathBufferSize];
  if (!Plat().GetSystemDirectory(system_dir, sizeof system_dir) || !system_dir[0]) {
    out[0] = '\0';
    return;
  }
  system_dir[sizeof system_dir - 1] = '\0';
  PathJoin(system_dir, name, out, capacity);
}
