// Package files copied into the installation's file system before the
// product is stopped: the journal's directory holds them (staged/, one
// numbered file each, synced), and extracting one becomes a rename into
// place, so that the product is down for the swap only. A file that was not
// staged, or cannot be renamed (another file system), is copied as before.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

struct Staging {
  std::string dir;  // journal_dir/staged while it exists; empty otherwise
  std::map<std::string, std::string> files;  // package file (host path, as below the package) -> staged copy
};

// The staging area's folder in a journal directory (host paths).
std::string StagingDir(const std::string& journal_dir);

// Copies each package file (host paths relative to package, each once) into
// a new staging area in journal_dir, then syncs it. on_staged, when given,
// is told of each copy once it is written (for work that rides on the
// staging, such as hashing the copies). False with *error set: the area is
// removed again.
bool StagingFill(Staging* staging, const std::string& journal_dir, const std::string& package,
                 const std::vector<std::string>& sources, std::string* error,
                 const std::function<void(const std::string& source, const std::string& staged)>& on_staged = {});

// Puts the staged copy of source at destination in one rename: true when it
// did. False when source is not staged or the rename fails; the caller
// copies it from the package then.
bool StagingTake(Staging* staging, const std::string& source, const std::string& destination);

// Removes the staging area and what is still in it.
void StagingRemove(Staging* staging);

// Removes a staging area that an ended run left in journal_dir: only its
// own entries, never through a link.
void StagingRemoveLeftover(const std::string& journal_dir);
