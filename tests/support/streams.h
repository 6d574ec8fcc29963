// The scratch streams (tmpfile()) that tests hand to kelvane in place of its
// log, the front end's channel and the like.
#pragma once

#include <cstdio>
#include <string>

// Everything written to the stream so far; later writes append.
inline std::string ReadAll(FILE* file) {
  fflush(file);
  rewind(file);
  std::string text;
  int c;
  while ((c = fgetc(file)) != EOF) text.push_back(static_cast<char>(c));
  fseek(file, 0, SEEK_END);
  return text;
}
