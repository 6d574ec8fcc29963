// Support shared by the product tests: the log, the service hook and the
// dialogue captured, spec hives made from pairs of path and value.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "dialogue/dialogue.h"
#include "hive/hive.h"
#include "log/log.h"
#include "support/streams.h"

namespace product_testing {

inline std::string& HookText() {
  static std::string text;
  return text;
}

inline void RecordHook(const char* format, ...) {
  char line[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  HookText() += line;
}

// The diagnostic log, the service hook and the front-end dialogue, each
// captured for the lifetime of the object.
class Captured {
 public:
  Captured() : log_(tmpfile()), dialogue_(tmpfile()), answers_(tmpfile()) {
    LogSetStream(log_);
    FrontEndSetStreams(answers_, dialogue_);
    HookText().clear();
    SetServiceLogHook(RecordHook);
  }
  ~Captured() {
    SetServiceLogHook(nullptr);
    FrontEndSetStreams(nullptr, nullptr);
    LogSetStream(nullptr);
    fclose(log_);
    fclose(dialogue_);
    fclose(answers_);
  }
  std::string Log() { return ReadAll(log_); }
  std::string Dialogue() { return ReadAll(dialogue_); }
  std::string Hook() { return HookText(); }

 private:
  FILE* log_;
  FILE* dialogue_;
  FILE* answers_;
};

// A spec hive holding the given values; released with the object.
class Spec {
 public:
  explicit Spec(const std::vector<std::pair<const char*, std::string>>& values) {
    HiveCreate(&hive_);
    for (const auto& [path, value] : values) HiveSetString(hive_, nullptr, value.c_str(), "%s", path);
  }
  ~Spec() { HiveFree(hive_); }
  Hive get() const { return hive_; }

 private:
  Hive hive_ = nullptr;
};

}  // namespace product_testing
