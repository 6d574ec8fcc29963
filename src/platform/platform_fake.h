// A platform for tests: records the calls it gets, answers from scripted
// state, and sleeps on a clock that only advances when slept on. Files,
// directories and processes go to the real platform unless a hook or a
// failure switch says otherwise.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"

// Told of every sync that succeeds, for a model of what a crash of the
// machine keeps (power_loss_model.h).
class FakeDurability {
 public:
  virtual ~FakeDurability() = default;
  virtual void FileSynced(FILE* file) = 0;
  virtual void PathSynced(const char* path) = 0;
  virtual void DirectorySynced(const char* path) = 0;
  virtual void HandleSynced(DirectoryHandle dir) = 0;
  virtual void AllSynced() = 0;
};

class FakePlatform : public Platform {
 public:
  // Told of each sync that reached the host; null: nobody is.
  FakeDurability* durability = nullptr;

  // --- what happened ---
  std::vector<std::string> calls;  // e.g. "CreateDirectory C:\a", "Sleep 500"
  uint64_t now_ms = 0;
  LocalTime local_time{2026, 1, 2, 3, 4, 5, 0};
  int sleeps = 0;
  int open_handles = 0;        // events and service handles not yet closed
  int open_registry_keys = 0;  // registry keys not yet closed

  // --- files ---
  int writes = 0;
  // Bytes FileRead gave, from any thread, by the path FileOpen opened.
  std::map<std::string, uint64_t> bytes_read;
  int fail_write_at = 0;  // the Nth FileWrite from now fails with ENOSPC; 0 = never
  // Writes to these streams (a test's captured dialogue and log) are not
  // counted by the switches here, nor failed.
  std::set<FILE*> uncounted_streams;
  int fail_sync = 0;      // FileSync fails with EIO when set
  int fail_close_at = 0;  // the Nth FileClose from now closes the file but fails with EIO; 0 = never
  std::set<std::string> fail_open;  // paths whose FileOpen fails with EACCES
  int fail_create = 0;          // FileCreateExclusive fails with EACCES when set
  int fail_flush = 0;           // FileFlush fails with EFBIG when set
  int fail_replace = 0;         // FileReplace fails with EXDEV when set
  int fail_directory_sync = 0;  // DirectorySync fails with EINVAL when set
  std::vector<std::string> directory_syncs;  // the paths DirectorySync got, in order
  std::string random_bytes;  // what RandomBytes hands out before the real source

  // --- faults at the file seam, for the transaction journal's tests ---
  // Calls that change the disk, or may (FileOpen for writing, FileWrite,
  // FileSync, FileTruncate, FileReplace, FileRemove, CreateDirectory and the
  // journal's calls that write), are counted here.
  int changing_calls = 0;
  // Once this many changing calls were made, every later one fails with EIO
  // and changes nothing, as if the process had died there; -1: never.
  int crash_after = -1;
  // The Nth changing call from now (1: the next) fails once with EIO; 0: never.
  int fail_changing_at = 0;
  // Every call of a name here ("FileLink", "DirectoryList", ...) fails with
  // the errno given, changing or not.
  std::map<std::string, int> fail_calls;
  // Calls of a name here succeed without reaching the host.
  std::set<std::string> skip_calls;

  // --- lock files ---
  // Paths that another process holds a lock file at, with the first line of
  // its text: LockFileAcquire gives 0 for them. Other paths go to the real
  // platform; fail_calls["LockFileAcquire"] fails them at this step.
  std::map<std::string, std::string> lock_files_held_elsewhere;
  LockFileStep lock_file_fail_step = kLockStepCreate;

  // --- directories ---
  // Scripted CreateDirectory: last-error code per path (0 = created). Paths
  // not listed go to the real platform unless directories_are_fake is set,
  // in which case they fail with kErrorPathNotFound.
  std::map<std::string, uint32_t> create_directory_results;
  bool directories_are_fake = false;
  // Consulted before all of the above when set: the result, with the
  // last-error code through the second argument.
  std::function<bool(const char*, uint32_t*)> on_create_directory;
  // Non-empty: a simulated current directory. GetCurrentDirectory reports it
  // and SetCurrentDirectory changes it; the host's stays untouched.
  std::string current_directory;
  std::function<bool(const char*)> on_remove_tree;
  std::string system_directory;  // empty: the real one
  uint32_t version = 0x0A00;     // NT family

  // --- processes ---
  std::function<bool(const char*, const char*, uint32_t*)> on_start_and_wait;
  std::function<bool(const char*, const char*, uint32_t*)> on_start_detached;
  std::function<int(const char*, char*, int, int*)> on_command_first_line;
  std::function<void(uint32_t)> on_sleep;  // after the clock advanced

  // --- registry ---
  struct RegistryValue {
    uint32_t type;
    std::string data;  // without terminator for strings
  };
  struct RegistryKeyData {
    bool readable = true;
    std::vector<std::string> subkeys;  // names in enumeration order
    std::map<std::string, RegistryValue> values;
  };
  // Full key paths below the local-machine root ("SOFTWARE\Example"),
  // compared case-insensitively.
  std::map<std::string, RegistryKeyData> registry;
  void AddRegistryKey(const std::string& path, bool readable = true);
  void SetRegistryString(const std::string& key_path, const std::string& name, const std::string& value,
                         uint32_t type = kRegSz);

