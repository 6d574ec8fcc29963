// Names from a manifest or an archive, read as paths below the installation
// directory. The product's own account may write both, so a name that would
// lead a reader or a writer out of the installation is refused, with the
// reason, instead of being followed.
#pragma once

#include <string>
#include <vector>

#include "platform/path.h"

// A relative name made regular: separators are backslashes and "." parts
// are gone. key is what two names are compared by (PathCaseKey).
struct RemovalName {
  std::string path;
  std::string key;
};

// Null when text names a file below a directory, with *out set; otherwise
// why it does not (empty, absolute, a drive, a ".." part, an empty part).
const char* RemovalNameRead(const std::string& text, RemovalName* out);

// Null when a component name can be part of an archive name in the backup
// directory ("{component}-{revision}.bak"); otherwise why not.
const char* RemovalComponentProblem(const std::string& name);

// A full directory with backslashes, without "." and ".." parts, repeated
// separators or a separator at the end (other than a root's own).
std::string RemovalDirNormal(const std::string& dir);

// Whether path lies below dir (both as RemovalDirNormal gives them, PathBelow
// of platform/path.h) as a name RemovalNameRead takes, in *relative.
bool RemovalPathBelow(const std::string& dir, const std::string& path, RemovalName* relative);

// A name from a manifest or an archive, safe for a terminal: control
// characters shown as '?'.
std::string RemovalPrintable(const std::string& text);
