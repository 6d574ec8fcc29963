// A platform that passes every call to another one, except the Nth call of
// a chosen class, which fails with a chosen errno and does nothing, as a
// system call refused by the kernel would. It counts the calls of each
// class, so that a test can fail each of them in turn.
//
// The programs of a test build (CMake option KELVANE_FAULT_SWITCH) put one
// over the real platform when the environment asks for it:
//   KELVANE_FAULT=PROGRAM:CLASS:N:ERRNO   e.g. kelvane:write:3:ENOSPC;
//                                         N+ fails the Nth call and every later one
//   KELVANE_FAULT_COUNTS=FILE             each program appends
//                                         "PROGRAM CLASS COUNT" lines at its end
//   KELVANE_FAULT_TRACE=FILE              each call of a class appends
//                                         "PROGRAM CLASS N WHAT" (a path, or
//                                         the first line of what is written)
// Several faults are separated by commas. Builds without the option (the
// packages) have no switch.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

enum FaultClass : int {
  kFaultWrite,   // FileWrite, ChildWrite: the dialogue, the log, every file's bytes
  kFaultFlush,   // FileFlush
  kFaultSync,    // FileSync, FileSyncPath, DirectorySync, FileSystemSync, DirSync
  kFaultClose,   // FileClose: the stream is closed, the result is a failure
  kFaultOpen,    // FileOpen, FileCreateExclusive, FileOpenNoFollow, FileAppendNoFollow, DirOpen, DirCreateFile, DirOpenFile
  kFaultRename,  // FileReplace, DirRename
  kFaultLink,    // FileLink, DirLink
  kFaultRemove,  // FileRemove, DirRemove of a file
  kFaultRmdir,   // DirectoryRemove, RemoveTree, DirRemove of a directory
  kFaultMkdir,   // CreateDirectory, DirMake
  kFaultList,    // DirectoryList, DirList
  kFaultStat,    // FileStatus, DirStatus, FileIdentify*
  kFaultLock,    // LockFileAcquire
  kFaultClasses,
};

// "write", "flush", ...; null for no class.
const char* FaultClassName(int which);
// The class of a name; false for none.
bool FaultClassNamed(const std::string& name, FaultClass* which);
// ENOSPC, EIO, EACCES, EPERM, ... by name or number; false for none.
bool FaultErrnoNamed(const std::string& name, int* error);

class FaultPlatform : public Platform {
 public:
  explicit FaultPlatform(Platform* inner) : inner_(inner) {}

