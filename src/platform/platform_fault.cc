/*
 * Wraps another platform and makes chosen calls fail. Calls that belong to a fault class first ask
 * Faulted, which counts them, writes the trace and sets errno when the scripted call comes up; the
 * others go straight to the inner platform. FailAt and TraceTo set up that state, which one mutex
 * guards together with the streams marked as failed. Test points let a hook run at named places in
 * the code. With KELVANE_FAULT_SWITCH on, environment variables can install the wrapper for a
 * whole process, and FaultSwitchInstall must then run before the calls it is to count.
 */
#include "platform/platform_fault.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Indexed by FaultClass, so the order here must follow that enum and every class needs a name:
// FaultClassNamed compares with each entry. The same words appear in the trace, the counts and
// KELVANE_FAULT.
const char* const kClassNames[kFaultClasses] = {
    "write", "flush", "sync", "close", "open", "rename", "link", "remove", "rmdir", "mkdir", "list", "stat", "lock",
};

struct NamedErrno {
  const char* name;
  int value;
};
// The errnos that can be given by name; FaultErrnoNamed takes others as a number. The values come
// from the host's errno.h, so a name means the right number on each system.
const NamedErrno kErrnos[] = {
    {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}, {"EPERM", EPERM},   {"EROFS", EROFS},
    {"EEXIST", EEXIST}, {"ENOENT", ENOENT}, {"EXDEV", EXDEV},   {"EINVAL", EINVAL}, {"EFBIG", EFBIG},
    {"EPIPE", EPIPE},   {"ELOOP", ELOOP},   {"ENOTEMPTY", ENOTEMPTY},
};

// The calls counted and failed here come from the backup's worker threads too.
std::mutex g_mutex;

// The last-error code a failed CreateDirectory gives for an errno, as the
// host's own would: the codes the logic tells apart, else the host's.
uint32_t LastErrorFor(int error) {
  switch (error) {
    case EEXIST: return kErrorAlreadyExists;
    case ENOENT:
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
  }
#ifdef _WIN32
  if (error == ENOSPC) return 112;  // ERROR_DISK_FULL
  return 1117;                      // ERROR_IO_DEVICE
#else
  // The offset keeps an errno clear of the small codes returned above: an errno of 28 becomes
  // 1000028.
  return 1000000u + static_cast<uint32_t>(error);  // as the POSIX platform gives it
#endif
}

}  // namespace

// An index outside the table gives null, so a caller can walk the names from 0 until it gets one.
const char* FaultClassName(int which) { return which >= 0 && which < kFaultClasses ? kClassNames[which] : nullptr; }

// The name must match exactly, in lower case as in the table. When it returns false, which is left
// unset.
bool FaultClassNamed(const std::string& name, FaultClass* which) {
  for (int i = 0; i < kFaultClasses; ++i) {
    if (name != kClassNames[i]) continue;
    *which = static_cast<FaultClass>(i);
    return true;
  }
  return false;
}

// Tries the names first, then a plain decimal number from 1 to 4095. "28" gives 28, while "28x"
// fails because strtol stops before the end. A number too large for long is clamped by strtol and
// then refused by the range.
bool FaultErrnoNamed(const std::string& name, int* error) {
  for (const NamedErrno& known : kErrnos) {
    if (name != known.name) continue;
    *error = known.value;
    return true;
  }
  char* end = nullptr;
  long number = strtol(name.c_str(), &end, 10);
  if (name.empty() || *end != '\0' || number <= 0 || number > 4095) return false;
  *error = static_cast<int>(number);
  return true;
}

// n counts from now and not from the start of the process: after 5 calls of the class, an n of 2
// sets the fault on call 7. An n of 0 or less takes the fault away. With and_after the later calls
// fail as well. A class holds one fault, and a new one replaces it.
void FaultPlatform::FailAt(FaultClass which, int n, int error, bool and_after) {
  std::lock_guard<std::mutex> hold(g_mutex);
  fail_at_[which] = n > 0 ? calls_[which] + n : 0;
  fail_errno_[which] = error;
  fail_on_[which] = and_after;
}

// The stream is not closed here and must stay open while calls may still be traced. A null trace
// turns tracing off.
void FaultPlatform::TraceTo(FILE* trace, const std::string& program) {
  std::lock_guard<std::mutex> hold(g_mutex);
  trace_ = trace;
  program_ = program;
}

