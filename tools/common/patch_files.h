// The files of a patch that its digest list covers: the spec file itself,
// every package file that the components' lists name, and every file in the
// package that a Detection, PreInstall or PostInstall command runs or is
// handed. The list's writer (kelvane-archive digest) and its checker (the
// front end) both take them from here.
#pragma once

#include <string>
#include <vector>

struct PatchFile {
  enum Kind { kSpec, kPackageFile, kScript };
  Kind kind = kPackageFile;
  std::string name;  // in the list: relative to the package directory, "/" between folders
  std::string path;  // host path to read
};

// What a kind of file is called in messages: "the spec file", "the package
// file", "the script".
const char* PatchFileKindText(PatchFile::Kind kind);

// read_spec is the file read for its lists (the checked copy, in a run);
// spec is where the spec file lies, which gives its name. The package
// directory is package, or the current directory when that is empty (where
// kelvane then runs). Each name once, the spec file first, then in the
// lists' order. False when the spec file cannot be read as a hive (*error).
bool PatchFiles(const std::string& read_spec, const std::string& spec, const std::string& package,
                std::vector<PatchFile>* files, std::string* error);

// The package directory that PatchFiles takes: package, or the current one.
std::string PatchPackageDir(const std::string& package);
