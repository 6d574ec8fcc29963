// A directory tree as it stands, links not followed: every name's kind,
// permission bits and bytes (a link's target). For byte-for-byte comparisons
// of what a run leaves behind, and for putting a tree back as it was.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "support/files.h"

struct TreeEntry {
  char kind = 'f';  // 'f' file, 'd' directory, 'l' link
  unsigned mode = 0;
  std::string data;  // a file's bytes, a link's target
};

// Relative names with '/', sorted.
using Tree = std::map<std::string, TreeEntry>;

inline Tree TreeRead(const std::string& root) {
  namespace fs = std::filesystem;
  Tree tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    fs::file_status status = it->symlink_status();
    TreeEntry entry;
    entry.mode = static_cast<unsigned>(status.permissions()) & 07777;
    if (fs::is_symlink(status)) {
      entry.kind = 'l';
      entry.data = fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      entry.kind = 'd';
    } else {
      entry.data = ReadBytes(it->path().string());
    }
    tree[fs::relative(it->path(), root).generic_string()] = entry;
  }
  return tree;
}

// One line a name; names in ignored (and below them) are left out. Bytes
// that would not read well are given by size and checksum.
inline std::string TreeText(const Tree& tree, const std::set<std::string>& ignored = {}) {
  std::string text;
  for (const auto& [name, entry] : tree) {
    bool skip = false;
    for (const std::string& prefix : ignored)
      skip = skip || name == prefix || name.compare(0, prefix.size() + 1, prefix + "/") == 0;
    if (skip) continue;
    char mode[16];
    snprintf(mode, sizeof mode, "%04o", entry.mode);
    std::string data = entry.data;
    bool readable = data.size() <= 200;
    for (unsigned char c : data) readable = readable && (c == '\n' || (c >= 0x20 && c < 0x7f));
    if (!readable) {
      uint32_t hash = 2166136261u;
      for (unsigned char c : entry.data) hash = (hash ^ c) * 16777619u;
      char summary[64];
      snprintf(summary, sizeof summary, "<%zu bytes, fnv %08x>", entry.data.size(), hash);
      data = summary;
    }
    const char* kind = entry.kind == 'd' ? "dir" : entry.kind == 'l' ? "link ->" : "file";
    text += name + ": " + kind + " " + (entry.kind == 'l' ? "" : std::string(mode) + " ") + data + "\n";
  }
  return text;
}

inline std::string TreeText(const std::string& root, const std::set<std::string>& ignored = {}) {
  return TreeText(TreeRead(root), ignored);
}

// Makes root hold exactly the tree: everything in it before is removed
// (root itself stays, so that it may be a mount point).
inline void TreeWrite(const std::string& root, const Tree& tree) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(root, error);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, error);
  std::vector<fs::path> old;
  for (const fs::directory_entry& entry : fs::directory_iterator(root, error)) old.push_back(entry.path());
  for (const fs::path& path : old) {
    if (!fs::is_symlink(fs::symlink_status(path, error))) fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, error);
    fs::remove_all(path, error);
  }
  for (const auto& [name, entry] : tree) {  // a directory sorts before what it holds
    fs::path path = fs::path(root) / name;
    if (entry.kind == 'd') fs::create_directory(path, error);
    else if (entry.kind == 'l') fs::create_symlink(entry.data, path, error);
    else WriteBytes(path.string(), entry.data);
  }
  // Modes last: a read-only directory must still be filled.
  for (auto it = tree.rbegin(); it != tree.rend(); ++it)
    if (it->second.kind != 'l') fs::permissions(fs::path(root) / it->first, static_cast<fs::perms>(it->second.mode));
}
