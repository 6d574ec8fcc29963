// Windows path operations on plain byte strings in fixed-size buffers. They
// never allocate and never fail loudly: a result that does not fit is cut.
#pragma once

// 1 when the path starts with a separator, or with one character, a colon
// and a separator (C:\x, C:/x); 0 for everything else, also C: and C:x.
int PathIsAbsolute(const char* path);

// Joins a relative path onto a base directory into out (at most capacity - 1
// characters) and returns the length of the result. Leading ".\" and "./"
// pairs are dropped from both; the base is copied unchanged and ends in its
// own separator or one added backslash; the relative part has its forward
// slashes turned into backslashes. An absolute relative path, or a base of
// ".", leaves the base out; a relative path of "." gives the base without its
// trailing separator.
unsigned PathJoin(const char* base, const char* relative, char* out, unsigned capacity);

// Creates every missing directory up to the last separator of path (at most
// its first 1023 characters), so that a file of that path can then be
// created. Never creates a drive or its root. 1 on success, 0 when a
// directory could neither be created nor found to exist.
int MakeDirs(const char* path);

// The name joined onto the Windows system directory. When the system
// directory cannot be determined the output is empty, so that nothing is
// read or written in some other place.
void PathInSystemDir(const char* name, char* out, unsigned capacity);

// The host's own spelling: the separator of its paths, the separator of the
// PATH variable's list, and the name of its null device.
#ifdef _WIN32
inline constexpr char kHostPathSeparator = '\\';
inline constexpr char kHostPathListSeparator = ';';
inline constexpr const char* kHostNullDevice = "NUL";
#else
inline constexpr char kHostPathSeparator = '/';
inline constexpr char kHostPathListSeparator = ':';
inline constexpr const char* kHostNullDevice = "/dev/null";
#endif