// Counts one call of the class and tells whether it is to fail. On true the caller must report the
// failure in its own way, with errno already set. Call it once per operation, as each call moves
// the count that FailAt works with. The lock covers counting, trace and decision, so two threads
// can't get the same number.
bool FaultPlatform::Faulted(FaultClass which, const char* what, size_t size) {
  std::lock_guard<std::mutex> hold(g_mutex);
  int call = ++calls_[which];
  if (trace_) {
    // Without a size, what is a C string and may be null. With one it is raw data that need not
    // end in a zero, so exactly size bytes are taken.
    std::string text = size == std::string::npos ? std::string(what ? what : "") : std::string(what, size);
    // Keeps each call to one line: the text ends at the first newline or after 120 bytes. When
    // there is no newline find gives npos, and the smaller value is 120.
    text = text.substr(0, std::min(text.find('\n'), size_t{120}));
    fprintf(trace_, "%s %s %d %s\n", program_.c_str(), kClassNames[which], call, text.c_str());
    // Flushed line by line, so the trace is complete up to the last call even if the process ends
    // abruptly.
    fflush(trace_);
  }
  // 0 means no fault is set. With a fault at 3, calls 1 and 2 pass and 3 fails; call 4 passes
  // again unless fail_on_ is set.
  if (fail_at_[which] == 0 || call < fail_at_[which] || (call > fail_at_[which] && !fail_on_[which])) return false;
  ++fired;
  // Set last, because writing the trace above may change errno.
  errno = fail_errno_[which];
  return true;
}

void FaultPlatform::PrepareStandardStreams() { inner_->PrepareStandardStreams(); }
// Not counted as a write, so messages to the standard streams don't shift the number of the write
// that is to fail.
bool FaultPlatform::StandardStreamWrite(int stream, const void* data, size_t size) {
  return inner_->StandardStreamWrite(stream, data, size);
}

// A faulted open never reaches the inner platform, so a mode that would create or empty the file
// leaves the disk as it was.
FILE* FaultPlatform::FileOpen(const char* path, const char* mode) {
  return Faulted(kFaultOpen, path) ? nullptr : inner_->FileOpen(path, mode);
}

// The stream is really closed even when the close is to fail, as the caller may not use it after
// either result; skipping that would leak it. The fault shows only in the EOF and the errno.
int FaultPlatform::FileClose(FILE* file) {
  bool faulted = Faulted(kFaultClose);
  // Saved at once, since the real close below may overwrite the errno that Faulted set.
  int error = errno;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    // The mark goes before the real close: once closed, the same FILE address may be given to a
    // newly opened stream, even in another thread, which would then seem to have failed.
    failed_streams_.erase(file);
  }
  int result = inner_->FileClose(file);
  if (!faulted) return result;
  errno = error;
  return EOF;
}

size_t FaultPlatform::FileRead(void* buffer, size_t size, FILE* file) { return inner_->FileRead(buffer, size, file); }

char* FaultPlatform::FileGets(char* buffer, int size, FILE* file) { return inner_->FileGets(buffer, size, file); }

// A faulted write stores nothing and returns 0. The stream is marked, so that FileError reports
// the failure later on, as it would after a real one.
size_t FaultPlatform::FileWrite(const void* buffer, size_t size, FILE* file) {
  if (!Faulted(kFaultWrite, static_cast<const char*>(buffer), size)) return inner_->FileWrite(buffer, size, file);
  // Kept across the insert, which may allocate and change errno.
  int error = errno;
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    failed_streams_.insert(file);
  }
  errno = error;
  return 0;
}

bool FaultPlatform::FileEof(FILE* file) { return inner_->FileEof(file); }

// The inner stream knows nothing of a faulted write, so the mark is looked at first; real errors
// still show through.
bool FaultPlatform::FileError(FILE* file) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    if (failed_streams_.count(file)) return true;
  }
  return inner_->FileError(file);
}

// Both the mark and the real error flag must go, or FileError would still return true.
void FaultPlatform::FileClearError(FILE* file) {
  {
    std::lock_guard<std::mutex> hold(g_mutex);
    failed_streams_.erase(file);
  }
  inner_->FileClearError(file);
}

