// Small helpers shared by the unit tests.
#pragma once

#include <cstdio>
#include <string>

// Everything written to a scratch stream (tmpfile()) so far.
inline std::string ReadAll(FILE* file) {
  std::string text;
  fflush(file);
  rewind(file);
  int c;
  while ((c = fgetc(file)) != EOF) text.push_back(static_cast<char>(c));
  return text;
}
