// The fake platform's files and folders: the real platform's, with the
// faults and crashes a test asks for (platform_fake.h); the machine it
// scripts is platform_fake_machine.cc.
#include "platform/platform_fake.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

// Stands between a caller and the real platform: a call is first recorded or checked against the
// scripted switches, and goes on to RealPlatform() when none of them answers it. Faulted is the
// common gate; it keeps one count of changing calls across all kinds of call, so a test can stop a
// sequence of writes, syncs and renames after any step. Calls with a switch or hook of their own
// test it before or after that gate, and the order decides whether a refused call was counted.
// FileOpen, FileRead and FileClose share opened_, which ties a stream to its path. Syncs that the
// host carried out are passed on to durability when one is set.
PlatformHandle FakePlatform::NewHandle(Handle handle) {
  // Handles are made-up numbers, 0x1000, then 0x1004 and so on, so none is null and a closed one
  // is not handed out again.
  PlatformHandle h = reinterpret_cast<PlatformHandle>(next_handle_);
  next_handle_ += 4;
  handles_[h] = handle;
  ++open_handles;
  return h;
}

// Decides whether a call fails, and sets errno when it does, so callers return at once on true and
// must not touch the host first. A failure by name comes before the counting: it moves neither
// changing_calls nor fail_changing_at.
bool FakePlatform::Faulted(const char* call, bool changing) {
  auto named = fail_calls.find(call);
  if (named != fail_calls.end()) {
    errno = named->second;
    return true;
  }
  // Calls that only read stay out of the count and go on working after the crash point, so a test
  // can still look at what the disk holds.
  if (!changing) return false;
  ++changing_calls;
  // With crash_after at 2, calls 1 and 2 pass, and call 3 and all later ones fail; at 0 the very
  // first fails. The count runs from the fake's creation, not from when the switch is set.
  bool crashed = crash_after >= 0 && changing_calls > crash_after;
  // Counts down on crashed calls too. Set to 2, the next call leaves 1, the one after reaches 0
  // and fails, and 0 then keeps the switch off.
  bool failed = fail_changing_at > 0 && --fail_changing_at == 0;
  if (!crashed && !failed) return false;
  errno = EIO;
  return true;
}

void FakePlatform::PrepareStandardStreams() { calls.push_back("PrepareStandardStreams"); }
bool FakePlatform::StandardStreamWrite(int stream, const void* data, size_t size) {
  FILE* out = stream == 2 ? stderr : stdout;
  // A short write skips the flush and gives false; true means the whole text has left the stdio
  // buffer.
  return fwrite(data, 1, size, out) == size && fflush(out) == 0;
}

FILE* FakePlatform::FileOpen(const char* path, const char* mode) {
  if (fail_open.count(path)) {
    errno = EACCES;
    return nullptr;
  }
  // Any of w, a or + in the mode makes this a changing call: "rb" is not counted, "r+b" is. Paths
  // in fail_open were refused above and are not counted either.
  if (Faulted("FileOpen", strpbrk(mode, "wa+") != nullptr)) return nullptr;
  FILE* file = RealPlatform().FileOpen(path, mode);
  if (file) {
    std::lock_guard<std::mutex> lock(files_mutex_);
    // Remembered so that FileRead can add its bytes to the path. Streams from the other open calls
    // are not entered here, so reads from them are not counted.
    opened_[file] = path;
  }
  return file;
}

int FakePlatform::FileClose(FILE* file) {
  std::unique_lock<std::mutex> lock(files_mutex_);
  // The entry must go before the real close. Once closed, the same FILE* may be given to another
  // thread's FileOpen, and erasing afterwards would drop that new entry.
  opened_.erase(file);
  lock.unlock();
  int result = RealPlatform().FileClose(file);
  lock.lock();
  // The stream is already closed for real at this point, so a scripted failure leaks nothing and
  // the caller must not close it again. Set to 1, the switch fails this close.
  if (fail_close_at > 0 && --fail_close_at == 0) {
    errno = EIO;
    return EOF;
  }
  return result;
}

size_t FakePlatform::FileRead(void* buffer, size_t size, FILE* file) {
  size_t n = RealPlatform().FileRead(buffer, size, file);
  std::lock_guard<std::mutex> lock(files_mutex_);
  auto opened = opened_.find(file);
  // Adds what was really read, so a short read counts only the bytes it gave.
  if (opened != opened_.end()) bytes_read[opened->second] += n;
  return n;
}

char* FakePlatform::FileGets(char* buffer, int size, FILE* file) {
  return RealPlatform().FileGets(buffer, size, file);
}