int FaultPlatform::FileSeek(FILE* file, int64_t offset, int whence) { return inner_->FileSeek(file, offset, whence); }

int64_t FaultPlatform::FileTell(FILE* file) { return inner_->FileTell(file); }

// Counted in the write class, so a truncation takes a number in the same row as FileWrite and
// ChildWrite.
int FaultPlatform::FileTruncate(FILE* file, int64_t size) {
  return Faulted(kFaultWrite) ? -1 : inner_->FileTruncate(file, size);
}

// The sync class is shared with DirectorySync, FileSyncPath, FileSystemSync and DirSync, so the
// Nth sync is counted over all of them together.
int FaultPlatform::FileSync(FILE* file) { return Faulted(kFaultSync) ? -1 : inner_->FileSync(file); }

// Looking up a size or a path's kind is not counted; the stat class moves with FileStatus,
// FileIdentify, FileIdentifyOpen and DirStatus.
int64_t FaultPlatform::FileSize(const char* path) { return inner_->FileSize(path); }

PathKind FaultPlatform::PathKindNoFollow(const char* path) { return inner_->PathKindNoFollow(path); }

// The trace shows the target name and not the source, as DirRename and the two link calls do. A
// faulted replace leaves both files in place.
int FaultPlatform::FileReplace(const char* from, const char* to) {
  return Faulted(kFaultRename, to) ? -1 : inner_->FileReplace(from, to);
}

int FaultPlatform::FileRemove(const char* path) { return Faulted(kFaultRemove, path) ? -1 : inner_->FileRemove(path); }

FILE* FaultPlatform::FileCreateExclusive(const char* path, const char* mode, unsigned permissions) {
  return Faulted(kFaultOpen, path) ? nullptr : inner_->FileCreateExclusive(path, mode, permissions);
}

// EOF and not -1 by name, the failure value of fflush.
int FaultPlatform::FileFlush(FILE* file) { return Faulted(kFaultFlush) ? EOF : inner_->FileFlush(file); }

int FaultPlatform::DirectorySync(const char* path) { return Faulted(kFaultSync, path) ? -1 : inner_->DirectorySync(path); }

bool FaultPlatform::RandomBytes(void* buffer, size_t size) { return inner_->RandomBytes(buffer, size); }

int FaultPlatform::FileGetMode(const char* path, uint32_t* mode) { return inner_->FileGetMode(path, mode); }

// The failure is reported through a last-error code as well as errno, so the code is kept here for
// GetLastError: the inner platform never saw the call and would answer with an older one.
bool FaultPlatform::CreateDirectory(const char* path, uint32_t* last_error) {
  if (Faulted(kFaultMkdir, path)) {
    *last_error = LastErrorFor(errno);
    last_error_ = *last_error;
    // Several errnos share a code, such as EACCES, EPERM and EROFS, so the errno itself is kept
    // for LastErrorText.
    last_error_errno_ = errno;
    own_last_error_ = true;
    return false;
  }
  // From here the inner platform's own last error is the current one again.
  own_last_error_ = false;
  return inner_->CreateDirectory(path, last_error);
}

// Asks Faulted once for the whole tree, in the rmdir class shared with DirectoryRemove. A faulted
// call removes nothing.
bool FaultPlatform::RemoveTree(const char* path) { return Faulted(kFaultRmdir, path) ? false : inner_->RemoveTree(path); }

bool FaultPlatform::GetCurrentDirectory(char* buffer, uint32_t size) {
  return inner_->GetCurrentDirectory(buffer, size);
}

bool FaultPlatform::SetCurrentDirectory(const char* path) { return inner_->SetCurrentDirectory(path); }

bool FaultPlatform::GetSystemDirectory(char* buffer, uint32_t size) { return inner_->GetSystemDirectory(buffer, size); }

uint32_t FaultPlatform::GetVersion() { return inner_->GetVersion(); }

int FaultPlatform::FileStatus(const char* path, FileStatusInfo* info) {
  return Faulted(kFaultStat, path) ? -1 : inner_->FileStatus(path, info);
}

int FaultPlatform::FileLink(const char* existing, const char* link_path) {
  return Faulted(kFaultLink, link_path) ? -1 : inner_->FileLink(existing, link_path);
}

