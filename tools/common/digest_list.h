// The list of a patch's files and their SHA-256 digests beside its spec file
// (SPEC.sha256), in the form sha256sum writes and `sha256sum -c` checks:
// "DIGEST  NAME" a line, names relative to the package directory with "/"
// between folders.
#pragma once

#include <map>
#include <string>

// The digest list beside a spec file, and its minisign signature.
inline constexpr const char kDigestListSuffix[] = ".sha256";
inline constexpr const char kSignatureSuffix[] = ".sha256.minisig";

struct DigestList {
  std::map<std::string, std::string> digests;  // name -> 64 lowercase hex digits
};

// Reads text as sha256sum writes it ("DIGEST  NAME", "DIGEST *NAME", and the
// form with a leading backslash whose names escape "\\" and "\n"). False at
// the first line that is not such a line, or that lists a name again, with
// *error ("line 3: ...").
bool DigestListParse(const std::string& text, DigestList* list, std::string* error);

// One line of the list, as sha256sum writes it.
std::string DigestListLine(const std::string& hex, const std::string& name);

// The list's name of a package file as kelvane names it (lib\core.dat):
// "/" between folders, on every host.
std::string DigestName(const std::string& package_name);

// The list's name of path (a host path, absolute) seen from the package
// directory dir (absolute): "patch.hive", "../patch.hive". False when there
// is no such name (another drive).
bool DigestNameFrom(const std::string& dir, const std::string& path, std::string* name);
