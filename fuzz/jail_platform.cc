/*
 * Carries out kelvane's file calls inside one real directory. A path handed in goes through
 * HostPath, which turns it into a host path below root_, and the FakePlatform call of the same
 * name then works on that. The rewriting is done on the text alone, so a link on the disk still
 * leads wherever it points. Standard input is swapped for a stream over bytes held in memory, and
 * what is written to standard output collects in a string. Scripts and commands are noted in calls
 * and answered from fields the target sets beforehand.
 */
#include "jail_platform.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <vector>

// Trailing slashes go because HostPath appends "/" and a part, and because RemoveTree and
// DirectoryRemove recognise the root by comparing text.
JailPlatform::JailPlatform(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

JailPlatform::~JailPlatform() {
  // The stream may read from input_bytes_, so it is closed here, before the members are destroyed.
  if (input_) fclose(input_);
}

std::string JailPlatform::HostPath(const char* path) const {
  std::string text(path ? path : "");
  if (text.empty()) return text;
  for (char& c : text)
    if (c == '\\') c = '/';
  // Splitting drops empty parts and with them a final separator, so it is remembered here and put
  // back at the end: "lib\" must still name a directory to the host.
  bool trailing = text.back() == '/';
  // The drive becomes an ordinary first part and the current directory is not consulted, so "C:x"
  // is the single name "C:x" directly below the root.
  if (text.size() >= 2 && text[1] == ':') {
    text = "/" + text;
  } else if (text[0] != '/') {
    std::string cwd = current_directory.empty() ? "/" : current_directory;
    for (char& c : cwd)
      if (c == '\\') c = '/';
    text = cwd + "/" + text;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  // When the text ends in a separator, start equals its size for one more turn; that turn yields
  // an empty part, which is dropped, and then the loop ends.
  while (start <= text.size()) {
    size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    if (part == "..") {
      // With nothing left to pop, ".." is ignored: "\a\..\..\b" gives root_ + "/b". A link is not
      // resolved first, so "web\.." is the folder holding web, even where web is a link.
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string host = root_;
  for (const std::string& part : parts) host += "/" + part;
  if (trailing && !parts.empty()) host += "/";
  return host;
}

void JailPlatform::SetStandardInput(const unsigned char* data, size_t size) {
  // The old stream may still point into input_bytes_, so it is closed before the assignment
  // replaces that buffer. fmemopen makes no copy either, so the string must stay unchanged while
  // the stream is open.
  if (input_) fclose(input_);
  input_bytes_.assign(reinterpret_cast<const char*>(data), size);
  // fmemopen refuses an empty buffer.
  input_ = input_bytes_.empty() ? fopen("/dev/null", "r") : fmemopen(input_bytes_.data(), input_bytes_.size(), "r");
}

FILE* JailPlatform::FileOpen(const char* path, const char* mode) {
  return FakePlatform::FileOpen(HostPath(path).c_str(), mode);
}

size_t JailPlatform::FileRead(void* buffer, size_t size, FILE* file) {
  // Without SetStandardInput, In would return null for stdin. This call and the others that take a
  // stream answer as at the end of an empty input instead.
  if (file == stdin && !input_) return 0;
  return FakePlatform::FileRead(buffer, size, In(file));
}

char* JailPlatform::FileGets(char* buffer, int size, FILE* file) {
  if (file == stdin && !input_) return nullptr;
  return FakePlatform::FileGets(buffer, size, In(file));
}

size_t JailPlatform::FileWrite(const void* buffer, size_t size, FILE* file) {
  if (file != stdout) return FakePlatform::FileWrite(buffer, size, file);
  standard_output.append(static_cast<const char*>(buffer), size);
  return size;
}

bool JailPlatform::FileEof(FILE* file) {
  if (file == stdin && !input_) return true;
  return FakePlatform::FileEof(In(file));
}

bool JailPlatform::FileError(FILE* file) {
  // Writes to stdout only append to a string, so it has no error state to report or clear.
  if (file == stdout || (file == stdin && !input_)) return false;
  return FakePlatform::FileError(In(file));
}

void JailPlatform::FileClearError(FILE* file) {
  if (file == stdout || (file == stdin && !input_)) return;
  FakePlatform::FileClearError(In(file));
}

// Durability is not what the targets look at; an fsync per input would be
// most of their time.
int JailPlatform::FileSync(FILE* file) { return FileFlush(file); }

int64_t JailPlatform::FileSize(const char* path) { return FakePlatform::FileSize(HostPath(path).c_str()); }

PathKind JailPlatform::PathKindNoFollow(const char* path) {
  return FakePlatform::PathKindNoFollow(HostPath(path).c_str());
}

int JailPlatform::FileGetMode(const char* path, uint32_t* mode) {
  return FakePlatform::FileGetMode(HostPath(path).c_str(), mode);
}

int JailPlatform::FileReplace(const char* from, const char* to) {
  return FakePlatform::FileReplace(HostPath(from).c_str(), HostPath(to).c_str());
}

int JailPlatform::FileRemove(const char* path) { return FakePlatform::FileRemove(HostPath(path).c_str()); }

FILE* JailPlatform::FileCreateExclusive(const char* path, const char* mode, unsigned permissions) {
  return FakePlatform::FileCreateExclusive(HostPath(path).c_str(), mode, permissions);
}

FILE* JailPlatform::FileAppendNoFollow(const char* path) {
  return FakePlatform::FileAppendNoFollow(HostPath(path).c_str());
}

int JailPlatform::LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                                  LockFileStep* step) {
  return FakePlatform::LockFileAcquire(HostPath(path).c_str(), lock, holder, was_stale, step);
}

int JailPlatform::FileFlush(FILE* file) {
  if (file == stdout) return 0;
  return FakePlatform::FileFlush(file);
}

int JailPlatform::DirectorySync(const char* path) {
  // Noted as handed in, not as a host path, and before the checks, so a sync that fails is listed
  // too.
  directory_syncs.push_back(path);
  struct stat st;
  if (stat(HostPath(path).c_str(), &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

bool JailPlatform::CreateDirectory(const char* path, uint32_t* last_error) {
  return FakePlatform::CreateDirectory(HostPath(path).c_str(), last_error);
}

bool JailPlatform::RemoveTree(const char* path) {
  // Paths such as "\" or "\a\.." come out as the root, so the comparison is made on the resolved
  // path.
  std::string host = HostPath(path);
  // The root itself is the jail; it stays.
  if (host == root_ || host == root_ + "/") return false;
  return FakePlatform::RemoveTree(host.c_str());
}

bool JailPlatform::StartAndWait(const char* command_line, const char* work_dir, bool, uint32_t* exit_code) {
  calls.push_back(std::string("StartAndWait ") + command_line + " in " + (work_dir ? work_dir : "(none)"));
  *exit_code = script_exit_code;
  return true;
}

bool JailPlatform::StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) {
  calls.push_back(std::string("StartDetached ") + command_line + " in " + (work_dir ? work_dir : "(none)"));
  *process_id = 4242;
  return true;
}

int JailPlatform::CommandFirstLine(const char* command_line, char* line, int size, int* error) {
  calls.push_back(std::string("CommandFirstLine ") + command_line);
  // Any command line containing version_command matches, wherever it stands in it.
  if (version_command.empty() || !strstr(command_line, version_command.c_str())) {
    errno = ENOENT;
    return -1;
  }
  // Needed before the cast below: for a size of 0, size - 1 would turn into a huge count.
  if (size <= 0) return 0;
  // As fgets: at most size - 1 bytes, up to and with the first line feed.
  size_t n = version_line.find('\n');
  // With version_line "7.1\nx" the line feed is at 3, so n is 4 and the line keeps it. A size of 3
  // cuts n to 2, giving "7." and the terminator.
  n = n == std::string::npos ? version_line.size() : n + 1;
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  if (n == 0) {
    *error = 0;
    return 0;
  }
  memcpy(line, version_line.data(), n);
  line[n] = '\0';
  return 1;
}

uint32_t JailPlatform::VersionInfoSize(const char* path) {
  return FakePlatform::VersionInfoSize(HostPath(path).c_str());
}

bool JailPlatform::VersionInfoRead(const char* path, uint32_t size, void* block) {
  return FakePlatform::VersionInfoRead(HostPath(path).c_str(), size, block);
}

DirectoryHandle JailPlatform::DirOpen(DirectoryHandle parent, const char* name) {
  // A name below an open directory is passed on unchanged, since the handle already fixes where it
  // is looked up.
  if (parent) return FakePlatform::DirOpen(parent, name);
  return FakePlatform::DirOpen(nullptr, HostPath(name).c_str());
}

// A null handle's name is a whole path, kept below the root like any.
int JailPlatform::DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                            const FileStatusInfo* expected) {
  // Each side is decided by its own handle, so a rename can go from a whole path into a held
  // directory.
  std::string a = from ? from_name : HostPath(from_name), b = to ? to_name : HostPath(to_name);
  return FakePlatform::DirRename(from, a.c_str(), to, b.c_str(), expected);
}

int JailPlatform::DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) {
  std::string a = from ? from_name : HostPath(from_name), b = to ? to_name : HostPath(to_name);
  return FakePlatform::DirLink(from, a.c_str(), to, b.c_str());
}

int JailPlatform::FileStatus(const char* path, FileStatusInfo* info) {
  return FakePlatform::FileStatus(HostPath(path).c_str(), info);
}

int JailPlatform::FileLink(const char* existing, const char* link_path) {
  return FakePlatform::FileLink(HostPath(existing).c_str(), HostPath(link_path).c_str());
}

FILE* JailPlatform::FileOpenNoFollow(const char* path) { return FakePlatform::FileOpenNoFollow(HostPath(path).c_str()); }

// As FileSync: durability is not what the targets look at.
int JailPlatform::FileSyncPath(const char* path) {
  struct stat st;
  // Fails with errno set when nothing is there; a link counts as itself, even if its target is
  // missing.
  return lstat(HostPath(path).c_str(), &st);
}

int JailPlatform::FileSystemSync(const char* path) {
  struct stat st;
  return lstat(HostPath(path).c_str(), &st);
}

int JailPlatform::DirectoryRemove(const char* path) {
  std::string host = HostPath(path);
  // The root stays, as in RemoveTree, but here the caller also gets an errno.
  if (host == root_ || host == root_ + "/") {
    errno = EBUSY;
    return -1;
  }
  return FakePlatform::DirectoryRemove(host.c_str());
}

int JailPlatform::DirectoryList(const char* path, std::vector<std::string>* names) {
  return FakePlatform::DirectoryList(HostPath(path).c_str(), names);
}

PathKind JailPlatform::PathKindFollow(const char* path) { return FakePlatform::PathKindFollow(HostPath(path).c_str()); }