FILE* FaultPlatform::FileOpenNoFollow(const char* path) {
  return Faulted(kFaultOpen, path) ? nullptr : inner_->FileOpenNoFollow(path);
}

int FaultPlatform::FileSyncPath(const char* path) { return Faulted(kFaultSync, path) ? -1 : inner_->FileSyncPath(path); }

int FaultPlatform::FileSystemSync(const char* path) {
  return Faulted(kFaultSync, path) ? -1 : inner_->FileSystemSync(path);
}

int FaultPlatform::DirectoryRemove(const char* path) {
  return Faulted(kFaultRmdir, path) ? -1 : inner_->DirectoryRemove(path);
}

// On a fault names is left as the caller passed it.
int FaultPlatform::DirectoryList(const char* path, std::vector<std::string>* names) {
  return Faulted(kFaultList, path) ? -1 : inner_->DirectoryList(path, names);
}

// Starting programs, the registry, version resources and events have no fault class, so these
// calls pass through without being counted.
bool FaultPlatform::StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                                 uint32_t* exit_code) {
  return inner_->StartAndWait(command_line, work_dir, no_window, exit_code);
}

bool FaultPlatform::StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) {
  return inner_->StartDetached(command_line, work_dir, process_id);
}

int FaultPlatform::CommandFirstLine(const char* command_line, char* line, int size, int* error) {
  return inner_->CommandFirstLine(command_line, line, size, error);
}

void FaultPlatform::Sleep(uint32_t milliseconds) { inner_->Sleep(milliseconds); }

long FaultPlatform::RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) {
  return inner_->RegistryOpen(parent, sub_key, key);
}

long FaultPlatform::RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) {
  return inner_->RegistryEnumKey(key, index, name, name_length);
}

long FaultPlatform::RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type,
                                       unsigned char* data, uint32_t* size) {
  return inner_->RegistryQueryValue(key, value_name, type, data, size);
}

void FaultPlatform::RegistryClose(RegistryKey key) { inner_->RegistryClose(key); }

uint32_t FaultPlatform::VersionInfoSize(const char* path) { return inner_->VersionInfoSize(path); }

bool FaultPlatform::VersionInfoRead(const char* path, uint32_t size, void* block) {
  return inner_->VersionInfoRead(path, size, block);
}

bool FaultPlatform::VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) {
  return inner_->VersionInfoQuery(block, sub_block, item, length);
}

PlatformHandle FaultPlatform::EventOpen(const char* name) { return inner_->EventOpen(name); }

bool FaultPlatform::EventSet(PlatformHandle event) { return inner_->EventSet(event); }

void FaultPlatform::HandleClose(PlatformHandle handle) { inner_->HandleClose(handle); }

// This and the next four service calls drop the code of an earlier faulted CreateDirectory before
// they run. Without that, GetLastError would explain a failed service call with the directory's
// code.
PlatformHandle FaultPlatform::ServiceManagerOpen(bool full_access) {
  own_last_error_ = false;
  return inner_->ServiceManagerOpen(full_access);
}

PlatformHandle FaultPlatform::ServiceOpen(PlatformHandle manager, const char* name, bool full_access) {
  own_last_error_ = false;
  return inner_->ServiceOpen(manager, name, full_access);
}

bool FaultPlatform::ServiceQueryState(PlatformHandle service, uint32_t* state) {
  own_last_error_ = false;
  return inner_->ServiceQueryState(service, state);
}

bool FaultPlatform::ServiceControlStop(PlatformHandle service) {
  own_last_error_ = false;
  return inner_->ServiceControlStop(service);
}

bool FaultPlatform::ServiceStart(PlatformHandle service) {
  own_last_error_ = false;
  return inner_->ServiceStart(service);
}

void FaultPlatform::ServiceClose(PlatformHandle handle) { inner_->ServiceClose(handle); }

// Answers with the kept code only while a faulted CreateDirectory is the latest call that set it;
// otherwise the inner platform knows best.
uint32_t FaultPlatform::GetLastError() { return own_last_error_ ? last_error_ : inner_->GetLastError(); }

void* FaultPlatform::BlockAlloc(size_t size) { return inner_->BlockAlloc(size); }

void FaultPlatform::BlockFree(void* block) { inner_->BlockFree(block); }

void FaultPlatform::KeepFreedMemory() { inner_->KeepFreedMemory(); }

