// The one seam between kelvane's logic and the operating system. Every file,
// directory, process, registry, version-resource, event and service operation
// goes through the process-wide Platform, shaped after the Windows calls the
// logic was written against. Paths handed in and out are Windows paths; a
// POSIX implementation converts at its own boundary.
//
// How a call says it failed, on every implementation (the real ones, the
// fake and the fault-injecting one):
// - Its result says that it failed -- false, null, -1, or a count short of
//   what was asked -- and errno says why, the host's own error mapped to
//   it; ErrorText gives the host's words for it. Each call below that
//   keeps to this says only "errno set".
// - Where the logic tells Windows' own codes apart, the code comes as
//   well: CreateDirectory's last_error (errno is set too), the registry's
//   results, and GetLastError after a service manager or event call (these
//   set no errno: nothing reads one there).
// - A result of 1 / 0 / -1 is for calls where 0 is an answer, not a
//   failure (LockFileAcquire: another holds it; CommandFirstLine: nothing
//   was read; InputWait: a cancel request came); -1 is the failure, with
//   errno.
// - ChildStart alone says why in words, since it has a program and a
//   folder to name.
// - A few calls say only whether, as nothing acts on more: RemoveTree,
//   GetCurrentDirectory, SetCurrentDirectory, GetSystemDirectory,
//   StartAndWait and StartDetached.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// Windows error codes that the logic tells apart.
enum : uint32_t {
  kErrorSuccess = 0,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorAccessDenied = 5,
  kErrorAlreadyExists = 183,
  kErrorMoreData = 234,
  kErrorNoMoreItems = 259,
  kErrorServiceAlreadyRunning = 1056,
  kErrorServiceDoesNotExist = 1060,
  kErrorServiceNotActive = 1062,
};

// Registry value types.
enum : uint32_t { kRegSz = 1, kRegExpandSz = 2, kRegBinary = 3, kRegDword = 4 };

// Service states as the service manager reports them.
enum : uint32_t {
  kServiceStopped = 1,
  kServiceStartPending = 2,
  kServiceStopPending = 3,
  kServiceRunning = 4,
};

// What stands at a name, seen without following a link there.
enum : uint32_t { kFileKindRegular = 1, kFileKindDirectory = 2, kFileKindLink = 3, kFileKindOther = 4 };
struct FileStatusInfo {
  uint32_t kind = 0;
  uint32_t mode = 0;  // POSIX permission bits; Windows: 0444 or 0666 by the read-only attribute
  int64_t size = 0;
  // Equal for two names of one file; both 0 where the platform could not tell.
  uint64_t volume = 0;
  uint64_t file_id = 0;
};

// What tells, without reading a file, whether its contents may have changed
// since it was last looked at: any write, truncation, rename over it or
// change of its mode gives another identity. Times are in nanoseconds of
// the file system's own clock (its resolution may be coarser).
struct FileIdentity {
  uint32_t kind = 0;  // kFileKind*
  int64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;  // POSIX ctime, Windows ChangeTime; 0 where the file system keeps none
  uint64_t volume = 0;
  uint64_t file_id = 0;  // POSIX inode; Windows file index
  uint32_t mode = 0;     // POSIX permission bits (07777 at most), where has_mode
  bool has_mode = false;  // the system keeps permission bits (not Windows)
  bool link = false;      // FileIdentify: the name is a link, and this is what it leads to
  bool operator==(const FileIdentity&) const = default;
};

// What a name stands for, seen without following a link at it.
enum PathKind : int {
  kPathMissing,    // nothing by that name (ENOENT, or a file where a folder was needed)
  kPathFile,
  kPathDirectory,
  kPathLink,       // a symbolic link; on Windows any reparse point (junctions, mount points too)
  kPathOther,      // a device, fifo or socket
  kPathUnknown,    // it cannot be told; errno says why
};

typedef struct RegistryKeyTag* RegistryKey;
// The predefined local-machine root; never closed.
inline RegistryKey const kRegistryLocalMachine = reinterpret_cast<RegistryKey>(uintptr_t{0x80000002});

