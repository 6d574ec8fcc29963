// Small helpers shared by the Windows-only tests.
#pragma once

#include <windows.h>

#include <cstdio>

// windows.h renames these; the tests call Platform's methods of these names.
#undef CreateDirectory
#undef GetCurrentDirectory
#undef SetCurrentDirectory
#undef GetSystemDirectory

#include <string>

#include "support/temp_dir.h"

// A path as Windows sees it. Paths baked in at build time are host paths
// when the build ran on a POSIX host for wine, which shows the host's root
// as drive Z:.
inline std::string WindowsPath(const std::string& path) {
  std::string out = path;
  if (!out.empty() && out[0] == '/') out = "Z:" + out;
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

inline std::string HelperPath(const char* name) {
  return WindowsPath(std::string(KELVANE_WINDOWS_HELPER_DIR) + "/" + name + ".exe");
}

inline bool PathExists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

inline std::string ReadWholeFile(const std::string& path, const char* mode = "rb") {
  std::string text;
  FILE* file = fopen(path.c_str(), mode);
  if (!file) return text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

inline bool WriteWholeFile(const std::string& path, const std::string& text, const char* mode = "wb") {
  FILE* file = fopen(path.c_str(), mode);
  if (!file) return false;
  bool ok = fwrite(text.data(), 1, text.size(), file) == text.size();
  return fclose(file) == 0 && ok;
}
