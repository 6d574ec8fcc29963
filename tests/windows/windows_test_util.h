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

// A program started with its output and errors into one file, its input
// empty, on this process's console (if it has one).
struct CapturedRun {
  PROCESS_INFORMATION process = {};
  std::string output_path;
};

inline bool StartCapturing(const std::string& command_line, const std::string& output_path, CapturedRun* run) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileA(output_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                          nullptr);
  if (out == INVALID_HANDLE_VALUE || in == INVALID_HANDLE_VALUE) return false;
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  std::string line = command_line;
  BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                &run->process);
  CloseHandle(out);
  CloseHandle(in);
  run->output_path = output_path;
  return started != FALSE;
}

// Its exit code, or -1 when it had not ended within the time (it is then
// ended); *output what it wrote.
inline int FinishCapturing(CapturedRun* run, std::string* output, DWORD timeout_ms = 120000) {
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(run->process.hProcess, timeout_ms) == WAIT_OBJECT_0)
    GetExitCodeProcess(run->process.hProcess, &code);
  else
    TerminateProcess(run->process.hProcess, 99);
  CloseHandle(run->process.hThread);
  CloseHandle(run->process.hProcess);
  run->process = {};
  *output = ReadWholeFile(run->output_path);
  return static_cast<int>(code);
}
