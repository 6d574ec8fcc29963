// Host paths as the tools take them from a command line or the environment.
#pragma once

#include <string>
#include <vector>

#include "platform/path.h"

// path made absolute against the current folder; unchanged when it is
// absolute already or the folder cannot be read.
std::string AbsolutePath(const std::string& path);
// The older words of PathToHost and PathHostJoined (platform/path.h), which
// the run's session, transaction and recovery still say.
inline std::string FrontEndHostPath(const std::string& path) { return PathToHost(path); }
inline std::string FrontEndJoin(const std::string& dir, const std::string& name) { return PathHostJoined(dir, name); }
// Whether a host path is absolute: a leading separator; on Windows also a
// drive's ("C:\x").
bool FrontEndPathIsAbsolute(const std::string& path);
// Whether a program's name has a folder in it, which the PATH search skips.
bool FrontEndHasSeparator(const std::string& path);
// What stands for the absolute path below the journal's folder: path without
// its leading separators, a drive's colon left out ("C:\\x" gives "C\\x").
std::string FrontEndJournalName(const std::string& path);
// The folders of the PATH variable, in its order, empty entries left out.
std::vector<std::string> FrontEndSearchPath();