// A scripted failure is reported as one in the create step, with no lock taken. The holder and
// was_stale are not set then, so they mean nothing after -1.
int FaultPlatform::LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                                   LockFileStep* step) {
  if (!Faulted(kFaultLock, path)) return inner_->LockFileAcquire(path, lock, holder, was_stale, step);
  *step = kLockStepCreate;
  return -1;
}

// A removal that fails is reported as the platform reports an unlink
// refused; the lock is let go all the same, as the platform always lets it
// go (a process may take the same lock again, as the catalog's is).
bool FaultPlatform::LockFileRelease(PlatformHandle lock) {
  // The answer is kept aside so that the release runs in either case. Joined into one condition
  // with the fault first, && would skip the release and leave the lock held.
  bool faulted = Faulted(kFaultRemove, "lock file");
  bool removed = inner_->LockFileRelease(lock);
  return removed && !faulted;
}

bool FaultPlatform::StreamIsConsole(int stream) { return inner_->StreamIsConsole(stream); }

int FaultPlatform::ConsoleColumns() { return inner_->ConsoleColumns(); }

bool FaultPlatform::ConsoleLineControl() { return inner_->ConsoleLineControl(); }

void FaultPlatform::CancelRequestsCatch(void (*on_cancel)(int request)) { inner_->CancelRequestsCatch(on_cancel); }

FILE* FaultPlatform::FileAppendNoFollow(const char* path) {
  return Faulted(kFaultOpen, path) ? nullptr : inner_->FileAppendNoFollow(path);
}

bool FaultPlatform::ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                               std::string* error) {
  return inner_->ChildStart(program, argument, work_dir, child, error);
}

long FaultPlatform::ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) {
  return inner_->ChildRead(child, stream, buffer, size);
}

// Shares the write class with the file writes. On a fault the child receives none of the data.
bool FaultPlatform::ChildWrite(ChildHandle child, const char* data, size_t size) {
  return Faulted(kFaultWrite, data, size) ? false : inner_->ChildWrite(child, data, size);
}

unsigned FaultPlatform::ChildWait(ChildHandle child, unsigned streams, int timeout_ms) {
  return inner_->ChildWait(child, streams, timeout_ms);
}

void FaultPlatform::ChildGather(ChildHandle child) { inner_->ChildGather(child); }

bool FaultPlatform::ChildEnded(ChildHandle child, ChildEnd* end) { return inner_->ChildEnded(child, end); }

void FaultPlatform::ChildKill(ChildHandle child) { inner_->ChildKill(child); }

bool FaultPlatform::ChildEndGroup(ChildHandle child, int wait_ms) { return inner_->ChildEndGroup(child, wait_ms); }

void FaultPlatform::ChildClose(ChildHandle child) { inner_->ChildClose(child); }

int FaultPlatform::InputWait() { return inner_->InputWait(); }

void FaultPlatform::CancelRequestsHold() { inner_->CancelRequestsHold(); }

int64_t FaultPlatform::MonotonicMilliseconds() { return inner_->MonotonicMilliseconds(); }
bool FaultPlatform::LocalTimeNow(LocalTime* now) { return inner_->LocalTimeNow(now); }

uint32_t FaultPlatform::ChildProcessId(ChildHandle child) { return inner_->ChildProcessId(child); }

bool FaultPlatform::ChildMark(ChildHandle child, ProcessMark* mark) { return inner_->ChildMark(child, mark); }

int FaultPlatform::MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) {
  return inner_->MarkedProcesses(mark, end, wait_ms, left);
}

std::string FaultPlatform::SignalText(int number) { return inner_->SignalText(number); }

bool FaultPlatform::ProgramPath(char* buffer, size_t size) { return inner_->ProgramPath(buffer, size); }

PathKind FaultPlatform::PathKindFollow(const char* path) { return inner_->PathKindFollow(path); }

ProgramState FaultPlatform::ProgramCheck(const char* path) { return inner_->ProgramCheck(path); }

unsigned FaultPlatform::ProcessorCount() { return inner_->ProcessorCount(); }

int FaultPlatform::FileIdentify(const char* path, FileIdentity* identity) {
  return Faulted(kFaultStat, path) ? -1 : inner_->FileIdentify(path, identity);
}

