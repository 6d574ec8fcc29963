#include "platform/path.h"

#include <cerrno>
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

// --- Paths as strings ---

bool PathIsSeparator(char c) { return IsSeparator(c); }

std::vector<std::string> PathSplit(const std::string& path) {
  std::vector<std::string> parts(1);
  for (char c : path) {
    if (IsSeparator(c)) parts.emplace_back();
    else parts.back() += c;
  }
  return parts;
}

std::string PathJoined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (IsSeparator(dir.back())) return dir + name;
  return dir + "\\" + name;
}

std::string PathHostJoined(const std::string& dir, const std::string& name) { return dir + kHostPathSeparator + name; }

namespace {

// Where path's last folder ends; npos when it has none but a root ("\x",
// "C:\x").
size_t ParentEnd(const std::string& path) {
  size_t slash = path.find_last_of("\\/");
  if (slash == std::string::npos || slash == 0) return std::string::npos;
  if (slash == 2 && path[1] == ':') return std::string::npos;
  return slash;
}

std::string Respelled(std::string path, char separator) {
  for (char& c : path)
    if (IsSeparator(c)) c = separator;
  return path;
}

}  // namespace

std::string PathParent(const std::string& path) {
  size_t end = ParentEnd(path);
  return end == std::string::npos ? std::string() : path.substr(0, end);
}

std::vector<std::string> PathParents(const std::string& path) {
  std::vector<std::string> parents;
  for (size_t at = path.find_last_of("\\/"); at != std::string::npos && at > 0; at = path.find_last_of("\\/", at - 1))
    parents.push_back(path.substr(0, at));
  return parents;
}

std::string PathToHost(const std::string& path) { return Respelled(path, kHostPathSeparator); }

std::string PathToWindows(const std::string& path) { return Respelled(path, '\\'); }

std::string PathCaseKey(const std::string& path) {
#ifdef _WIN32
  std::string folded = path;
  for (char& c : folded)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return folded;
#else
  return path;
#endif
}

bool PathSame(const std::string& a, const std::string& b) { return PathCaseKey(a) == PathCaseKey(b); }

bool PathBelow(const std::string& dir, const std::string& path, std::string* rest) {
  size_t length = dir.size();
  while (length > 1 && IsSeparator(dir[length - 1])) --length;
  if (length == 0) return false;
  // A root keeps its separator ("\"); any other folder is followed by one.
  size_t prefix = IsSeparator(dir[length - 1]) ? length : length + 1;
  if (path.size() <= prefix || !IsSeparator(path[prefix - 1])) return false;
  if (!PathSame(dir.substr(0, length), path.substr(0, length))) return false;
  *rest = path.substr(prefix);
  return true;
}

bool PathMakeDir(const std::string& dir) {
  errno = 0;
  uint32_t error = 0;
  if (Plat().CreateDirectory(dir.c_str(), &error) || error == kErrorAlreadyExists) return true;
  if (errno == 0) errno = EIO;  // every platform says why; this only keeps a stray 0 out
  return false;
}

bool PathMakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  PathKind kind = Plat().PathKindFollow(dir.c_str());
  if (kind == kPathDirectory) return true;
  if (kind == kPathFile || kind == kPathOther) {
    errno = ENOTDIR;
    return false;
  }
  std::string parent = PathParent(dir);
  if (!parent.empty() && !PathMakeDirs(parent)) return false;
  return PathMakeDir(dir);
}

bool PathMakeParents(const std::string& path) { return PathMakeDirs(PathParent(path)); }
