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

// A program run to its end, its output and errors into output_path, its
// input empty; its exit code, or -1 when it had not ended within the time
// (it is then ended) and -2 when it could not be started.
inline int RunCapturing(const std::string& command_line, const std::string& output_path, std::string* output,
                        DWORD timeout_ms = 120000) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return -2;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process = {};
  std::string line = command_line;
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process);
  CloseHandle(out);
  CloseHandle(in);
  if (!started) return -2;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, timeout_ms) == WAIT_OBJECT_0) GetExitCodeProcess(process.hProcess, &code);
  else TerminateProcess(process.hProcess, 99);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  *output = ReadWholeFile(output_path);
  return static_cast<int>(code);
}
