// Folders and file copies (the lock file is in install_lock.cc).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "frontend_tool.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"

// An empty path counts as present. On failure errno holds the reason, which callers turn into
// their message.
bool MakeDirectories(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st;
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    // stat succeeded here, so errno has to be set by hand.
    errno = ENOTDIR;
    return false;
  }
  size_t slash = dir.find_last_of('/');
  // With only /srv there, "/srv/app/x" first makes /srv/app through this call, then x below. A
  // slash at index 0 ends the recursion at the root.
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(dir.substr(0, slash))) return false;
  // EEXIST is success, as another process may have made the folder since the stat above.
  if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST) return true;
  return false;
}

bool MakeParentDirs(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return true;
  return MakeDirectories(path.substr(0, slash));
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

namespace {

// Reads errno, so it has to be called before a close or an abort can change it.
std::string Reason(const char* what, const std::string& path) {
  return std::string(what) + " " + path + ": " + strerror(errno);
}

// Where the part of path below dir starts; npos when path is not below it.
size_t BelowDirectory(std::string dir, const std::string& path) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::string::npos;
  std::string prefix = dir == "/" ? dir : dir + "/";
  // The prefix ends in a slash, so "/srv/app2/x" is not taken to be below "/srv/app", and the
  // directory itself is not below itself.
  if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return std::string::npos;
  return prefix.size();
}

}  // namespace

bool DestinationAllowed(const std::string& install_dir, const std::string& destination, bool* outside,
                        std::string* error) {
  size_t start = BelowDirectory(install_dir, destination);
  *outside = start == std::string::npos;
  // A destination elsewhere is allowed and only flagged; the caller decides what to do with it.
  if (*outside) return true;
  // Each folder on the way that exists is looked at; below a missing one
  // the folders are made new.
  bool exists = true;
  for (size_t end;; start = end + 1) {
    end = destination.find('/', start);
    size_t stop = end == std::string::npos ? destination.size() : end;
    // Tested before the skip for missing folders, so "new/../../outside/x" is refused although new
    // does not exist yet.
    if (stop - start == 2 && destination.compare(start, 2, "..") == 0) {
      *error = "the destination leads out of the installation (\"..\")";
      return false;
    }
    // The last part is the file's own name; it is not looked up, so a link there does not refuse
    // the destination.
    if (end == std::string::npos) return true;
    if (end == start || !exists) continue;  // "lib/" would be looked up through a link at lib
    std::string folder = destination.substr(0, end);
    PathKind kind = Plat().PathKindNoFollow(folder.c_str());
    if (kind == kPathLink) {
      *error = "the destination leaves the installation through the link " + folder;
      return false;
    }
    if (kind == kPathUnknown) {
      *error = Reason("cannot look at", folder);
      return false;
    }
    // After a missing folder, or a plain file in a folder's place, later parts are only checked
    // for "..".
    exists = kind == kPathDirectory;
  }
}

bool CopyFileReplacing(const std::string& from, const std::string& to, std::string* error, bool sync,
                       bool make_parent) {
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    *error = Reason("cannot open", from);
    return false;
  }
  struct stat st;
  if (fstat(in, &st) != 0) {
    *error = Reason("cannot read", from);
    close(in);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not a regular file: " + from;
    close(in);
    return false;
  }
  if (make_parent && !MakeParentDirs(to)) {
    *error = Reason("cannot create the folder of", to);
    close(in);
    return false;
  }
  // A partly written file never stands under the destination's name.
  AtomicFile out;
  out.sync = sync;
  // The new file is created with the source's permission bits, set-id and sticky bits included.
  if (!AtomicFileBegin(&out, to.c_str(), "wb", st.st_mode & 07777)) {
    *error = Reason("cannot create", out.temp_path);
    close(in);
    return false;
  }
  bool ok = true;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = Reason("cannot read", from);
      ok = false;
      break;
    }
    if (n == 0) break;
    if (Plat().FileWrite(buffer, static_cast<size_t>(n), out.file) != static_cast<size_t>(n)) {
      *error = Reason("cannot write", out.temp_path);
      ok = false;
      break;
    }
  }
  // A full disk shows here; what the commit reports is the replacement's.
  if (ok && Plat().FileFlush(out.file) != 0) {
    *error = Reason("cannot write", out.temp_path);
    ok = false;
  }
  close(in);
  if (!ok) {
    // Drops the temporary, so the destination keeps its old bytes.
    AtomicFileAbort(&out);
    return false;
  }
  if (AtomicFileCommit(&out) != 0) {
    *error = Reason("cannot replace", to);
    return false;
  }
  return true;
}
