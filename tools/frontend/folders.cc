#include "folders.h"

#include "platform/path.h"

namespace {

// "" for a file with no folder in its path or one in the root.
std::string FolderOf(const std::string& file) {
  size_t slash = file.find_last_of(kHostPathSeparator);
  return slash == std::string::npos || slash == 0 ? std::string() : file.substr(0, slash);
}

}  // namespace

bool FoldersHold(const Folders& folders, const std::string& file) {
  std::string folder = FolderOf(file);
  return !folder.empty() && folders.known.count(folder) > 0;
}

void FoldersAdd(Folders* folders, const std::string& file) {
  std::string folder = FolderOf(file);
  if (!folder.empty()) folders->known.insert(folder);
}
