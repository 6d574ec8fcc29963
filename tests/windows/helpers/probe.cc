// A child for the platform tests: does one small thing named by its first
// argument and reports through its exit code, its output or a file.
//   probe exit N          exit with code N
//   probe print TEXT      write TEXT and a line end to standard output
//   probe silent          write nothing, exit 0
//   probe cwd FILE        write the current directory into FILE
//   probe args FILE       write each argument after FILE on a line of FILE
//   probe stdout-is-file  exit 0 when standard output is a disk file, else 1
//   probe lock FILE       hold the lock file FILE through the platform until
//                         ended from outside (exit 103 when it cannot)
//   probe hang FILE       write its process id into FILE, then wait until
//                         ended from outside
//   probe hang-child FILE start "probe hang FILE.child", a child of its own,
//                         then as hang
#include <windows.h>

#include <string>

#include "platform/platform.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) return 100;
  const char* what = argv[1];
  if (!strcmp(what, "exit") && argc > 2) return atoi(argv[2]);
  if (!strcmp(what, "print") && argc > 2) {
    printf("%s\n", argv[2]);
    return 0;
  }
  if (!strcmp(what, "silent")) return 0;
  if (!strcmp(what, "cwd") && argc > 2) {
    char dir[MAX_PATH];
    if (!GetCurrentDirectoryA(sizeof dir, dir)) return 101;
    FILE* file = fopen(argv[2], "w");
    if (!file) return 102;
    fprintf(file, "%s", dir);
    fclose(file);
    return 0;
  }
  if (!strcmp(what, "args") && argc > 2) {
    FILE* file = fopen(argv[2], "w");
    if (!file) return 102;
    for (int i = 3; i < argc; ++i) fprintf(file, "%s\n", argv[i]);
    fclose(file);
    return 0;
  }
  if (!strcmp(what, "stdout-is-file")) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    return out && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_DISK ? 0 : 1;
  }
  if (!strcmp(what, "hang-child") && argc > 2) {
    char self[MAX_PATH];
    if (!GetModuleFileNameA(nullptr, self, sizeof self)) return 104;
    std::string line = std::string("\"") + self + "\" hang \"" + argv[2] + ".child\"";
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child = {};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
      return 105;
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    what = "hang";
  }
  if (!strcmp(what, "hang") && argc > 2) {
    FILE* file = fopen(argv[2], "w");
    if (!file) return 102;
    fprintf(file, "%lu", GetCurrentProcessId());
    fclose(file);
    Sleep(INFINITE);
  }
  if (!strcmp(what, "lock") && argc > 2) {
    PlatformHandle lock = nullptr;
    std::string holder;
    bool stale = false;
    LockFileStep step = kLockStepCreate;
    if (RealPlatform().LockFileAcquire(argv[2], &lock, &holder, &stale, &step) != 1) return 103;
    Sleep(INFINITE);
  }
  return 100;
}