// An open stream has no path at hand, so the trace gets a fixed label, as it does for the
// directory handles in DirList and DirSync.
int FaultPlatform::FileIdentifyOpen(FILE* file, FileIdentity* identity) {
  return Faulted(kFaultStat, "open file") ? -1 : inner_->FileIdentifyOpen(file, identity);
}

// Directories opened by handle count in the open class along with files, so both move the number
// of the open that is to fail.
DirectoryHandle FaultPlatform::DirOpen(DirectoryHandle parent, const char* name) {
  return Faulted(kFaultOpen, name) ? nullptr : inner_->DirOpen(parent, name);
}

void FaultPlatform::DirClose(DirectoryHandle dir) { inner_->DirClose(dir); }

int FaultPlatform::DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) {
  return Faulted(kFaultStat, name) ? -1 : inner_->DirStatus(dir, name, info);
}

// Same class as CreateDirectory, but the failure is told by errno alone and the kept last-error
// code is not touched.
int FaultPlatform::DirMake(DirectoryHandle dir, const char* name, unsigned permissions) {
  return Faulted(kFaultMkdir, name) ? -1 : inner_->DirMake(dir, name, permissions);
}

FILE* FaultPlatform::DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) {
  return Faulted(kFaultOpen, name) ? nullptr : inner_->DirCreateFile(dir, name, mode, permissions);
}

int FaultPlatform::DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                             const FileStatusInfo* expected) {
  return Faulted(kFaultRename, to_name) ? -1 : inner_->DirRename(from, from_name, to, to_name, expected);
}

// The flag picks the class, so a fault set for remove leaves directories alone and one set for
// rmdir leaves files alone.
int FaultPlatform::DirRemove(DirectoryHandle dir, const char* name, bool directory) {
  return Faulted(directory ? kFaultRmdir : kFaultRemove, name) ? -1 : inner_->DirRemove(dir, name, directory);
}

int FaultPlatform::DirList(DirectoryHandle dir, std::vector<std::string>* names) {
  return Faulted(kFaultList, "held directory") ? -1 : inner_->DirList(dir, names);
}

int FaultPlatform::DirSync(DirectoryHandle dir) { return Faulted(kFaultSync, "held directory") ? -1 : inner_->DirSync(dir); }

int FaultPlatform::DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) {
  return Faulted(kFaultLink, to_name) ? -1 : inner_->DirLink(from, from_name, to, to_name);
}

FILE* FaultPlatform::DirOpenFile(DirectoryHandle dir, const char* name) {
  return Faulted(kFaultOpen, name) ? nullptr : inner_->DirOpenFile(dir, name);
}

std::string FaultPlatform::ErrorText(int error) { return inner_->ErrorText(error); }

// For the code of the last faulted CreateDirectory the text comes from its errno. EROFS, for one,
// becomes kErrorAccessDenied, and the text for that code could not tell it from EACCES. A kept
// errno of 0 means no such fault has happened.
std::string FaultPlatform::LastErrorText(uint32_t code) {
  if (last_error_errno_ != 0 && code == last_error_) return inner_->ErrorText(last_error_errno_);
  return inner_->LastErrorText(code);
}

bool FaultPlatform::EnvironmentValue(const char* name, char* buffer, size_t size) {
  return inner_->EnvironmentValue(name, buffer, size);
}

// --- test points ---

namespace {

// Null means no hook is set, and TestPoint then does nothing with it.
void (*g_point_hook)(const char*, void*) = nullptr;
void* g_point_context = nullptr;

}  // namespace

// A null hook takes the current one away. The context is handed back as given, so it must stay
// valid until then.
void TestPointSet(void (*hook)(const char* name, void* context), void* context) {
  g_point_hook = hook;
  g_point_context = context;
}

// Runs the hook if there is one. With the switch built in, it also runs the program named in
// KELVANE_TEST_POINT_RUN when KELVANE_TEST_POINT equals this name, which lets something outside
// act at exactly this moment.
void TestPoint(const char* name) {
  if (g_point_hook) g_point_hook(name, g_point_context);
#if KELVANE_FAULT_SWITCH
  static bool done = false;
  const char* point = getenv("KELVANE_TEST_POINT");
  const char* program = getenv("KELVANE_TEST_POINT_RUN");
  if (done || !point || !program || strcmp(point, name) != 0) return;
  // Set before the start, so the program runs at most once in the process even if the point is
  // passed in a loop or the start fails.
  done = true;
  uint32_t code = 0;
  // Quoted, so that a path with spaces stays one word of the command line.
  std::string line = std::string("\"") + program + "\"";
  // Goes to the real platform whatever is installed, and waits, so the program's work is done
  // before the code at the point goes on. Its exit code is not used.
  RealPlatform().StartAndWait(line.c_str(), nullptr, true, &code);
#endif
}

