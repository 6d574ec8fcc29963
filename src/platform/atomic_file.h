// A file replaced in one step, never torn: the new contents go to a temporary
// created exclusively, with an unpredictable name, in the target's directory;
// the commit flushes and syncs it, renames it over the target and syncs the
// directory. Until then the old file stays as it was.
#pragma once

#include <cstdio>
#include <string>

struct AtomicFile {
  std::string path;       // the target
  std::string temp_path;  // the temporary being written
  FILE* file = nullptr;   // open for writing while the replacement is in progress
  // False: the commit neither syncs the file nor its directory, for a writer
  // inside a transaction, which makes all its files durable in one pass.
  bool sync = true;
};

// Creates the temporary beside path. stdio_mode is "w" (text) or "wb";
// permissions are the POSIX mode bits of the new file (Windows ignores them).
// False with errno set; nothing is left behind.
bool AtomicFileBegin(AtomicFile* atomic, const char* path, const char* stdio_mode,
                     unsigned permissions = 0644);
// Flushes, syncs and closes the temporary, renames it over the target, then
// syncs the directory (no syncs when atomic->sync is false). 0 on success; -1 with errno set on failure, in which
// case the temporary is gone and the target is untouched (unless only the
// final directory sync failed: the new file is then in place, and -1 still
// tells the caller its durability is not assured).
int AtomicFileCommit(AtomicFile* atomic);
// Closes and removes the temporary; the target stays as it was.
void AtomicFileAbort(AtomicFile* atomic);

// Whether a file name (no directory) is one that AtomicFileBegin gives the
// temporary of a target named target_name: what a run that died while
// writing leaves beside the target.
bool AtomicFileIsTemporaryName(const std::string& name, const std::string& target_name);