// Events and service handles; null is "none".
typedef struct PlatformHandleTag* PlatformHandle;

// A directory held open, so that the names in it are used relative to the
// directory itself: a swap of the folder, or of one above it, for a link or
// another folder after it was opened redirects nothing. POSIX: a descriptor
// opened O_DIRECTORY | O_NOFOLLOW, used with the *at calls; Windows: a
// handle on the directory itself (FILE_FLAG_OPEN_REPARSE_POINT) that shares
// no deletion, so that it can be neither renamed nor removed while held.
// Null is "none".
typedef struct DirectoryHandleTag* DirectoryHandle;
// The errno of a DirRename refused because the name no longer holds the file
// expected (one that every host's C library has).
inline constexpr int kErrnoNotTheFile = ECANCELED;

// A child process with its standard streams on pipes (the front end's
// kelvane); null is "none".
typedef struct ChildProcessTag* ChildHandle;
// The child's streams that ChildRead and ChildWait name, as bits.
enum : unsigned { kChildOutput = 1, kChildError = 2 };
// What ChildWait saw, as bits; 0 when the time ran out first.
enum : unsigned { kWaitOutput = 1, kWaitError = 2, kWaitChildEnded = 4, kWaitCancel = 8 };
// How a child ended.
struct ChildEnd {
  bool killed = false;  // ended by ChildKill / ChildEndGroup, or (POSIX) by any signal
  int code = 0;         // its exit code when it was not killed
  int signal = 0;       // POSIX: the signal that ended it; Windows: 0
};

// What tells a run's processes apart from any later ones that get their
// numbers: POSIX, the process group that the child leads, with the boot,
// the child's start time and its session; Windows, the child's process id
// and creation time. start is the platform's own text.
struct ProcessMark {
  uint64_t id = 0;
  std::string start;
};

// A moment of the local wall clock, as a log line is stamped with it.
struct LocalTime {
  int year = 0, month = 0, day = 0;  // month and day from 1
  int hour = 0, minute = 0, second = 0, millisecond = 0;
};

// What ProgramCheck found.
enum ProgramState : int { kProgramRunnable, kProgramMissing, kProgramNotAFile, kProgramNotExecutable };

// What LockFileAcquire was doing when it failed.
enum LockFileStep : int {
  kLockStepCreate,  // creating or opening the file
  kLockStepLink,    // a link stands at the name
  kLockStepLock,    // taking the lock
  kLockStepWrite,   // writing the holder's process id
  kLockStepSettle,  // the file kept being replaced by other runs
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Standard input and output unbuffered, text mode where the host has one.
  virtual void PrepareStandardStreams() = 0;
  // Bytes to standard output (1) or error (2) as they are, line ends
  // included, where the stream otherwise writes text; flushed.
  virtual bool StandardStreamWrite(int stream, const void* data, size_t size) = 0;