// --- the switch ---

#if KELVANE_FAULT_SWITCH

namespace {

// These three are globals because WriteCounts runs from atexit and can take no arguments.
FaultPlatform* g_switch = nullptr;
std::string g_program;
std::string g_counts_path;

// Appends, so several programs can share one file, each line naming its own. It uses fopen
// directly and not the platform, so writing the counts neither changes them nor runs into a fault.
// Classes never called are written with 0.
void WriteCounts() {
  FILE* out = fopen(g_counts_path.c_str(), "a");
  if (!out) return;
  for (int i = 0; i < kFaultClasses; ++i) fprintf(out, "%s %s %d\n", g_program.c_str(), kClassNames[i], g_switch->Calls(static_cast<FaultClass>(i)));
  fclose(out);
}

// One PROGRAM:CLASS:N[+]:ERRNO; false when it is not for program or not one.
bool ParseFault(const std::string& text, const char* program, FaultClass* which, int* n, bool* and_after,
                int* error) {
  // For "prog:write:3+:ENOSPC" the colons are at 4, 10 and 13. A missing colon passes npos on to
  // those after it, so testing c covers all three.
  size_t a = text.find(':');
  size_t b = a == std::string::npos ? a : text.find(':', a + 1);
  size_t c = b == std::string::npos ? b : text.find(':', b + 1);
  if (c == std::string::npos || text.compare(0, a, program) != 0 || a != strlen(program)) return false;
  if (!FaultClassNamed(text.substr(a + 1, b - a - 1), which)) return false;
  // atoi stops at the plus sign, so "3+" gives 3 with and_after set. Text that is no number gives
  // 0 and is refused below.
  std::string count = text.substr(b + 1, c - b - 1);
  *and_after = !count.empty() && count.back() == '+';
  *n = atoi(count.c_str());
  return *n > 0 && FaultErrnoNamed(text.substr(c + 1), error);
}

}  // namespace

// Unless one of the three variables is set and not empty, nothing is installed and the platform
// stays as it was. Counts or a trace alone also install the wrapper, which then fails nothing.
void FaultSwitchInstall(const char* program) {
  const char* faults = getenv("KELVANE_FAULT");
  const char* counts = getenv("KELVANE_FAULT_COUNTS");
  const char* trace = getenv("KELVANE_FAULT_TRACE");
  if ((!faults || !*faults) && (!counts || !*counts) && (!trace || !*trace)) return;
  g_switch = new FaultPlatform(&RealPlatform());  // lives as long as the process
  g_program = program;
  std::string list = faults ? faults : "";
  // Takes the list apart at the commas; the last entry has none after it and runs to the end of
  // the string.
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    FaultClass which;
    int n = 0, error = 0;
    bool and_after = false;
    // An entry for another program or in the wrong form is passed over, so one variable can serve
    // several programs. No call has been counted yet, so N is the number of the call in this
    // process.
    if (ParseFault(list.substr(start, end - start), program, &which, &n, &and_after, &error))
      g_switch->FailAt(which, n, error, and_after);
    start = end + 1;
  }
  SetPlatform(g_switch);
  if (trace && *trace) {
#ifdef _WIN32
    FILE* out = fopen(trace, "a");
#else
    FILE* out = fopen(trace, "ae");  // not handed to the children
#endif
    // If the trace can't be opened, the program runs on without one and its faults still apply.
    if (out) g_switch->TraceTo(out, program);
  }
  if (counts && *counts) {
    // Copied into a string, because the text getenv returned may not last until the exit handler
    // runs.
    g_counts_path = counts;
    atexit(WriteCounts);
  }
}

#else

// Without the switch the environment has no effect, and callers need no condition of their own
// around the call.
void FaultSwitchInstall(const char*) {}

#endif