  // The nth call of the class from now on (1: the next) fails with error,
  // and with and_after every later one too; n <= 0 takes the fault back.
  void FailAt(FaultClass which, int n, int error, bool and_after = false);
  // Calls of the class so far, those that failed included.
  int Calls(FaultClass which) const { return calls_[which]; }
  // Faults that have happened.
  int fired = 0;
  // Each call of a class from now on appends a line to trace (null: none).
  void TraceTo(FILE* trace, const std::string& program);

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
  FILE* FileCreateExclusive(const char* path, const char* mode, unsigned permissions) override;
  int FileFlush(FILE* file) override;
  int DirectorySync(const char* path) override;
  bool RandomBytes(void* buffer, size_t size) override;
  int FileGetMode(const char* path, uint32_t* mode) override;
  bool CreateDirectory(const char* path, uint32_t* last_error) override;
  bool RemoveTree(const char* path) override;
  bool GetCurrentDirectory(char* buffer, uint32_t size) override;
  bool SetCurrentDirectory(const char* path) override;
  bool GetSystemDirectory(char* buffer, uint32_t size) override;
  uint32_t GetVersion() override;
  int FileStatus(const char* path, FileStatusInfo* info) override;
  int FileLink(const char* existing, const char* link_path) override;
  FILE* FileOpenNoFollow(const char* path) override;
  int FileSyncPath(const char* path) override;
  int FileSystemSync(const char* path) override;
  int DirectoryRemove(const char* path) override;
  int DirectoryList(const char* path, std::vector<std::string>* names) override;
  bool StartAndWait(const char* command_line, const char* work_dir, bool no_window, uint32_t* exit_code) override;
  bool StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) override;
  int CommandFirstLine(const char* command_line, char* line, int size, int* error) override;
  void Sleep(uint32_t milliseconds) override;
  long RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) override;
  long RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) override;
  long RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type, unsigned char* data,
                          uint32_t* size) override;
  void RegistryClose(RegistryKey key) override;
  uint32_t VersionInfoSize(const char* path) override;
  bool VersionInfoRead(const char* path, uint32_t size, void* block) override;
  bool VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) override;
  PlatformHandle EventOpen(const char* name) override;
  bool EventSet(PlatformHandle event) override;
  void HandleClose(PlatformHandle handle) override;
  PlatformHandle ServiceManagerOpen(bool full_access) override;
  PlatformHandle ServiceOpen(PlatformHandle manager, const char* name, bool full_access) override;
  bool ServiceQueryState(PlatformHandle service, uint32_t* state) override;
  bool ServiceControlStop(PlatformHandle service) override;
  bool ServiceStart(PlatformHandle service) override;
  void ServiceClose(PlatformHandle handle) override;
  uint32_t GetLastError() override;
  void* BlockAlloc(size_t size) override;
  void BlockFree(void* block) override;
  void KeepFreedMemory() override;
  int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                      LockFileStep* step) override;
  bool LockFileRelease(PlatformHandle lock) override;
  bool StreamIsConsole(int stream) override;
  int ConsoleColumns() override;
  bool ConsoleLineControl() override;
  void CancelRequestsCatch(void (*on_cancel)(int request)) override;
  FILE* FileAppendNoFollow(const char* path) override;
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
  int InputWait() override;
  void CancelRequestsHold() override;
  int64_t MonotonicMilliseconds() override;
  bool LocalTimeNow(LocalTime* now) override;
  uint32_t ChildProcessId(ChildHandle child) override;
  bool ChildMark(ChildHandle child, ProcessMark* mark) override;
  int MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) override;
  std::string SignalText(int number) override;
  bool ProgramPath(char* buffer, size_t size) override;
  PathKind PathKindFollow(const char* path) override;
  ProgramState ProgramCheck(const char* path) override;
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
  std::string ErrorText(int error) override;
  std::string LastErrorText(uint32_t code) override;
  bool EnvironmentValue(const char* name, char* buffer, size_t size) override;
  int FileIdentify(const char* path, FileIdentity* identity) override;
  int FileIdentifyOpen(FILE* file, FileIdentity* identity) override;

 private:
  // True, with errno set, when this call of the class is the one to fail.
  bool Faulted(FaultClass which, const char* what = "", size_t size = std::string::npos);

  Platform* inner_;
  int calls_[kFaultClasses] = {};
  int fail_at_[kFaultClasses] = {};  // the call number that fails; 0: none
  int fail_errno_[kFaultClasses] = {};
  bool fail_on_[kFaultClasses] = {};  // the calls after that one fail too
  std::set<FILE*> failed_streams_;  // their last write failed here: FileError says so
  uint32_t last_error_ = 0;         // set by a failed CreateDirectory
  int last_error_errno_ = 0;        // the errno it stands for
  bool own_last_error_ = false;
  FILE* trace_ = nullptr;
  std::string program_;
};

// Named points in the code where a test acts while a run is under way (a
// file swapped between a check and a use). A unit test sets a hook; a whole
// run of a test build names a point and a program for it:
//   KELVANE_TEST_POINT=NAME   KELVANE_TEST_POINT_RUN=PROGRAM
// and the program is started, and waited for, the first time NAME is
// reached. Nothing happens otherwise.
void TestPoint(const char* name);
// The hook for every point (null: none); it gets the point's name.
void TestPointSet(void (*hook)(const char* name, void* context), void* context);

// Puts a FaultPlatform over the real platform when KELVANE_FAULT names this
// program, and writes its counts where KELVANE_FAULT_COUNTS says when the
// program ends. Does nothing in builds without the switch.
void FaultSwitchInstall(const char* program);
