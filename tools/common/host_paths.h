// Host paths as the tools take them from a command line or the environment.
#pragma once

#include <string>
#include <vector>

#include "platform/path.h"

// path made absolute against the current folder; unchanged when it is
// absolute already or the folder cannot be read.
std::string AbsolutePath(const std::string& path);
// Whether a host path is absolute: a leading separator; on Windows also a
// drive's ("C:\x").
bool HostPathIsAbsolute(const std::string& path);
// Whether a program's name has a folder in it, which the PATH search skips.
bool HostPathHasFolder(const std::string& path);
// What stands for an absolute path below another folder (the front end's
// --journal copies): path without its leading separators, a drive's colon
// left out ("C:\\x" gives "C\\x").
std::string HostPathWithoutRoot(const std::string& path);
// The folders of the PATH variable, in its order, empty entries left out.
std::vector<std::string> HostSearchPath();
