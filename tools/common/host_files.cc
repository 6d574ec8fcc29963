// Folders and file copies (the lock file is in install_lock.cc).
#include <cerrno>
#include <cstring>

#include "common/host_files.h"
#include "platform/atomic_file.h"
#include "platform/path.h"
#include "platform/platform.h"

bool IsRegularFile(const std::string& path) { return Plat().PathKindFollow(path.c_str()) == kPathFile; }

namespace {

std::string Reason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + Plat().ErrorText(errno);
}

// Where the part of path below dir starts; npos when path is not below it.
size_t BelowDirectory(const std::string& dir, const std::string& path) {
  std::string rest;
  return PathBelow(dir, path, &rest) ? path.size() - rest.size() : std::string::npos;
}

}  // namespace

bool DestinationAllowed(const std::string& install_dir, const std::string& destination, bool* outside,
                        std::string* error, std::set<std::string>* known) {
  size_t start = BelowDirectory(install_dir, destination);
  *outside = start == std::string::npos;
  if (*outside) return true;
  // Each folder on the way that exists is looked at; below a missing one
  // the folders are made new.
  bool exists = true;
  for (size_t end;; start = end + 1) {
    end = destination.find_first_of("\\/", start);
    size_t stop = end == std::string::npos ? destination.size() : end;
    if (stop - start == 2 && destination.compare(start, 2, "..") == 0) {
      *error = "the destination leads out of the installation (\"..\")";
      return false;
    }
    if (end == std::string::npos) return true;
    if (end == start || !exists) continue;  // "lib/" would be looked up through a link at lib
    std::string folder = destination.substr(0, end);
    if (known && known->count(folder)) continue;
    PathKind kind = Plat().PathKindNoFollow(folder.c_str());
    if (kind == kPathLink) {
      *error = "the destination leaves the installation through the link " + folder;
      return false;
    }
    if (kind == kPathUnknown) {
      *error = Reason("cannot look at", folder);
      return false;
    }
    exists = kind == kPathDirectory;
    if (exists && known) known->insert(folder);
  }
}

namespace {

// Opens from for a copy and takes the permission bits to give it.
FILE* OpenSource(const std::string& from, uint32_t* mode, std::string* error) {
  FILE* in = Plat().FileOpen(from.c_str(), "rb");
  if (!in) {
    *error = Reason("cannot open", from);
    return nullptr;
  }
  *mode = 0644;
  PathKind kind = Plat().PathKindFollow(from.c_str());
  // A host that keeps no permission bits (ENOSYS) has none to copy.
  if (kind == kPathUnknown ||
      (kind == kPathFile && Plat().FileGetMode(from.c_str(), mode) != 0 && errno != ENOSYS)) {
    *error = Reason("cannot read", from);
    Plat().FileClose(in);
    return nullptr;
  }
  if (kind != kPathFile) {
    *error = "not a regular file: " + from;
    Plat().FileClose(in);
    return nullptr;
  }
  return in;
}

// Copies in to out, flushed; out_path names out in the error. Closes in.
bool CopyData(FILE* in, const std::string& from, FILE* out, const std::string& out_path, std::string* error) {
  bool ok = true;
  char buffer[65536];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, in);
    if (n == 0 && Plat().FileError(in)) {
      *error = Reason("cannot read", from);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (Plat().FileWrite(buffer, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
      *error = Reason("cannot write", out_path);
      ok = false;
      break;
    }
  }
  // A full disk shows here; what the commit reports is the replacement's.
  if (ok && Plat().FileFlush(out) != 0) {
    *error = Reason("cannot write", out_path);
    ok = false;
  }
  Plat().FileClose(in);
  return ok;
}

}  // namespace

bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error, bool sync,
                       bool make_parent) {
  uint32_t mode = 0;
  FILE* in = OpenSource(from, &mode, error);
  if (!in) return false;
  if (make_parent && !PathMakeParents(to)) {
    *error = Reason("cannot create the folder of", to);
    Plat().FileClose(in);
    return false;
  }
  // A partly written file never stands under the destination's name.
  AtomicFile out;
  out.sync = sync;
  if (!AtomicFileBegin(&out, to.c_str(), "wb", mode & 07777)) {
    *error = Reason("cannot create", out.temp_path);
    Plat().FileClose(in);
    return false;
  }
  if (!CopyData(in, from, out.file, out.temp_path, error)) {
    AtomicFileAbort(&out);
    return false;
  }
  if (AtomicFileCommit(&out) != 0) {
    *error = Reason("cannot replace", to);
    return false;
  }
  return true;
}

bool CopyFileNewIn(const std::string& from, DirectoryHandle dir, const std::string& name, const std::string& shown,
                   std::string* error) {
  uint32_t mode = 0;
  FILE* in = OpenSource(from, &mode, error);
  if (!in) return false;
  FILE* out = Plat().DirCreateFile(dir, name.c_str(), "wb", mode & 07777);
  if (!out) {
    *error = Reason("cannot create", shown);
    Plat().FileClose(in);
    return false;
  }
  bool ok = CopyData(in, from, out, shown, error);
  if (Plat().FileClose(out) != 0 && ok) {
    *error = Reason("cannot write", shown);
    ok = false;
  }
  if (!ok) Plat().DirRemove(dir, name.c_str(), false);
  return ok;
}

bool CopyFileNew(const std::string& from, const std::string& to, std::string* error) {
  uint32_t mode = 0;
  FILE* in = OpenSource(from, &mode, error);
  if (!in) return false;
  FILE* out = Plat().FileCreateExclusive(to.c_str(), "wb", mode & 07777);
  if (!out) {
    *error = Reason("cannot create", to);
    Plat().FileClose(in);
    return false;
  }
  bool ok = CopyData(in, from, out, to, error);
  if (Plat().FileClose(out) != 0 && ok) {
    *error = Reason("cannot write", to);
    ok = false;
  }
  if (!ok) Plat().FileRemove(to.c_str());
  return ok;
}
