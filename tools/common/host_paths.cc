// Host paths of the command line and the environment, through the platform
// seam only: the tools are made for every host from these.
#include <cctype>

#include "common/host_paths.h"
#include "platform/platform.h"

namespace {

const char kHostSeparator = kHostPathSeparator;

bool IsSeparator(char c) { return c == '/' || c == kHostSeparator; }

}  // namespace

bool HostPathIsAbsolute(const std::string& path) {
  return !path.empty() && (IsSeparator(path[0]) || (kHostSeparator == '\\' && PathIsAbsolute(path.c_str())));
}

bool HostPathHasFolder(const std::string& path) {
  return path.find_first_of(kHostSeparator == '\\' ? "/\\:" : "/") != std::string::npos;
}

std::vector<std::string> HostSearchPath() {
  std::vector<std::string> dirs;
  std::vector<char> value(65536);
  if (!Plat().EnvironmentValue("PATH", value.data(), value.size())) return dirs;
  std::string list = value.data();
  size_t start = 0;
  for (;;) {
    size_t end = list.find(kHostPathListSeparator, start);
    std::string dir = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty()) dirs.push_back(dir);
    if (end == std::string::npos) return dirs;
    start = end + 1;
  }
}

std::string HostPathWithoutRoot(const std::string& path) {
  std::string name = path;
  // A drive's colon cannot stand inside a path: C:\x is kept as C\x.
  if (name.size() >= 3 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':' &&
      (name[2] == '/' || name[2] == '\\'))
    name.erase(1, 1);
  size_t skip = 0;
  while (skip < name.size() && IsSeparator(name[skip])) ++skip;
  return name.substr(skip);
}

std::string AbsolutePath(const std::string& path) {
  if (path.empty() || HostPathIsAbsolute(path)) return path;
  char cwd[4096];
  if (!Plat().GetCurrentDirectory(cwd, sizeof cwd)) return path;
  return PathToHost(cwd) + kHostSeparator + path;
}
