// Waiting for the file system's clock: a file changed after this has a
// later change time than the files given, however coarse that clock is.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "support/files.h"

inline int64_t ChangedAt(const std::string& path) {
  FileIdentity identity;
  return RealPlatform().FileIdentify(path.c_str(), &identity) == 0 ? identity.changed_ns : 0;
}

// probe: a scratch file of the test's own, on the same file system.
inline void PassTheFileClock(const std::vector<std::string>& paths, const std::string& probe) {
  int64_t latest = 0;
  for (const std::string& path : paths) latest = std::max(latest, ChangedAt(path));
  for (int i = 0; i < 5000; ++i) {
    WriteBytes(probe, "tick");
    if (ChangedAt(probe) > latest) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the file system's clock does not move";
}
