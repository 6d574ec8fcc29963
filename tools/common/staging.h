// Package files copied into the installation's file system before the
// product is stopped: the journal's directory holds them (staged/, one
// numbered file each, synced), and extracting one becomes a rename into
// place, so that the product is down for the swap only. A file that was not
// staged, or cannot be renamed (another file system), is copied as before.
//
// The installation directory may be writable by the product's own account,
// which could swap the journal's folder, the staging folder or a staged
// file while the run goes on. So the folders are held open from the start
// (DirectoryHandle) and every name is used relative to them; each staged
// file is renamed only as the very file that was staged (its identity), and
// only while the staging folder's path still names the folder held.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"

struct StagedFile {
  std::string name;         // sN in the staging folder
  FileStatusInfo identity;  // the file made there
};

struct Staging {
  std::string dir;  // wal_dir/staged while it exists; empty otherwise
  std::map<std::string, std::string> files;  // package file (host path, as below the package) -> staged copy
  std::map<std::string, StagedFile> held;    // package file -> the same copy, as made in the held folder
  DirectoryHandle wal = nullptr;  // the journal's folder, held while the area exists
  DirectoryHandle folder = nullptr;   // the staging folder
  std::string install_dir;            // where destinations are found, folder by folder from its handle
  DirectoryHandle install = nullptr;
  // The destinations' folders below it, each opened once (a link on the way
  // refused) and held until the area goes: host path -> handle.
  std::map<std::string, DirectoryHandle> destinations;
  // The staging folder's path found to name the folder held, for this group.
  bool folder_checked = false;
};

// The staging area's folder in a journal directory (host paths).
std::string StagingDir(const std::string& wal_dir);

// Copies each package file (host paths relative to package, each once) into
// a new staging area (only this process's account may enter it) in the
// wal_dir of install_dir, then syncs it. on_staged, when given, is told
// of each copy once it is written (for work that rides on the staging, such
// as hashing the copies). False with *error set: the area is removed again.
bool StagingFill(Staging* staging, const std::string& install_dir, const std::string& wal_dir,
                 const std::string& package, const std::vector<std::string>& sources, std::string* error,
                 const std::function<void(const std::string& source, const std::string& staged)>& on_staged = {});

enum StagingTakeResult {
  kStagingTaken,      // the staged copy is at the destination
  kStagingNotStaged,  // not staged (or taken), or on another file system: the caller copies
  kStagingRefused,    // it must not be used or could not be moved (*error): the run fails
};

// Puts the staged copy of source at destination (below the installation
// directory; elsewhere the caller copies it) in one rename. Each folder on
// the way is opened from the one above it, a link refused, the first time a
// destination needs it, and held from then on; the staged copy
// must be the file staged, and the staging folder's path must still lead to
// the folder held when the group's first file is taken (the rest come from
// the folder held whatever its path names meanwhile).
StagingTakeResult StagingTake(Staging* staging, const std::string& source, const std::string& destination,
                              std::string* error);

// Lets go of the destinations' folders held so far (a group of extractions
// done): Windows would refuse a script's rename of a folder held open. The
// next group checks the staging folder's path again.
void StagingLetGoOfDestinations(Staging* staging);

// Removes the staging area and what is still in it.
void StagingRemove(Staging* staging);

// Removes a staging area that an ended run left in wal_dir: only its
// own entries, never through a link.
void StagingRemoveLeftover(const std::string& wal_dir);
