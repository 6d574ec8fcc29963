// What a power loss leaves of a folder, for the crash tests: a file's bytes
// only as they were at its last sync, a directory's entries only as they were
// at that directory's sync (nothing of what was written, created, renamed or
// removed since). Started on a folder, all of which counts as durable then,
// and told of every sync by the fake platform (FakePlatform::durability).
// POSIX hosts only: the model reads the host's inodes, each known by its
// number and generation (a number freed and given to a new file is another).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include "platform/platform_fake.h"

class PowerLossModel : public FakeDurability {
 public:
  explicit PowerLossModel(const std::string& root);  // a host path

  // The folder as a power loss now would leave it, written over it.
  void Lose();

  void FileSynced(FILE* file) override;
  void PathSynced(const char* path) override;
  void DirectorySynced(const char* path) override;
  void HandleSynced(DirectoryHandle dir) override;
  void AllSynced() override;

 private:
  using Node = std::pair<uint64_t, uint32_t>;  // inode number, generation
  struct Entry {
    Node node;
    char kind = 'f';  // 'f' file, 'd' directory, 'l' link
    unsigned mode = 0;
    std::string target;  // a link's
  };
  void CaptureDirectory(const std::string& path);
  void CaptureFile(int fd);
  void CaptureAll(const std::string& path);
  void Rebuild(const Node& dir, const std::string& path, std::map<Node, std::string>* written);
  std::string PathOf(uint64_t dir, const std::string& path);

  std::string root_;
  Node root_node_;
  std::map<Node, std::map<std::string, Entry>> entries_;  // durable entries, by the directory
  std::map<Node, std::string> data_;                      // durable bytes, by the file
};
