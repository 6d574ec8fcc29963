// The digests the staging took of its copies, kept for the record of the
// installed files at the commit, so that a signed patch's files are not
// hashed twice. A digest stands for an installed file only while that file
// is still the very copy that was hashed: its identity (size, times, file
// id) is taken when it is hashed, again as soon as the copy is renamed into
// place, and once more when the record is made; any change in between, by
// a script or by anyone who can write the installation, and the file is
// hashed again.
#pragma once

#include <map>
#include <string>

#include "common/installed_files.h"
#include "platform/platform.h"

struct StagedDigest {
  std::string sha256;
  FileIdentity identity;  // modified_ns 0: none could be taken, the digest stands for nothing
};

struct StagedDigests {
  std::map<std::string, StagedDigest> hashed;  // package file (host path below the package) -> its staged copy
  std::map<std::string, StagedDigest> placed;  // destination (host path) -> the copy renamed there
};

// The SHA-256 of the file at path, with its identity before and after the
// reading, on the handle read; false with *error. The identity is kept only
// when the two agree (nothing wrote the file while it was read).
bool StagedDigestTake(const std::string& path, StagedDigest* digest, std::string* error);

// The staged copy of source has been renamed to destination: its digest is
// kept for destination when the file there is the one hashed (the same
// file, size and modification time; the rename itself changes the change
// time, which is taken anew) and the rename is dated after its last write.
void StagedDigestPlaced(StagedDigests* digests, const std::string& source, const std::string& destination);

// The record's entry of the file at path from its kept digest (digest, size
// and permission bits; not the name and owner), when it is still the copy
// renamed there; false when it must be hashed.
bool StagedDigestFor(const StagedDigests& digests, const std::string& path, InstalledFile* file);
