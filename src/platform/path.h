// The one vocabulary of paths. First kelvane's own operations on plain byte
// strings in fixed-size buffers: they never allocate and never fail loudly,
// a result that does not fit is cut. Then the same words on strings, for
// the tools, the removal planner and the transaction, which keep no limit.
#pragma once

#include <string>
#include <vector>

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

// --- Paths as strings ---
// A backslash and a slash both separate, on every host: kelvane speaks
// Windows paths, and the POSIX platform reads either as its slash. What is
// written out takes one separator: a backslash in kelvane's spelling,
// kHostPathSeparator in the host's (what the person is shown, what the
// tools hand the platform).

bool PathIsSeparator(char c);

// The parts between separators, empty ones kept: "a\\b\" gives "a", "", "b", "".
std::vector<std::string> PathSplit(const std::string& path);

// name below dir with one backslash between them (none is added after a
// separator that ends dir); an empty dir gives name.
std::string PathJoined(const std::string& dir, const std::string& name);
// dir and name with the host's separator between them, dir as it is ("/"
// gives "//name").
std::string PathHostJoined(const std::string& dir, const std::string& name);

// The folder that holds path: all before its last separator. Empty when
// there is none above it but a root: "x", "\x", "C:\x".
std::string PathParent(const std::string& path);
// Every folder on the way to a relative name's file, the deepest first:
// "a\b\c.txt" gives "a\b", "a".
std::vector<std::string> PathParents(const std::string& path);

// Every separator the host's own (to-host), or a backslash (kelvane's).
std::string PathToHost(const std::string& path);
std::string PathToWindows(const std::string& path);

// The one case rule: two paths name the same place when they are equal, in
// any case of their ASCII letters where the host's file names do not tell
// case apart (Windows). PathCaseKey is what they are compared by.
std::string PathCaseKey(const std::string& path);
bool PathSame(const std::string& a, const std::string& b);

// Whether path lies below the folder dir (by the case rule; dir's trailing
// separators aside): *rest is the part of path after dir and one
// separator, never empty. Neither path is made regular first: the caller's
// "." and ".." parts are its own to refuse.
bool PathBelow(const std::string& dir, const std::string& path, std::string* rest);

// Makes the folder dir and every missing one above it (make-parents: the
// folders above path). A link on the way is followed, as the host opens a
// path. True when they all are folders now; false with errno set (ENOTDIR
// where a file stands in the way), by the platform's one mapping.
bool PathMakeDirs(const std::string& dir);
// The folder dir alone, its parent being there: true when it is made or
// was there (as anything: what stands there is the caller's to look at).
bool PathMakeDir(const std::string& dir);
bool PathMakeParents(const std::string& path);
