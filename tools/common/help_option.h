// The arguments that ask a program for its help: --help and -h, and /? as
// Windows' own programs take it. The same on every platform, so that a
// script written for one behaves alike on the other.
#pragma once

#include <cstring>

inline bool IsHelpOption(const char* arg) {
  return strcmp(arg, "--help") == 0 || strcmp(arg, "-h") == 0 || strcmp(arg, "/?") == 0;
}
