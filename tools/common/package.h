// The package against the spec file's lists, before kelvane is started: a
// file that the lists name and the package lacks would fail the run halfway,
// after the product was stopped and files replaced.
#pragma once

#include <string>
#include <vector>

struct PackageProblem {
  std::string component;
  std::string source;  // the package file, as the list names it
  std::string reason;  // "is missing", "is not a file", ...
};

// Checks every file that the components' lists for this platform and
// architecture name, as kelvane reads them. package empty: no package was
// given. False when the spec file cannot be read; kelvane says so itself.
bool PackageCheck(const std::string& spec, const std::string& package, std::vector<PackageProblem>* problems);

// The package files that the components' lists name, as host paths below
// the package, in the lists' order; names that would lead out of it are
// left out. False when the spec file cannot be read.
bool PackageListedFiles(const std::string& spec, std::vector<std::string>* sources);

// Whether kelvane reads the answer as yes: its first character is Y, y or
// 1, or it begins with O and N (on), in either case.
bool AnswerIsYes(const std::string& answer);

// Whether a package file's name, turned into a host path, stays inside the
// package.
bool InsidePackage(const std::string& relative);
