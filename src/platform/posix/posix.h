// The POSIX implementation of the platform: a Windows view of the host.
// Shared by the files of platform/posix only.
#pragma once

#include <string>

#include "platform/platform.h"

// Every backslash becomes a forward slash on the way to the host.
std::string PosixHostPath(const char* windows_path);
// Every forward slash becomes a backslash on the way to the logic.
void PosixWindowsPath(char* host_path);

// The last-error code of this thread's most recent failing call.
void PosixSetLastError(uint32_t error);
// The Windows error that the logic tells apart for an errno; any other
// errno comes out as 1000000 + errno, clear of every Windows code.
uint32_t PosixWindowsError(int error);

// The self-pipe that SIGCHLD and the cancel requests write to, made once;
// false (errno set) when it cannot be made. PosixWake is async-signal-safe:
// cancel marks a cancel request for the next wait.
bool PosixWakeOpen();
void PosixWake(bool cancel);

// Implements Platform with the host's own calls; the groups below name the source files that hold
// the methods. The class declares no data members: what has to be remembered, such as the
// last-error code, lives in those files and would be shared by every instance. RealPlatform hands
// out the single instance that Plat() falls back on. Since path conversion changes only
// backslashes, a path already in host form passes through as it is.
class PosixPlatform : public Platform {
 public:
  // Has to run before anything is read from stdin or written to stdout, because setvbuf may only
  // be used on a stream not yet touched.
  void PrepareStandardStreams() override;
  // Stream 2 is stderr; any other number goes to stdout.
  bool StandardStreamWrite(int stream, const void* data, size_t size) override;

  FILE* FileOpen(const char* path, const char* mode) override;
  // The stream is gone even when this fails. Buffered data is written here, so a nonzero result
  // can mean lost output.
  int FileClose(FILE* file) override;
  // A count below size means end of file or an error; FileEof and FileError tell which.
  size_t FileRead(void* buffer, size_t size, FILE* file) override;
  // Reads at most size - 1 characters and keeps the newline; a line without one was cut by the
  // buffer or ended the file.
  char* FileGets(char* buffer, int size, FILE* file) override;
  size_t FileWrite(const void* buffer, size_t size, FILE* file) override;
  bool FileEof(FILE* file) override;
  bool FileError(FILE* file) override;
  void FileClearError(FILE* file) override;
  // On a stream opened for both reading and writing, a seek is also what allows the change from
  // one to the other.
  int FileSeek(FILE* file, int64_t offset, int whence) override;
  int64_t FileTell(FILE* file) override;
  // Does not move the position. After a cut to 40 bytes with the position at 100, the next write
  // lands at 100 and bytes 40 to 99 read as zeros, unless FileSeek comes first.
  int FileTruncate(FILE* file, int64_t size) override;
  int FileSync(FILE* file) override;
  // Follows links, and gives -1 with errno set when the path cannot be read.
  int64_t FileSize(const char* path) override;
  // kPathUnknown means the lookup itself failed, with the reason in errno; it must not be taken
  // for kPathMissing.
  PathKind PathKindNoFollow(const char* path) override;
  // Replaces an existing target in one step, within one file system only. For the change to
  // outlast a power cut, the order is FileSync on the new file, FileReplace, then DirectorySync on
  // the directory.
  int FileReplace(const char* from, const char* to) override;
  // Removes a link and not its target, and also an empty directory.
  int FileRemove(const char* path) override;
  // The file gets exactly these permissions whatever the umask. Null means that errno tells why
  // and that no new file is left behind.
  FILE* FileCreateExclusive(const char* path, const char* mode, unsigned permissions) override;
  // Hands buffered bytes to the kernel, where they outlast the process but not a power cut;
  // FileSync covers that.
  int FileFlush(FILE* file) override;
  int DirectorySync(const char* path) override;
  // After false the buffer may be partly filled and must not be used.
  bool RandomBytes(void* buffer, size_t size) override;
  int FileGetMode(const char* path, uint32_t* mode) override;

  // last_error is written on success and on failure, so it may not be null. Missing parents are
  // not made.
  bool CreateDirectory(const char* path, uint32_t* last_error) override;
  // Stops at the first entry it cannot remove, so false can leave part of the tree gone. A missing
  // or empty path gives false too.
  bool RemoveTree(const char* path) override;
  // size includes the terminator: "/tmp" needs 5 bytes and comes back as "\tmp".
  bool GetCurrentDirectory(char* buffer, uint32_t size) override;
  // Changes the directory for the whole process, so relative paths on other threads move with it.
  bool SetCurrentDirectory(const char* path) override;
  bool GetSystemDirectory(char* buffer, uint32_t size) override;
  uint32_t GetVersion() override;