size_t FakePlatform::FileWrite(const void* buffer, size_t size, FILE* file) {
  // Leaves before every counter and switch below, so a test's own output shifts neither writes,
  // fail_write_at nor changing_calls.
  if (uncounted_streams.count(file)) return RealPlatform().FileWrite(buffer, size, file);
  {
    std::lock_guard<std::mutex> lock(files_mutex_);
    // Counts attempts, including those that then fail. A write refused by fail_write_at returns
    // before Faulted and so is not a changing call.
    ++writes;
    if (fail_write_at > 0 && --fail_write_at == 0) {
      errno = ENOSPC;
      return 0;
    }
  }
  if (Faulted("FileWrite", true)) return 0;
  return RealPlatform().FileWrite(buffer, size, file);
}

bool FakePlatform::FileEof(FILE* file) { return RealPlatform().FileEof(file); }
bool FakePlatform::FileError(FILE* file) { return RealPlatform().FileError(file); }
void FakePlatform::FileClearError(FILE* file) { RealPlatform().FileClearError(file); }
int FakePlatform::FileSeek(FILE* file, int64_t offset, int whence) {
  return RealPlatform().FileSeek(file, offset, whence);
}
int64_t FakePlatform::FileTell(FILE* file) { return RealPlatform().FileTell(file); }
int FakePlatform::FileTruncate(FILE* file, int64_t size) {
  if (Faulted("FileTruncate", true)) return -1;
  return RealPlatform().FileTruncate(file, size);
}

int FakePlatform::FileSync(FILE* file) {
  if (fail_sync) {
    errno = EIO;
    return -1;
  }
  if (Faulted("FileSync", true)) return -1;
  int synced = RealPlatform().FileSync(file);
  // Told only after the host reported success; a failed sync must not make the model take data as
  // kept.
  if (synced == 0 && durability) durability->FileSynced(file);
  return synced;
}

int64_t FakePlatform::FileSize(const char* path) { return RealPlatform().FileSize(path); }

PathKind FakePlatform::PathKindNoFollow(const char* path) { return RealPlatform().PathKindNoFollow(path); }

int FakePlatform::FileReplace(const char* from, const char* to) {
  if (fail_replace) {
    errno = EXDEV;
    return -1;
  }
  if (Faulted("FileReplace", true)) return -1;
  return RealPlatform().FileReplace(from, to);
}

int FakePlatform::FileRemove(const char* path) {
  if (Faulted("FileRemove", true)) return -1;
  return RealPlatform().FileRemove(path);
}

FILE* FakePlatform::FileCreateExclusive(const char* path, const char* mode, unsigned permissions) {
  // Goes before fail_create, so a creation refused by that switch has still been counted as a
  // changing call, unlike an open refused by fail_open.
  if (Faulted("FileCreateExclusive", true)) return nullptr;
  if (fail_create) {
    errno = EACCES;
    return nullptr;
  }
  return RealPlatform().FileCreateExclusive(path, mode, permissions);
}

int FakePlatform::FileFlush(FILE* file) {
  if (fail_flush && !uncounted_streams.count(file)) {
    errno = EFBIG;
    return -1;
  }
  return RealPlatform().FileFlush(file);
}

int FakePlatform::DirectorySync(const char* path) {
  calls.push_back(std::string("DirectorySync ") + path);
  if (Faulted("DirectorySync", true)) return -1;
  // Holds the paths that got past Faulted, among them those fail_directory_sync then refuses;
  // calls holds every attempt.
  directory_syncs.push_back(path);
  if (fail_directory_sync) {
    errno = EINVAL;
    return -1;
  }
  int synced = RealPlatform().DirectorySync(path);
  if (synced == 0 && durability) durability->DirectorySynced(path);
  return synced;
}

int FakePlatform::FileGetMode(const char* path, uint32_t* mode) {
  if (Faulted("FileGetMode", false)) return -1;
  return RealPlatform().FileGetMode(path, mode);
}

bool FakePlatform::RandomBytes(void* buffer, size_t size) {
  // With 4 scripted bytes and a size of 16, the first 4 come from the script and the other 12 from
  // the real source. Used bytes are erased, so the next call carries on where this one stopped.
  size_t scripted = std::min(size, random_bytes.size());
  memcpy(buffer, random_bytes.data(), scripted);
  random_bytes.erase(0, scripted);
  return RealPlatform().RandomBytes(static_cast<unsigned char*>(buffer) + scripted, size - scripted);
}

namespace {

// A scripted failure of CreateDirectory sets errno too, as the real ones
// do; false.
bool DirectoryFailed(uint32_t code) {
  switch (code) {
    case kErrorAlreadyExists: errno = EEXIST; break;
    case kErrorFileNotFound:
    case kErrorPathNotFound: errno = ENOENT; break;
    case kErrorAccessDenied: errno = EACCES; break;
    default: errno = EIO;
  }
  return false;
}

}  // namespace

