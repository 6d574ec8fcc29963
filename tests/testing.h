// Small helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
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

// A file's bytes, or "<missing>" when it cannot be opened.
inline std::string ReadBytes(const std::string& path) {
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) return "<missing>";
  std::string data;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, n);
  fclose(file);
  return data;
}

inline void WriteBytes(const std::string& path, const std::string& data) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  ASSERT_EQ(fwrite(data.data(), 1, data.size(), file), data.size());
  fclose(file);
}

inline bool Exists(const std::string& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// A host path as kelvane writes it: every slash a backslash.
inline std::string WindowsPath(std::string host) {
  for (char& c : host)
    if (c == '/') c = '\\';
  return host;
}
