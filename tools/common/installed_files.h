// The record of the files that runs installed: per file its SHA-256, size
// and permission bits, and the patch and component revision that wrote it.
// A state file of its own beside the manifest (MANIFEST.hive ->
// MANIFEST.files), kept by the front end and kelvane-remove, read by
// kelvane-query verify; kelvane never reads it.
//
// Tab-separated text with a header line, one file a line:
//
//   name  sha256  size  mode  patch  component  revision
//
// name is the file's place relative to the installation directory as the
// manifest records it (lib\core.dat); mode is octal (0644). Every field is
// encoded as the journal's are: bytes outside '!'..'~' and '%' and '*' as
// %XX, the empty string as "%"; so no name can break a line or a column.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

inline constexpr const char kInstalledFilesHeader[] = "name\tsha256\tsize\tmode\tpatch\tcomponent\trevision";

struct InstalledFile {
  std::string name;  // relative, as the manifest records it
  std::string sha256;
  int64_t size = 0;
  uint32_t mode = 0;
  std::string patch, component;
  int revision = 0;
};

struct InstalledFiles {
  // By name; on Windows, whose names do not tell case apart, by name in
  // lower case.
  std::map<std::string, InstalledFile> files;
  void Put(const InstalledFile& file);
  void Remove(const std::string& name);
  const InstalledFile* Find(const std::string& name) const;
};

// The record's path beside the manifest's (host paths).
std::string InstalledFilesPath(const std::string& manifest_path);

// Reads the record, never through a link. *exists false (and true returned)
// when there is none: an installation made before records were kept. False
// with *error for a record that cannot be read or is not one; a name that
// leads out of the installation is such a fault.
bool InstalledFilesRead(const std::string& path, InstalledFiles* record, bool* exists, std::string* error);

std::string InstalledFilesText(const InstalledFiles& record);

// Size, permission bits and SHA-256 of the file at path as it is now, never
// through a link. False with *error ("PATH is missing", "... is a link").
// *missing is set when nothing stands there.
// *identity, when given, is the file's as it was opened for the hashing: a
// later identity that equals it tells the bytes have not changed since.
bool InstalledFileMeasure(const std::string& path, InstalledFile* file, bool* missing, std::string* error,
                          FileIdentity* identity = nullptr);

// Several at once, on threads: ok[i] false with errors[i] set; identities,
// when given, as above.
void InstalledFilesMeasure(const std::vector<std::string>& paths, std::vector<InstalledFile>* files,
                           std::vector<bool>* ok, std::vector<bool>* missing, std::vector<std::string>* errors,
                           std::vector<FileIdentity>* identities = nullptr);