// The first source with an answer wins: the hook, the result listed for the path,
// directories_are_fake, then Faulted and the host. Answers from the first three are not counted as
// changing calls.
bool FakePlatform::CreateDirectory(const char* path, uint32_t* error) {
  calls.push_back(std::string("CreateDirectory ") + path);
  if (on_create_directory) {
    bool created = on_create_directory(path, error);
    // The hook must fill in the code when it gives false, since it is read here and turned into
    // errno.
    last_error = created ? 0 : *error;
    return created || DirectoryFailed(*error);
  }
  auto it = create_directory_results.find(path);
  if (it != create_directory_results.end()) {
    *error = it->second;
    last_error = it->second;
    // A listed 0 reports success without asking the host, so no directory appears on disk.
    return it->second == 0 || DirectoryFailed(it->second);
  }
  if (directories_are_fake) {
    *error = last_error = kErrorPathNotFound;
    return DirectoryFailed(*error);
  }
  if (Faulted("CreateDirectory", true)) {
    *error = last_error = kErrorAccessDenied;
    return DirectoryFailed(*error);
  }
  return RealPlatform().CreateDirectory(path, error);
}

bool FakePlatform::RemoveTree(const char* path) {
  calls.push_back(std::string("RemoveTree ") + path);
  if (on_remove_tree) return on_remove_tree(path);
  return RealPlatform().RemoveTree(path);
}

bool FakePlatform::GetCurrentDirectory(char* buffer, uint32_t size) {
  if (current_directory.empty()) return RealPlatform().GetCurrentDirectory(buffer, size);
  // The size includes the terminator: a path of 3 characters needs a size of 4. This check is what
  // lets the strcpy below fit.
  if (current_directory.size() >= size) return false;
  strcpy(buffer, current_directory.c_str());
  return true;
}

bool FakePlatform::SetCurrentDirectory(const char* path) {
  calls.push_back(std::string("SetCurrentDirectory ") + path);
  if (current_directory.empty()) return RealPlatform().SetCurrentDirectory(path);
  if (!path[0]) return false;  // as Windows: no directory of that name
  // The path is kept as given, neither looked up on disk nor joined to the old directory.
  current_directory = path;
  return true;
}

bool FakePlatform::GetSystemDirectory(char* buffer, uint32_t size) {
  if (system_directory.empty()) return RealPlatform().GetSystemDirectory(buffer, size);
  if (system_directory.size() >= size) return false;
  strcpy(buffer, system_directory.c_str());
  return true;
}

uint32_t FakePlatform::GetVersion() { return version; }

int FakePlatform::FileStatus(const char* path, FileStatusInfo* info) {
  if (Faulted("FileStatus", false)) return -1;
  return RealPlatform().FileStatus(path, info);
}

int FakePlatform::FileLink(const char* existing, const char* link_path) {
  calls.push_back(std::string("FileLink ") + existing + " " + link_path);
  if (Faulted("FileLink", true)) return -1;
  return RealPlatform().FileLink(existing, link_path);
}

FILE* FakePlatform::FileOpenNoFollow(const char* path) {
  if (Faulted("FileOpenNoFollow", false)) return nullptr;
  return RealPlatform().FileOpenNoFollow(path);
}

int FakePlatform::FileSyncPath(const char* path) {
  calls.push_back(std::string("FileSyncPath ") + path);
  if (Faulted("FileSyncPath", true)) return -1;
  int synced = RealPlatform().FileSyncPath(path);
  if (synced == 0 && durability) durability->PathSynced(path);
  return synced;
}

int FakePlatform::FileSystemSync(const char* path) {
  calls.push_back(std::string("FileSystemSync ") + path);
  if (Faulted("FileSystemSync", true)) return -1;
  // Comes after Faulted, so a skipped call is still counted and can still fail. The durability
  // model is not told, as nothing was synced.
  if (skip_calls.count("FileSystemSync")) return 0;
  int synced = RealPlatform().FileSystemSync(path);
  if (synced == 0 && durability) durability->AllSynced();
  return synced;
}

int FakePlatform::DirectoryRemove(const char* path) {
  if (Faulted("DirectoryRemove", true)) return -1;
  return RealPlatform().DirectoryRemove(path);
}

int FakePlatform::DirectoryList(const char* path, std::vector<std::string>* names) {
  if (Faulted("DirectoryList", false)) return -1;
  return RealPlatform().DirectoryList(path, names);
}

bool FakePlatform::ProgramPath(char* buffer, size_t size) {
  if (Faulted("ProgramPath", false)) return false;
  return RealPlatform().ProgramPath(buffer, size);
}