  // Files, with the C library's semantics (null / short counts with errno set).
  virtual FILE* FileOpen(const char* path, const char* mode) = 0;
  virtual int FileClose(FILE* file) = 0;
  virtual size_t FileRead(void* buffer, size_t size, FILE* file) = 0;
  virtual char* FileGets(char* buffer, int size, FILE* file) = 0;
  virtual size_t FileWrite(const void* buffer, size_t size, FILE* file) = 0;
  virtual bool FileEof(FILE* file) = 0;
  virtual bool FileError(FILE* file) = 0;
  virtual void FileClearError(FILE* file) = 0;
  virtual int FileSeek(FILE* file, int64_t offset, int whence) = 0;
  virtual int64_t FileTell(FILE* file) = 0;
  virtual int FileTruncate(FILE* file, int64_t size) = 0;
  // Flushes the stream and forces its data to disk; 0 on success.
  virtual int FileSync(FILE* file) = 0;
  // Size of the file at path, or -1 with errno set.
  virtual int64_t FileSize(const char* path) = 0;
  // What path is; a link there is reported as a link, never followed.
  virtual PathKind PathKindNoFollow(const char* path) = 0;
  // Renames from over to, replacing it in one step; 0 on success (errno set).
  virtual int FileReplace(const char* from, const char* to) = 0;
  virtual int FileRemove(const char* path) = 0;
  // Creates path as a new file open for writing (fopen mode "w" or "wb").
  // Fails with EEXIST when the name exists, also as a link, which is never
  // followed. The file gets exactly the POSIX permission bits, whatever the
  // umask; Windows has none to give.
  virtual FILE* FileCreateExclusive(const char* path, const char* mode, unsigned permissions) = 0;
  // Hands what the stream holds to the system; 0 on success (errno set).
  virtual int FileFlush(FILE* file) = 0;
  // Forces the entries of the directory at path to disk, so that a rename
  // into it outlasts a crash; 0 on success (errno set).
  virtual int DirectorySync(const char* path) = 0;
  // Fills buffer from the system's unpredictable source; false with errno set.
  virtual bool RandomBytes(void* buffer, size_t size) = 0;
  // The POSIX permission bits (07777 at most) of the file at path, or of
  // what a link there points to, as a backup reads it; 0 on success, -1
  // with errno set. Windows keeps none: -1 with ENOSYS.
  virtual int FileGetMode(const char* path, uint32_t* mode) = 0;

  // Directories. CreateDirectory gives false, the last-error code and errno on failure.
  virtual bool CreateDirectory(const char* path, uint32_t* last_error) = 0;
  // Removes a directory with everything in it; true on success.
  virtual bool RemoveTree(const char* path) = 0;
  virtual bool GetCurrentDirectory(char* buffer, uint32_t size) = 0;
  virtual bool SetCurrentDirectory(const char* path) = 0;
  virtual bool GetSystemDirectory(char* buffer, uint32_t size) = 0;
  // Bit 31 set: the Windows 95/98/Me family.
  virtual uint32_t GetVersion() = 0;

  // Names, links and durability, for the transaction journal. None of these
  // follows a link at the last component of a path; all give 0 (or a
  // stream) on success, -1 (or null) with errno set on failure.
  // ENOENT: nothing stands at path.
  virtual int FileStatus(const char* path, FileStatusInfo* info) = 0;
  // A second name for the file at existing (a link there is linked itself).
  // Never replaces anything at link_path (EEXIST); EXDEV across file
  // systems; EPERM or similar where the file system has no links.
  virtual int FileLink(const char* existing, const char* link_path) = 0;
  // An existing regular file open "rb"; a link is refused (ELOOP), and so is
  // anything that is not a regular file (EINVAL).
  virtual FILE* FileOpenNoFollow(const char* path) = 0;
  // Forces the data of the file at path to disk.
  virtual int FileSyncPath(const char* path) = 0;
  // Forces all written data of the file system that holds path to disk.
  virtual int FileSystemSync(const char* path) = 0;
  // Removes an empty directory (ENOTEMPTY or EEXIST when it is not empty).
  virtual int DirectoryRemove(const char* path) = 0;
  // The names in a directory, without "." and "..", in no particular order.
  virtual int DirectoryList(const char* path, std::vector<std::string>* names) = 0;

