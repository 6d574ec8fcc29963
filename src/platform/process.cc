#include "platform/process.h"

#include <cstdint>
#include <cstring>

#include "platform/limits.h"
#include "platform/platform.h"

namespace {

enum { kSavedDirectoryBufferSize = 1024 };

}  // namespace

int RunProcess(const char* command_line, const char* work_dir, int no_window) {
  char command[kCommandLineBufferSize];
  size_t length = command_line ? strnlen(command_line, sizeof command - 1) : 0;
  if (length) memcpy(command, command_line, length);
  command[length] = '\0';

  // The switch matters beyond the child's own directory: a program named by
  // a relative path is looked for from the parent's current directory. A
  // directory that cannot be saved could not be restored, so kelvane then
  // stays where it is and the child still gets work_dir as its own.
  char saved[kSavedDirectoryBufferSize];
  bool restore = false;
  if (work_dir && Plat().GetCurrentDirectory(saved, sizeof saved)) {
    restore = true;
    Plat().SetCurrentDirectory(work_dir);
  }

  uint32_t exit_code = 0;
  int result = 1;
  if (Plat().StartAndWait(command, work_dir, no_window != 0, &exit_code)) result = static_cast<int>(exit_code);

  if (restore) Plat().SetCurrentDirectory(saved);
  return result;
}