PathKind FakePlatform::PathKindFollow(const char* path) {
  if (Faulted("PathKindFollow", false)) return kPathUnknown;
  return RealPlatform().PathKindFollow(path);
}

ProgramState FakePlatform::ProgramCheck(const char* path) {
  if (Faulted("ProgramCheck", false)) return kProgramMissing;
  return RealPlatform().ProgramCheck(path);
}

FILE* FakePlatform::FileAppendNoFollow(const char* path) {
  if (fail_open.count(path)) {
    errno = EACCES;
    return nullptr;
  }
  if (Faulted("FileAppendNoFollow", true)) return nullptr;
  return RealPlatform().FileAppendNoFollow(path);
}

DirectoryHandle FakePlatform::DirOpen(DirectoryHandle parent, const char* name) {
  if (Faulted("DirOpen", false)) return nullptr;
  return RealPlatform().DirOpen(parent, name);
}

void FakePlatform::DirClose(DirectoryHandle dir) { RealPlatform().DirClose(dir); }

int FakePlatform::DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) {
  if (Faulted("DirStatus", false)) return -1;
  return RealPlatform().DirStatus(dir, name, info);
}

int FakePlatform::DirMake(DirectoryHandle dir, const char* name, unsigned permissions) {
  calls.push_back(std::string("DirMake ") + name);
  if (Faulted("DirMake", true)) return -1;
  return RealPlatform().DirMake(dir, name, permissions);
}

FILE* FakePlatform::DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) {
  if (Faulted("DirCreateFile", true)) return nullptr;
  return RealPlatform().DirCreateFile(dir, name, mode, permissions);
}

int FakePlatform::DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                            const FileStatusInfo* expected) {
  calls.push_back(std::string("DirRename ") + from_name + " " + to_name);
  // Runs ahead of Faulted, so the hook sees calls that then fail as well. Whatever it changes on
  // disk is in place when the host gets the expected status.
  if (before_change) before_change("DirRename", to_name);
  if (Faulted("DirRename", true)) return -1;
  return RealPlatform().DirRename(from, from_name, to, to_name, expected);
}

int FakePlatform::DirRemove(DirectoryHandle dir, const char* name, bool directory) {
  if (Faulted("DirRemove", true)) return -1;
  return RealPlatform().DirRemove(dir, name, directory);
}

int FakePlatform::DirList(DirectoryHandle dir, std::vector<std::string>* names) {
  if (Faulted("DirList", false)) return -1;
  return RealPlatform().DirList(dir, names);
}

int FakePlatform::DirSync(DirectoryHandle dir) {
  if (Faulted("DirSync", true)) return -1;
  int synced = RealPlatform().DirSync(dir);
  if (synced == 0 && durability) durability->HandleSynced(dir);
  return synced;
}

int FakePlatform::DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) {
  calls.push_back(std::string("DirLink ") + from_name + " " + to_name);
  if (before_change) before_change("DirLink", to_name);
  if (Faulted("DirLink", true)) return -1;
  return RealPlatform().DirLink(from, from_name, to, to_name);
}

FILE* FakePlatform::DirOpenFile(DirectoryHandle dir, const char* name) {
  if (Faulted("DirOpenFile", false)) return nullptr;
  return RealPlatform().DirOpenFile(dir, name);
}

std::string FakePlatform::ErrorText(int error) { return RealPlatform().ErrorText(error); }

std::string FakePlatform::LastErrorText(uint32_t code) { return RealPlatform().LastErrorText(code); }

bool FakePlatform::EnvironmentValue(const char* name, char* buffer, size_t size) {
  auto it = environment.find(name);
  // A value that does not fit with its terminator is reported just like a missing variable; the
  // host's environment is not consulted.
  if (it == environment.end() || it->second.size() >= size) return false;
  memcpy(buffer, it->second.c_str(), it->second.size() + 1);
  return true;
}

int FakePlatform::FileIdentify(const char* path, FileIdentity* identity) {
  // What FileOpen refuses, the look that stands for the open refuses too.
  if (fail_open.count(path)) {
    errno = EACCES;
    return -1;
  }
  // The hook below runs only when the real look succeeded, so it gets an identity the host has
  // filled in.
  if (Faulted("FileIdentify", false) || RealPlatform().FileIdentify(path, identity) != 0) return -1;
  if (on_identify) on_identify(identity);
  return 0;
}

// Has only a stream and no path, so fail_open plays no part. It shares on_identify with
// FileIdentify, which lets a test alter both answers in the same way.
int FakePlatform::FileIdentifyOpen(FILE* file, FileIdentity* identity) {
  if (Faulted("FileIdentifyOpen", false) || RealPlatform().FileIdentifyOpen(file, identity) != 0) return -1;
  if (on_identify) on_identify(identity);
  return 0;
}
