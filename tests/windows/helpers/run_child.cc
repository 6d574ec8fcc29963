// Runs its command line (everything after its own name) through the
// platform's StartAndWait, as a component script is run, and exits with
// the child's exit code (200 when it could not be started).
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

int main() {
  const char* line = GetCommandLineA();
  // Skip this program's own name, quoted or not.
  if (*line == '"') {
    line = strchr(line + 1, '"');
    line = line ? line + 1 : "";
  } else {
    while (*line && *line != ' ' && *line != '\t') ++line;
  }
  while (*line == ' ' || *line == '\t') ++line;
  uint32_t exit_code = 0;
  if (!RealPlatform().StartAndWait(line, nullptr, true, &exit_code)) return 200;
  return static_cast<int>(exit_code);
}
