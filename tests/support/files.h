// Files of the tests' scratch directories, and paths as kelvane writes them.
#pragma once

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

// A file's bytes exactly, or "<missing>" when it cannot be opened.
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

// The same in text mode, as hives and logs are written: line ends read
// back as "\n" on every system.
inline std::string ReadFile(const std::string& path) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return "<missing>";
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  fclose(file);
  return text;
}

// Writes the bytes exactly; the test fails when they cannot be written.
inline void WriteBytes(const std::string& path, const std::string& data) {
  FILE* file = fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr) << path;
  size_t written = fwrite(data.data(), 1, data.size(), file);
  EXPECT_EQ(fclose(file), 0) << path;
  EXPECT_EQ(written, data.size()) << path;
}

// The same, after making the folders on the way.
inline void WriteFile(const std::string& path, const std::string& data) {
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  WriteBytes(path, data);
}

// text with the first from replaced by to; the test fails when from is not
// in it, as a fixture that no longer matches its spec file would go unseen.
inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

#ifndef _WIN32
// A file written with the given permission bits.
inline void WriteMode(const std::string& path, const std::string& data, mode_t mode) {
  WriteFile(path, data);
  EXPECT_EQ(chmod(path.c_str(), mode), 0) << path;
}
#endif

// What a directory holds, sorted, so that a file left behind shows; empty
// when it cannot be read.
inline std::vector<std::string> DirectoryNames(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (std::filesystem::directory_iterator it(path, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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

// Everything below dir as it stands, by path relative to dir: "<dir>", a
// link as "<link to TARGET>" (not followed), a file as its bytes. Two
// snapshots compare equal only when nothing below dir changed.
inline std::map<std::string, std::string> TreeSnapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (fs::recursive_directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().lexically_relative(dir).generic_string();
    if (it->is_symlink(error)) tree[name] = "<link to " + fs::read_symlink(it->path(), error).string() + ">";
    else if (it->is_directory(error)) tree[name] = "<dir>";
    else tree[name] = ReadBytes(it->path().string());
  }
  if (error) tree["<error>"] = error.message();
  return tree;
}
