// The platform the fuzz targets run kelvane on: the test fake, with every
// path kept below one real directory (its root, a lexical chroot) and with
// nothing started. Standard input and output can be memory, so that a target
// reaches the code paths that read and write them.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform_fake.h"

class JailPlatform : public FakePlatform {
 public:
  // root is a host directory that already exists.
  explicit JailPlatform(std::string root);
  ~JailPlatform() override;

  // The host path for a path that kelvane hands in: Windows or POSIX
  // separators, absolute, drive-lettered ("C:\x" is "/C:/x") or relative to
  // the simulated current directory; "." and ".." are resolved without
  // leaving the root. The empty path stays empty.
  std::string HostPath(const char* path) const;

  // Standard input reads these bytes (a copy); without it, nothing.
  void SetStandardInput(const unsigned char* data, size_t size);
  // What went to standard output.
  std::string standard_output;

  // The first line a command gives, for a command line that holds
  // version_command; any other command cannot be started.
  std::string version_command;
  std::string version_line;
  // The exit code of every script (StartAndWait).
  uint32_t script_exit_code = 0;

  FILE* FileOpen(const char* path, const char* mode) override;
  size_t FileRead(void* buffer, size_t size, FILE* file) override;
  char* FileGets(char* buffer, int size, FILE* file) override;
  size_t FileWrite(const void* buffer, size_t size, FILE* file) override;
  bool FileEof(FILE* file) override;
  bool FileError(FILE* file) override;
  void FileClearError(FILE* file) override;
  int FileSync(FILE* file) override;
  int64_t FileSize(const char* path) override;
  PathKind PathKindNoFollow(const char* path) override;
  int FileGetMode(const char* path, uint32_t* mode) override;
  int FileReplace(const char* from, const char* to) override;
  int FileRemove(const char* path) override;
  FILE* FileCreateExclusive(const char* path, const char* mode, unsigned permissions) override;
  int FileFlush(FILE* file) override;
  FILE* FileAppendNoFollow(const char* path) override;
  // The transaction journal's calls, below the root too.
  int FileStatus(const char* path, FileStatusInfo* info) override;
  int FileLink(const char* existing, const char* link_path) override;
  FILE* FileOpenNoFollow(const char* path) override;
  int FileSyncPath(const char* path) override;
  int FileSystemSync(const char* path) override;
  int DirectoryRemove(const char* path) override;
  int DirectoryList(const char* path, std::vector<std::string>* names) override;
  PathKind PathKindFollow(const char* path) override;
  // A whole path is kept below the root; names in a held directory are.
  DirectoryHandle DirOpen(DirectoryHandle parent, const char* name) override;
  int DirRename(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name,
                const FileStatusInfo* expected) override;
  int DirLink(DirectoryHandle from, const char* from_name, DirectoryHandle to, const char* to_name) override;
  int LockFileAcquire(const char* path, PlatformHandle* lock, std::string* holder, bool* was_stale,
                      LockFileStep* step) override;
  int DirectorySync(const char* path) override;
  bool CreateDirectory(const char* path, uint32_t* last_error) override;
  bool RemoveTree(const char* path) override;
  bool StartAndWait(const char* command_line, const char* work_dir, bool no_window,
                    uint32_t* exit_code) override;
  bool StartDetached(const char* command_line, const char* work_dir, uint32_t* process_id) override;
  int CommandFirstLine(const char* command_line, char* line, int size, int* error) override;
  uint32_t VersionInfoSize(const char* path) override;
  bool VersionInfoRead(const char* path, uint32_t size, void* block) override;

 private:
  FILE* In(FILE* file) const { return file == stdin ? input_ : file; }

  std::string root_;
  std::string input_bytes_;
  FILE* input_ = nullptr;
};