  // file_system.cc
  int FileStatus(const char* path, FileStatusInfo* info) override;
  int FileLink(const char* existing, const char* link_path) override;
  FILE* FileOpenNoFollow(const char* path) override;
  int FileSyncPath(const char* path) override;
  int FileSystemSync(const char* path) override;
  int DirectoryRemove(const char* path) override;
  int DirectoryList(const char* path, std::vector<std::string>* names) override;
  PathKind PathKindFollow(const char* path) override;
  ProgramState ProgramCheck(const char* path) override;
  bool ProgramPath(char* buffer, size_t size) override;
  int FileIdentify(const char* path, FileIdentity* identity) override;
  int FileIdentifyOpen(FILE* file, FileIdentity* identity) override;

  // process.cc
  bool StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                    uint32_t* exit_code) override;
  bool StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) override;
  int CommandFirstLine(const char* command_line, char* line, int size, int* error) override;
  void Sleep(uint32_t milliseconds) override;

  // registry.cc
  long RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) override;
  long RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) override;
  long RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type, unsigned char* data,
                          uint32_t* size) override;
  void RegistryClose(RegistryKey key) override;

  // version.cc
  uint32_t VersionInfoSize(const char* path) override;
  bool VersionInfoRead(const char* path, uint32_t size, void* block) override;
  bool VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) override;

  // console.cc
  bool StreamIsConsole(int stream) override;
  int ConsoleColumns() override;
  bool ConsoleLineControl() override;
  // on_cancel receives the signal's number and has to keep to what a signal handler may do, so it
  // must not allocate.
  void CancelRequestsCatch(void (*on_cancel)(int request)) override;
  FILE* FileAppendNoFollow(const char* path) override;
  std::string SignalText(int number) override;

  // child.cc
  bool ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                  std::string* error) override;
  long ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) override;
  bool ChildWrite(ChildHandle child, const char* data, size_t size) override;
  unsigned ChildWait(ChildHandle child, unsigned streams, int timeout_ms) override;
  void ChildGather(ChildHandle child) override;
  bool ChildEnded(ChildHandle child, ChildEnd* end) override;
  void ChildKill(ChildHandle child) override;
  bool ChildEndGroup(ChildHandle child, int wait_ms) override;
  void ChildClose(ChildHandle child) override;
  uint32_t ChildProcessId(ChildHandle child) override;
  bool ChildMark(ChildHandle child, ProcessMark* mark) override;
  int MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) override;
  int InputWait() override;
  void CancelRequestsHold() override;
  int64_t MonotonicMilliseconds() override;
  bool LocalTimeNow(LocalTime* now) override;

  // lock_file.cc
  int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                      LockFileStep* step) override;
  bool LockFileRelease(PlatformHandle lock) override;

  // event.cc
  PlatformHandle EventOpen(const char* name) override;
  bool EventSet(PlatformHandle event) override;
  void HandleClose(PlatformHandle handle) override;

  // service.cc
  PlatformHandle ServiceManagerOpen(bool full_access) override;
  PlatformHandle ServiceOpen(PlatformHandle manager, const char* name, bool full_access) override;
  bool ServiceQueryState(PlatformHandle service, uint32_t* state) override;
  bool ServiceControlStop(PlatformHandle service) override;
  bool ServiceStart(PlatformHandle service) override;
  void ServiceClose(PlatformHandle handle) override;
  // Success does not reset the code, so it means something only right after a failure on the same
  // thread.
  uint32_t GetLastError() override;

  void* BlockAlloc(size_t size) override;
  // Blocks of BlockAlloc must come back here and not go to free, since many lie inside the pool's
  // chunks.
  void BlockFree(void* block) override;

  // Applies to the whole process and helps only blocks asked for afterwards; without glibc it does
  // nothing.
  void KeepFreedMemory() override;
  // At least 1, even when the host gives no count.
  unsigned ProcessorCount() override;
  DirectoryHandle DirOpen(DirectoryHandle parent, const char* name) override;
  void DirClose(DirectoryHandle dir) override;
  int DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) override;
  int DirMake(DirectoryHandle dir, const char* name, unsigned permissions) override;
  FILE* DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) override;
  int DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                const FileStatusInfo* expected) override;
  int DirRemove(DirectoryHandle dir, const char* name, bool directory) override;
  int DirList(DirectoryHandle dir, std::vector<std::string>* names) override;
  int DirSync(DirectoryHandle dir) override;
  int DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) override;
  FILE* DirOpenFile(DirectoryHandle dir, const char* name) override;
  // Takes an errno; a code from GetLastError or CreateDirectory belongs in LastErrorText.
  std::string ErrorText(int error) override;
  // Best asked on the failing thread before another error is mapped there; later, a shared code
  // gets only its general text.
  std::string LastErrorText(uint32_t code) override;
  bool EnvironmentValue(const char* name, char* buffer, size_t size) override;
};