  // Starts a one-string command line (program and arguments, Windows quoting)
  // without a command interpreter, in work_dir (null: the current directory),
  // inheriting the standard streams, and waits for it. False when it could not
  // be started.
  virtual bool StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                            uint32_t* exit_code) = 0;
  // Starts without waiting and without inheriting handles.
  virtual bool StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) = 0;
  // Runs a command line with its standard output on a pipe, reads the first
  // line as fgets does (at most size - 1 bytes) and waits for it to end.
  // -1: could not be started; 0: nothing read (*error = errno); 1: line read.
  virtual int CommandFirstLine(const char* command_line, char* line, int size, int* error) = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;

  // The registry, read-only; results are Windows error codes (0 = success).
  virtual long RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) = 0;
  virtual long RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) = 0;
  virtual long RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type,
                                  unsigned char* data, uint32_t* size) = 0;
  virtual void RegistryClose(RegistryKey key) = 0;

  // Version resources of an executable.
  virtual uint32_t VersionInfoSize(const char* path) = 0;
  virtual bool VersionInfoRead(const char* path, uint32_t size, void* block) = 0;
  virtual bool VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) = 0;

  // Named events: opened with full access, not inheritable.
  virtual PlatformHandle EventOpen(const char* name) = 0;
  virtual bool EventSet(PlatformHandle event) = 0;
  virtual void HandleClose(PlatformHandle handle) = 0;

  // The service manager. Failures set the last-error code.
  virtual PlatformHandle ServiceManagerOpen(bool full_access) = 0;
  virtual PlatformHandle ServiceOpen(PlatformHandle manager, const char* name, bool full_access) = 0;
  virtual bool ServiceQueryState(PlatformHandle service, uint32_t* state) = 0;
  virtual bool ServiceControlStop(PlatformHandle service) = 0;
  virtual bool ServiceStart(PlatformHandle service) = 0;
  virtual void ServiceClose(PlatformHandle handle) = 0;
  virtual uint32_t GetLastError() = 0;

  // Memory for keyed-table blocks.
  virtual void* BlockAlloc(size_t size) = 0;
  virtual void BlockFree(void* block) = 0;

  // Memory the process frees stays with it for its next allocations instead
  // of going back to the system (kelvane is short-lived, and would otherwise
  // map and fault in a compressor's working memory again for every file).
  virtual void KeepFreedMemory() = 0;

  // A lock file, held while the returned handle lasts (and by nobody once
  // its process has ended), its text the holder's process id and a line
  // end. A file at path that nobody holds, left by a run that ended without
  // removing it, is taken over (*was_stale). A link at path is never
  // followed. 1: held (*lock); 0: another process holds it (*holder: the
  // first line of its text, or empty); -1: failed (errno set), *step says
  // at what.
  virtual int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                              LockFileStep* step) = 0;
  // Removes the file and lets go, never removing another run's lock file on
  // the way (POSIX: removed while still held; Windows: removed after, which
  // fails while another run holds it). False (errno set) when the file could
  // not be removed and stays, held by nobody: the next run takes it over.
  virtual bool LockFileRelease(PlatformHandle lock) = 0;

  // The console. Whether standard stream 0, 1 or 2 is one (a terminal on
  // POSIX hosts), and how many columns the console that standard output
  // shows on has (0 when it is none or cannot be told).
  virtual bool StreamIsConsole(int stream) = 0;
  virtual int ConsoleColumns() = 0;
  // Whether standard output is a console that takes the line control a
  // progress line needs (a carriage return, "ESC [ K" to erase to the end of
  // the line), turning it on where the console has it off (Windows' own
  // console); false when it is no console or cannot take it.
  virtual bool ConsoleLineControl() = 0;
  // Requests to cancel the process -- POSIX: SIGINT, SIGTERM and SIGHUP;
  // Windows: the console's Ctrl-C (2), Ctrl-Break (21) and close (1)
  // events -- call on_cancel with that number instead of ending the
  // process. It runs as a signal handler or on a thread of its own: it may
  // only set a flag.
  virtual void CancelRequestsCatch(void (*on_cancel)(int request)) = 0;
  // Opens path to append to ("a": text mode where the host has one),
  // creating it (POSIX permission bits 0644 as the umask leaves them); a
  // link at path is refused (ELOOP), never followed.
  virtual FILE* FileAppendNoFollow(const char* path) = 0;

  // A child with its standard input, output and error on pipes. It leads a
  // process group (POSIX) or job object (Windows) of its own that holds
  // everything it starts, does not get the console's Ctrl-C (that comes to
  // this process), and does not outlive this process. program gets the one
  // argument; work_dir empty: this directory. Nothing else of this process
  // is inherited. False with *error set ("cannot start PROGRAM[ in DIR]:
  // REASON"); then nothing of it is left running.
  virtual bool ChildStart(const char* program, const char* argument, const char* work_dir, ChildHandle* child,
                          std::string* error) = 0;
  // One piece of what the stream (kChildOutput or kChildError) holds, without
  // waiting: its size; 0 at the end of the stream (or when it failed); -1
  // when nothing more is there now.
  virtual long ChildRead(ChildHandle child, unsigned stream, char* buffer, size_t size) = 0;
  // All of data to the child's standard input; false when it cannot be
  // written (the child no longer reads), then and from then on.
  virtual bool ChildWrite(ChildHandle child, const char* data, size_t size) = 0;
  // Waits until one of the streams in `streams` has something to read or has
  // ended, the child has ended, a cancel request came (CancelRequestsCatch),
  // or timeout_ms (-1: no limit) has passed; gives the kWait bits of what
  // is so (several at once where the host tells them together; 0 at the
  // time-out, or when the wait failed, errno set). A cancel request is
  // reported once, by the next wait after it.
  virtual unsigned ChildWait(ChildHandle child, unsigned streams, int timeout_ms) = 0;
  // Lets the child's output gather before the caller waits again: each
  // write of the child that finds the caller waiting wakes it. POSIX: a
  // millisecond's pause. Win32: none, as its shortest pause is the system
  // timer's tick (about 16 ms), in which the child would fill its pipe.
  virtual void ChildGather(ChildHandle child) = 0;
  // Whether the child has ended, without waiting; *end says how once it
  // has. POSIX: also reaps any other ended child of this process (the
  // orphans of the child's group that came to it).
  virtual bool ChildEnded(ChildHandle child, ChildEnd* end) = 0;
  // Kills the child and all of its group, without waiting.
  virtual void ChildKill(ChildHandle child) = 0;
  // Kills what is left of the child's group, waits for the child, then up to
  // wait_ms for the rest to be gone; false when something of it is still
  // there.
  virtual bool ChildEndGroup(ChildHandle child, int wait_ms) = 0;
  // Closes the pipes and frees the handle; the child must have ended
  // (ChildEndGroup, or ChildEnded true).
  virtual void ChildClose(ChildHandle child) = 0;
  // Waits until standard input has something to read or a cancel request
  // came: 1 input (or its end) is there, 0 a cancel request came, -1 the
  // wait failed (errno set).
  virtual int InputWait() = 0;
  // From now on cancel requests are held back: on_cancel is no longer
  // called and waits are no longer woken (an undo must not be cut short).
  virtual void CancelRequestsHold() = 0;
  // Milliseconds of a clock that never goes back; its start is arbitrary.
  virtual int64_t MonotonicMilliseconds() = 0;
  // The local wall clock, to the millisecond; false when the host cannot
  // tell it.
  virtual bool LocalTimeNow(LocalTime* now) = 0;
  // The child's process id, as the person may look it up.
  virtual uint32_t ChildProcessId(ChildHandle child) = 0;
  // A signal or cancel request as the person is told of it. POSIX: "signal
  // 2 (Interrupt)", the C library's text in parentheses; Windows: the console
  // event's name ("Ctrl-C", "Ctrl-Break", "the console's closing").
  virtual std::string SignalText(int number) = 0;
  // The file of this running program; false when it cannot be told or does
  // not fit size (with its terminator).
  virtual bool ProgramPath(char* buffer, size_t size) = 0;
  // What a name stands for, a link at it followed (kPathLink never comes).
  virtual PathKind PathKindFollow(const char* path) = 0;
  // Whether the system can start the file at path as a program, a link at it
  // followed. POSIX: a regular file with an execute bit that this process
  // may execute; Windows: a regular file named .exe, .com, .bat or .cmd.
  virtual ProgramState ProgramCheck(const char* path) = 0;

  // The mark of the child's processes; false when it cannot be told.
  virtual bool ChildMark(ChildHandle child, ProcessMark* mark) = 0;
  // The processes of the mark that still run, each as "PID (NAME)" into
  // *left (POSIX: those of its group, and none once the group's number has
  // gone to a process that is not the marked one; Windows: the child
  // itself, while it is the one marked). With end they are killed first,
  // and waited for up to wait_ms. The number left, -1 when it cannot be
  // told (errno set).
  virtual int MarkedProcesses(const ProcessMark& mark, bool end, int wait_ms, std::vector<std::string>* left) = 0;

  // Directories held open (DirectoryHandle). Names are single components;
  // none of these follows a link at a name. 0 (or a handle, a stream) on
  // success, -1 (or null) with errno set.
  // Opens the directory name in parent; parent null: name is a whole path.
  // A link there is refused (ELOOP), anything but a directory too (ENOTDIR).
  virtual DirectoryHandle DirOpen(DirectoryHandle parent, const char* name) = 0;
  virtual void DirClose(DirectoryHandle dir) = 0;
  // What stands at name in dir; the empty name: the directory itself.
  virtual int DirStatus(DirectoryHandle dir, const char* name, FileStatusInfo* info) = 0;
  // Makes the directory name in dir with the POSIX permission bits (Windows
  // has none); EEXIST when anything stands there.
  virtual int DirMake(DirectoryHandle dir, const char* name, unsigned permissions) = 0;
  // Creates the file name in dir for writing (fopen mode "w" or "wb"),
  // exclusively (EEXIST, also for a link), with exactly these permission bits.
  virtual FILE* DirCreateFile(DirectoryHandle dir, const char* name, const char* mode, unsigned permissions) = 0;
  // Renames from_name in from over to_name in to, replacing a file (or a
  // link) there; a null handle: the name is a whole path. With expected, what stands at from_name must be that file
  // (volume and file_id), a regular one, or nothing is renamed (kErrnoNotTheFile).
  virtual int DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                        const FileStatusInfo* expected) = 0;
  // Removes the file (or link) name in dir, or the empty directory.
  virtual int DirRemove(DirectoryHandle dir, const char* name, bool directory) = 0;
  // The names in dir, without "." and "..".
  virtual int DirList(DirectoryHandle dir, std::vector<std::string>* names) = 0;
  // Forces dir's entries to disk (Windows: nothing to do).
  virtual int DirSync(DirectoryHandle dir) = 0;
  // Makes to_name in to another name of the file from_name in from (a link
  // at from_name is linked itself, never followed); EEXIST when anything
  // stands at to_name. Here and in DirRename a null handle takes a whole
  // path for its name, so that a held directory and a path meet in one call.
  virtual int DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) = 0;
  // Opens the regular file name in dir for reading; a link there is
  // refused (ELOOP), and so is anything but a regular file (EINVAL).
  virtual FILE* DirOpenFile(DirectoryHandle dir, const char* name) = 0;

  // The host's own text for an errno that a call of this seam set. POSIX:
  // the C library's (strerror). Windows: the system's message for the error
  // behind it when the last failing call of this thread set that errno,
  // else the C library's.
  virtual std::string ErrorText(int error) = 0;
  // The host's text for a last-error code (CreateDirectory's, the service
  // manager's). POSIX: the text of the errno behind it; Windows: the
  // system's message.
  virtual std::string LastErrorText(uint32_t code) = 0;

  // Processors this process may run on; at least 1.
  virtual unsigned ProcessorCount() = 0;
  // The process environment's value of name, as GetEnvironmentVariable
  // gives it; false when it is not set or does not fit size (with its
  // terminator).
  virtual bool EnvironmentValue(const char* name, char* buffer, size_t size) = 0;

  // The identity of the file that opening path for reading would open (a
  // link there followed); 0, or -1 with errno set as that open would fail.
  // POSIX: a look at the name, since whatever changes who may read a file
  // moves its change time; Windows: the file opened for reading with the
  // sharing of a C stream's, so that one another process holds without
  // sharing is refused, as its reading would be.
  virtual int FileIdentify(const char* path, FileIdentity* identity) = 0;
  // The identity of the file an open stream reads or writes.
  virtual int FileIdentifyOpen(FILE* file, FileIdentity* identity) = 0;
};

// The platform in force: the real one unless a test installed another.
Platform& Plat();
Platform& RealPlatform();
// Installs a platform for the whole process; null restores the real one.
void SetPlatform(Platform* platform);
