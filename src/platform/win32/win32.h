// The Win32 implementation of the platform, shared by the files of
// platform/win32 only: Win32Platform, whose methods are in the file of their
// concern, and the error mapping they all use (platform.cc).
#pragma once

#include "platform/platform.h"
#include "platform/win32/child.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <shellapi.h>
#include <winver.h>

// windows.h maps these names to their A/W forms; Platform's methods of the
// same names must stay as the portable code sees them.
#undef CreateDirectory
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef GetSystemDirectory

// A directory held open: its handle shares no deletion, so neither it nor
// (NTFS refuses to move a folder with an open handle inside) a folder above
// it can be renamed or removed while it is held; names in it are used by
// its path, which thus keeps naming it.
struct DirectoryHandleTag {
  HANDLE handle;
  std::string path;
};

namespace win32_platform {

// The last-error code right after the most recent platform call that the
// logic may ask about, kept apart so that the C library's own calls in
// between (logging, formatting) cannot change it.
extern thread_local uint32_t g_last_error;

uint32_t KeepLastError();

int ErrnoFromWindowsError(DWORD error);

// errno for the journal's file calls, which tell a few more cases apart
// than ErrnoFromWindowsError does.
int FailWithLastError();

}  // namespace win32_platform

class Win32Platform : public Platform {
 public:
  // platform.cc
  void PrepareStandardStreams() override;
  bool StandardStreamWrite(int stream, const void* data, size_t size) override;
  FILE* FileOpen(const char* path, const char* mode) override;
  int FileClose(FILE* file) override;
  size_t FileRead(void* buffer, size_t size, FILE* file) override;
  char* FileGets(char* buffer, int size, FILE* file) override;
  size_t FileWrite(const void* buffer, size_t size, FILE* file) override;
  bool FileEof(FILE* file) override;
  bool FileError(FILE* file) override;
  void FileClearError(FILE* file) override;
  int FileSeek(FILE* file, int64_t offset, int whence) override;
  int64_t FileTell(FILE* file) override;
  int FileTruncate(FILE* file, int64_t size) override;
  int FileSync(FILE* file) override;
  int64_t FileSize(const char* path) override;
  PathKind PathKindNoFollow(const char* path) override;
  int FileReplace(const char* from, const char* to) override;
  int FileRemove(const char* path) override;
  FILE* FileCreateExclusive(const char* path, const char* mode, unsigned) override;
  int FileFlush(FILE* file) override;
  int DirectorySync(const char*) override;
  int FileGetMode(const char*, uint32_t*) override;
  bool RandomBytes(void* buffer, size_t size) override;
  bool CreateDirectory(const char* path, uint32_t* last_error) override;
  bool RemoveTree(const char* path) override;
  bool GetCurrentDirectory(char* buffer, uint32_t size) override;
  bool SetCurrentDirectory(const char* path) override;
  bool GetSystemDirectory(char* buffer, uint32_t size) override;
  uint32_t GetVersion() override;
  uint32_t GetLastError() override;
  void* BlockAlloc(size_t size) override;
  void BlockFree(void* block) override;
  void KeepFreedMemory() override;
  std::string ErrorText(int error) override;
  std::string LastErrorText(uint32_t code) override;
  unsigned ProcessorCount() override;
  bool EnvironmentValue(const char* name, char* buffer, size_t size) override;

  // file_system.cc
  int FileStatus(const char* path, FileStatusInfo* info) override;
  int FileLink(const char* existing, const char* link_path) override;
  FILE* FileOpenNoFollow(const char* path) override;
  int FileSyncPath(const char* path) override;
  int FileSystemSync(const char* path) override;
  int DirectoryRemove(const char* path) override;
  int DirectoryList(const char* path, std::vector<std::string>* names) override;
  FILE* FileAppendNoFollow(const char* path) override;
  bool ProgramPath(char* buffer, size_t size) override;
  PathKind PathKindFollow(const char* path) override;
  int FileIdentify(const char* path, FileIdentity* identity) override;
  int FileIdentifyOpen(FILE* file, FileIdentity* identity) override;
  ProgramState ProgramCheck(const char* path) override;

  // directory.cc
  DirectoryHandle DirOpen(DirectoryHandle parent, const char* name) override;
  void DirClose(DirectoryHandle dir) override;
  int DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) override;
  int DirMake(DirectoryHandle dir, const char* name, unsigned) override;
  FILE* DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) override;
  int DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                const FileStatusInfo* expected) override;
  int DirRemove(DirectoryHandle dir, const char* name, bool directory) override;
  int DirList(DirectoryHandle dir, std::vector<std::string>* names) override;
  int DirSync(DirectoryHandle) override;
  int DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) override;
  FILE* DirOpenFile(DirectoryHandle dir, const char* name) override;

  // process.cc
  bool StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                    uint32_t* exit_code) override;
  bool StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) override;
  int CommandFirstLine(const char* command_line, char* line, int size, int* error) override;
  void Sleep(uint32_t milliseconds) override;
  bool ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                  std::string* error) override;
  long ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) override;
  bool ChildWrite(ChildHandle child, const char* data, size_t size) override;
  unsigned ChildWait(ChildHandle child, unsigned streams, int timeout_ms) override;
  void ChildGather(ChildHandle) override;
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

  // registry.cc
  long RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) override;
  long RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) override;
  long RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type, unsigned char* data,
                          uint32_t* size) override;
  void RegistryClose(RegistryKey key) override;
  uint32_t VersionInfoSize(const char* path) override;
  bool VersionInfoRead(const char* path, uint32_t size, void* block) override;
  bool VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) override;

  // console.cc
  bool StreamIsConsole(int stream) override;
  int ConsoleColumns() override;
  bool ConsoleLineControl() override;
  void CancelRequestsCatch(void (*on_cancel)(int request)) override;
  std::string SignalText(int number) override;

  // service.cc
  int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                      LockFileStep* step) override;
  bool LockFileRelease(PlatformHandle lock) override;
  PlatformHandle EventOpen(const char* name) override;
  bool EventSet(PlatformHandle event) override;
  void HandleClose(PlatformHandle handle) override;
  PlatformHandle ServiceManagerOpen(bool full_access) override;
  PlatformHandle ServiceOpen(PlatformHandle manager, const char* name, bool full_access) override;
  bool ServiceQueryState(PlatformHandle service, uint32_t* state) override;
  bool ServiceControlStop(PlatformHandle service) override;
  bool ServiceStart(PlatformHandle service) override;
  void ServiceClose(PlatformHandle handle) override;
};
