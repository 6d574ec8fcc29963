// Names that come from the spec file or the front end's answers and end up
// in the front end's tags, the manifest or file paths: the ones those formats
// cannot carry are refused before anything changes.
#pragma once

#include "hive/hive.h"

// Each gives why the name cannot be used (a text that completes "it ..."),
// or null when it can.

// A name recorded as a manifest section: no "=", no line end, not beginning
// with "." or "#", at most kHivePathMax characters.
const char* NamesHiveNameProblem(const char* name);
// A component names hive sections and backup archives: none of "\", "/" or
// "..", and nothing the tags cannot carry.
const char* NamesComponentProblem(const char* name);
// A file's destination: no ".." path component, nothing the tags cannot
// carry. Absolute destinations are allowed.
const char* NamesDestinationProblem(const char* destination);
// Text sent inside a tag's quoted attribute, which has no escape: no "'".
const char* NamesTagTextProblem(const char* text);
// The installation directory goes into command lines, tags and the manifest:
// no quotation mark, no "'", no line end.
const char* NamesInstallDirProblem(const char* dir);

// Checks the patch name, the installation directory, the components with
// their requirements and files, and the spec file's names of files that go
// into tags. Each name refused is named in a message to the front end and in
// the log. 1 when every name can be used.
int NamesCheckRun(Hive spec, const char* patch_name, const char* install_dir);
