#include "common/install_log.h"

#include <cerrno>
#include <cstring>

#include "common/host_files.h"
#include "common/screen.h"
#include "hive/hive.h"
#include "layout/layout.h"
#include "platform/path.h"
#include "platform/platform.h"

namespace {

// The log that the manifest records; empty when there is none. The
// manifest lies in a directory that the product's account may write: a
// link at its place and include lines are not followed.
std::string RecordedLog(const std::string& install_dir) {
  std::string manifest_path = PathHostJoined(install_dir, kDefaultManifest);
  if (Plat().PathKindNoFollow(manifest_path.c_str()) != kPathFile) return std::string();
  Hive manifest = nullptr;
  if (!HiveCreate(&manifest)) return std::string();
  int includes = 0;
  std::string log;
  if (HiveLoadWithoutIncludes(manifest, manifest_path.c_str(), &includes) == 0) {
    const char* recorded = HiveGetString(manifest, nullptr, "%s", kManifestInstallLog);
    if (recorded) log = PathToHost(recorded);
  }
  HiveFree(manifest);
  return log;
}

}  // namespace

const char* InstallLogVoice(const char* tool) {
  static const char kPrefix[] = "kelvane-";
  return strncmp(tool, kPrefix, sizeof kPrefix - 1) == 0 ? tool + sizeof kPrefix - 1 : tool;
}

bool InstallLogRecord(const std::string& install_dir, const std::string& text, std::string* why, const char* voice) {
  std::string path = RecordedLog(install_dir);
  if (path.empty()) return true;
  bool outside = false;
  if (!DestinationAllowed(install_dir, path, &outside, why)) return false;
  if (outside) {
    *why = "the manifest names the log " + path + ", which is outside the installation; it is not written";
    return false;
  }
  RunLog log;
  if (!LogSettle(&log, path)) {
    *why = "cannot write the log file " + path + ": " + strerror(errno);
    return false;
  }
  // The text may name what a journal in the installation recorded: no byte
  // of it may end a line early or pass for another tool's line.
  size_t start = 0;
  do {
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (char& c : line)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) c = '?';
    LogLine(&log, std::string(voice) + ": " + line);
    start = end == std::string::npos ? text.size() : end + 1;
  } while (start < text.size());
  LogClose(&log);
  return true;
}
