/*
 * Keeps a durable picture of a folder in two maps keyed by node, one of directory entries and one
 * of file bytes, and writes it back over the folder on request. Construction captures the whole
 * tree; later a sync callback replaces just the bytes or the names it concerns, except AllSynced,
 * which walks the tree again. Lose empties the folder and Rebuild walks the maps down from the
 * root's node, so names and bytes can come from different moments.
 */
#include "platform/power_loss_model.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace {

std::string HostPath(const char* path) {
  std::string host = path;
  for (char& c : host)
    if (c == '\\') c = '/';
  return host;
}

std::string ReadFd(int fd) {
  std::string data;
  char buffer[65536];
  ssize_t n;
  off_t at = 0;
  // Reads at explicit offsets, so the descriptor's own position, which a stream may be using, does
  // not move. A read error ends the loop like the end of the file, keeping what came before it.
  while ((n = pread(fd, buffer, sizeof buffer, at)) > 0) {
    data.append(buffer, static_cast<size_t>(n));
    at += n;
  }
  return data;
}

// The inode's generation, where the file system tells it (else 0).
uint32_t Generation(int fd) {
  int generation = 0;
  if (ioctl(fd, FS_IOC_GETVERSION, &generation) != 0) return 0;
  return static_cast<uint32_t>(generation);
}

// What stands at path, opened without following a link, as a node.
bool NodeAt(const std::string& path, struct stat* info, std::pair<uint64_t, uint32_t>* node) {
  if (lstat(path.c_str(), info) != 0) return false;
  uint32_t generation = 0;
  if (!S_ISLNK(info->st_mode)) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. If the open fails, the
    // node still counts, with generation 0.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      generation = Generation(fd);
      close(fd);
    }
  }
  *node = {info->st_ino, generation};
  return true;
}

}  // namespace

PowerLossModel::PowerLossModel(const std::string& root) : root_(root) {
  struct stat info;
  NodeAt(root, &info, &root_node_);
  CaptureAll(root);
}

void PowerLossModel::CaptureDirectory(const std::string& path) {
  struct stat info;
  Node self;
  if (!NodeAt(path, &info, &self) || !S_ISDIR(info.st_mode)) return;
  std::map<std::string, Entry>& entries = entries_[self];
  // The old names go first, so removed or renamed ones do not linger. A directory that cannot be
  // listed is left known but empty.
  entries.clear();
  DIR* dir = opendir(path.c_str());
  if (!dir) return;
  while (struct dirent* found = readdir(dir)) {
    std::string name = found->d_name;
    if (name == "." || name == "..") continue;
    std::string child = path + "/" + name;
    struct stat child_info;
    Entry entry;
    if (!NodeAt(child, &child_info, &entry.node)) continue;
    // Keeps the permission bits without the file type: 0100644 becomes 0644.
    entry.mode = child_info.st_mode & 07777;
    if (S_ISDIR(child_info.st_mode)) entry.kind = 'd';
    else if (S_ISLNK(child_info.st_mode)) entry.kind = 'l';
    if (entry.kind == 'l') {
      char target[4096];
      ssize_t n = readlink(child.c_str(), target, sizeof target);
      if (n > 0) entry.target.assign(target, static_cast<size_t>(n));
    }
    entries[name] = entry;
  }
  closedir(dir);
}

void PowerLossModel::CaptureFile(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return;
  // Opened for writing only, the stream reads no bytes back: its name in /proc does.
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  int reading = open(proc.c_str(), O_RDONLY | O_CLOEXEC);
  data_[{info.st_ino, Generation(fd)}] = ReadFd(reading >= 0 ? reading : fd);
  if (reading >= 0) close(reading);
}

void PowerLossModel::CaptureAll(const std::string& path) {
  CaptureDirectory(path);
  struct stat info;
  Node self;
  if (!NodeAt(path, &info, &self)) return;
  // The recursion adds other directories to entries_ during this loop; inserting into a std::map
  // leaves references to existing elements valid.
  for (const auto& [name, entry] : entries_[self]) {
    std::string child = path + "/" + name;
    if (entry.kind == 'd') {
      CaptureAll(child);
    } else if (entry.kind == 'f') {
      int fd = open(child.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        CaptureFile(fd);
        close(fd);
      }
    }
  }
}

// Takes what the file holds through its descriptor; bytes still in the stream's own buffer are not
// seen.
void PowerLossModel::FileSynced(FILE* file) { CaptureFile(fileno(file)); }

void PowerLossModel::PathSynced(const char* path) {
  int fd = open(HostPath(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  CaptureFile(fd);
  close(fd);
}

// Records this directory's names only, neither the bytes of its files nor the names in its
// subdirectories.
void PowerLossModel::DirectorySynced(const char* path) { CaptureDirectory(HostPath(path)); }

// The path of the directory whose inode is dir, in the tree as it stands.
std::string PowerLossModel::PathOf(uint64_t dir, const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::string();
  if (info.st_ino == dir) return path;
  DIR* listing = opendir(path.c_str());
  if (!listing) return std::string();
  std::vector<std::string> names;
  while (struct dirent* found = readdir(listing))
    if (std::string(found->d_name) != "." && std::string(found->d_name) != "..") names.push_back(found->d_name);
  closedir(listing);
  for (const std::string& name : names) {
    std::string found = PathOf(dir, path + "/" + name);
    if (!found.empty()) return found;
  }
  return std::string();
}

// The handle yields only an inode number, so the tree is searched for its present path; a
// directory outside the root is ignored.
void PowerLossModel::HandleSynced(DirectoryHandle dir) {
  FileStatusInfo info;
  if (RealPlatform().DirStatus(dir, "", &info) != 0) return;
  std::string path = PathOf(info.file_id, root_);
  if (!path.empty()) CaptureDirectory(path);
}

void PowerLossModel::AllSynced() { CaptureAll(root_); }

// If a file was renamed from a to b and only b's directory was synced, both names are durable: the
// first one visited is written out, and the second becomes a hard link through written.
void PowerLossModel::Rebuild(const Node& dir, const std::string& path, std::map<Node, std::string>* written) {
  auto found = entries_.find(dir);
  if (found == entries_.end()) return;  // made and never synced: its names are not kept
  for (const auto& [name, entry] : found->second) {
    std::string child = path + "/" + name;
    if (entry.kind == 'd') {
      mkdir(child.c_str(), 0700);
      Rebuild(entry.node, child, written);
      // The final mode is set after filling, as a mode such as 0555 would stop an ordinary user
      // from creating the children.
      chmod(child.c_str(), entry.mode);
    } else if (entry.kind == 'l') {
      if (symlink(entry.target.c_str(), child.c_str()) != 0) continue;
    } else if (written->count(entry.node)) {
      link((*written)[entry.node].c_str(), child.c_str());  // another name of one file
    } else {
      // A file whose bytes were never synced keeps none of them.
      auto data = data_.find(entry.node);
      int fd = open(child.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) continue;
      if (data != data_.end()) {
        const std::string& bytes = data->second;
        size_t done = 0;
        while (done < bytes.size()) {
          ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
      close(fd);
      chmod(child.c_str(), entry.mode);
      (*written)[entry.node] = child;
    }
  }
}

void PowerLossModel::Lose() {
  std::error_code ignored;
  // Removes the contents but not the root itself, whose inode must stay the one root_node_ names.
  for (const auto& entry : std::filesystem::directory_iterator(root_, ignored))
    std::filesystem::remove_all(entry.path(), ignored);
  std::map<Node, std::string> written;
  Rebuild(root_node_, root_, &written);
}