  // --- events ---
  std::set<std::string> events;  // names that exist (plain or "Global\...")
  std::map<std::string, int> event_sets;  // times each name was set
  std::function<void(const std::string&)> on_event_set;

  // --- services ---
  struct Service {
    uint32_t state = kServiceStopped;
    // Each query after the stop control is accepted: states to report
    // before the state settles (e.g. {StopPending, StopPending}).
    std::vector<uint32_t> states_after_stop;
    std::vector<uint32_t> states_after_start;
    // Each query, whatever was sent before, takes its state from here first.
    std::vector<uint32_t> query_states;
    uint32_t stop_error = 0;   // forced ControlService failure
    uint32_t start_error = 0;  // forced StartService failure (every attempt)
    // Each StartService attempt takes its outcome from here first: 0 starts
    // the service, anything else fails with that error.
    std::vector<uint32_t> start_results;
    bool query_fails = false;
    bool stop_sent = false;   // a stop control was accepted
    bool start_sent = false;  // a start was accepted
  };
  std::map<std::string, Service> services;
  uint32_t manager_open_error = 0;  // non-zero: ServiceManagerOpen fails with it
  uint32_t manager_full_open_error = 0;  // the same for full access only
  std::set<std::string> service_open_denied;  // ServiceOpen fails with access denied
  std::set<std::string> service_full_open_denied;  // the same for full access only
  // Service calls go to the real platform's service manager (the clock stays
  // fake); the scripted services above are then not used.
  bool host_services = false;
  uint32_t last_error = 0;

  // --- memory ---
  int block_allocs = 0;
  int fail_alloc_at = 0;  // the Nth BlockAlloc from now fails; 0 = never

  // --- the machine ---
  unsigned processor_count = 1;  // a machine of one processor unless a test says otherwise
  std::map<std::string, std::string> environment;  // the only variables EnvironmentValue finds

  // Platform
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
  bool StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                    uint32_t* exit_code) override;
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
  int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                      LockFileStep* step) override;
  bool LockFileRelease(PlatformHandle lock) override;
  // The console is the real one; FileAppendNoFollow takes fail_open and
  // the changing-call faults.
  bool StreamIsConsole(int stream) override;
  int ConsoleColumns() override;
  bool ConsoleLineControl() override;
  // Kept in cancel_handler; a test calls it as the system would.
  void CancelRequestsCatch(void (*on_cancel)(int request)) override;
  void (*cancel_handler)(int request) = nullptr;
  FILE* FileAppendNoFollow(const char* path) override;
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
  // Children go to the real platform; fail_calls["ChildStart"] refuses to
  // start one, with that errno's text.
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
  // The fake clock: now_ms, which only Sleep advances.
  int64_t MonotonicMilliseconds() override;
  // The fake wall clock: local_time, with now_ms's milliseconds added.
  bool LocalTimeNow(LocalTime* now) override;
  uint32_t ChildProcessId(ChildHandle child) override;
  // The real platform's.
  bool ChildMark(ChildHandle child, ProcessMark* mark) override;
  int MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) override;
  std::string SignalText(int number) override;
  // The real platform's; fail_calls["ProgramPath"] has no path to give,
  // fail_calls["PathKindFollow"] cannot tell (kPathUnknown, that errno),
  // fail_calls["ProgramCheck"] finds the program missing.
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
  // The real platform's; fail_calls["FileIdentify"] / ["FileIdentifyOpen"]
  // fail them, FileIdentify refuses the paths of fail_open as FileOpen does,
  // and on_identify (when set) may change what they give.
  int FileIdentify(const char* path, FileIdentity* identity) override;
  int FileIdentifyOpen(FILE* file, FileIdentity* identity) override;
  std::function<void(FileIdentity*)> on_identify;
  // Called with the call's name ("DirLink", "DirRename") and the name it
  // makes before it reaches the host: a test changes the disk there,
  // between a check and its use.
  std::function<void(const char* call, const char* to_name)> before_change;

  // Version resources: blocks handed out by path (the real platform when absent).
  std::map<std::string, std::map<std::string, std::string>> version_strings;  // path -> name -> text
  // The Translation words of a path in version_strings (default 0409 04b0);
  // an empty list leaves the Translation item out.
  std::map<std::string, std::vector<uint16_t>> version_translations;

 private:
  // The file counters and failure switches are shared with the backup's
  // worker threads.
  std::mutex files_mutex_;
  std::map<FILE*, std::string> opened_;  // what FileOpen opened, by stream
  struct Handle {
    enum Kind { kEvent, kManager, kService } kind;
    std::string name;
  };
  std::map<PlatformHandle, Handle> handles_;
  std::map<RegistryKey, std::string> keys_;
  uintptr_t next_handle_ = 0x1000;
  std::vector<uint16_t> translation_out_;
  std::map<std::string, RegistryKeyData>::iterator FindKey(const std::string& path);
  PlatformHandle NewHandle(Handle handle);
  // True, with errno set, when the call is to fail by the switches above.
  bool Faulted(const char* call, bool changing);
};

// Installs a FakePlatform for the lifetime of the object and restores the
// real platform afterwards.
class ScopedFakePlatform {
 public:
  ScopedFakePlatform() { SetPlatform(&fake_); }
  ~ScopedFakePlatform() { SetPlatform(nullptr); }
  FakePlatform* operator->() { return &fake_; }
  FakePlatform& operator*() { return fake_; }

 private:
  FakePlatform fake_;
};
