// A scratch directory of a test's own, below the temporary directory.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#if defined(_WIN32)
#include "windows/posix_compat.h"  // mkdtemp
#endif

// Made with a fresh name, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("no scratch directory " + pattern);
    path_ = pattern;
  }
  ~TempDir() { Remove(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // A path inside, joined with the system's separator.
  std::string operator/(const std::string& relative) const {
    return path_ + static_cast<char>(std::filesystem::path::preferred_separator) + relative;
  }

 private:
  // Links go as links, not what they point to; what a test made read-only
  // or unreadable is opened up first.
  static void Remove(const std::filesystem::path& path) {
    namespace fs = std::filesystem;
    std::error_code ignored;
    fs::file_status status = fs::symlink_status(path, ignored);
    if (!fs::is_symlink(status)) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ignored);
    if (fs::is_directory(status)) {
      std::vector<fs::path> children;
      for (const fs::directory_entry& entry : fs::directory_iterator(path, ignored)) children.push_back(entry.path());
      for (const fs::path& child : children) Remove(child);
    }
    fs::remove(path, ignored);
  }

  std::string path_;
};
