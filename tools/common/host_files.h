// Files on the host as the tools write them: a destination checked folder by
// folder, copies kept whole through a temporary beside them.
#pragma once

#include <set>
#include <string>

#include "platform/platform.h"

bool IsRegularFile(const std::string& path);
// Whether a file may be written at destination. Below the installation
// directory no folder may be a link: the installation may be writable by the
// product's own account, and a link planted there could send the file
// anywhere. A destination elsewhere is one that the spec file named outright:
// *outside is set for it, and its folders are not looked at. False with
// *error saying why. known (may be null): folders found to be folders in
// the same step, not looked at again; those found are added.
bool DestinationAllowed(const std::string& install_dir, const std::string& destination, bool* outside,
                        std::string* error, std::set<std::string>* known = nullptr);
// Copies from over to, keeping the permission bits, through a temporary file
// beside to that is renamed over it; false with *error set to the failure.
// Without sync the copy is left to a later sync (the transaction's); without
// make_parent the caller knows that to's folder is there.
bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error, bool sync = true,
                       bool make_parent = true);
// Copies from to a new file to, which must not exist (a link there is not
// followed), keeping the permission bits; nothing is synced. On failure to is
// removed again.
bool CopyFileNew(const std::string& from, const std::string& to, std::string* error);
// The same, to a new file name in the held directory dir; shown names it in
// the error.
bool CopyFileNewIn(const std::string& from, DirectoryHandle dir, const std::string& name, const std::string& shown,
                   std::string* error);
