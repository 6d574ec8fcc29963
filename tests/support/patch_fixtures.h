// Support shared by the patch engine's tests: hives written as text, the log
// and the dialogue captured.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "dialogue/dialogue.h"
#include "hive/hive.h"
#include "log/log.h"
#include "support/files.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace patch_testing {

// A hive read from hive text; released at the end.
class TestHive {
 public:
  explicit TestHive(const std::string& text = "") {
    EXPECT_EQ(HiveCreate(&hive_), 1);
    if (text.empty()) return;
    TempDir dir;
    WriteFile(dir / "in.hive", text);
    EXPECT_EQ(HiveLoad(hive_, (dir / "in.hive").c_str()), 0) << text;
  }
  ~TestHive() { HiveFree(hive_); }
  TestHive(const TestHive&) = delete;
  TestHive& operator=(const TestHive&) = delete;
  operator Hive() const { return hive_; }

  // The hive as the writer renders it.
  std::string Text() const {
    TempDir dir;
    EXPECT_EQ(HiveSave(hive_, (dir / "out.hive").c_str()), 0);
    return ReadFile(dir / "out.hive");
  }

 private:
  Hive hive_ = nullptr;
};

// A front end that acknowledges every SYNC of a test's run.
inline const std::string kSyncAnswers(256, '\n');

// Captures the diagnostic log and what goes to the front end; the front
// end's answers (to SYNC) come from `answers`.
class Capture {
 public:
  explicit Capture(const std::string& answers = kSyncAnswers) {
    log_ = tmpfile();
    out_ = tmpfile();
    in_ = tmpfile();
    fputs(answers.c_str(), in_);
    rewind(in_);
    LogSetStream(log_);
    FrontEndSetStreams(in_, out_);
  }
  ~Capture() {
    LogSetStream(nullptr);
    FrontEndSetStreams(nullptr, nullptr);
    fclose(log_);
    fclose(out_);
    fclose(in_);
  }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string Log() { return ReadAll(log_); }
  std::string Out() { return ReadAll(out_); }
  // For test hooks that mark events among the tags, in the order they happen.
  FILE* out() { return out_; }
  FILE* log() { return log_; }

 private:
  FILE* log_;
  FILE* out_;
  FILE* in_;
};

inline std::string Message(const std::string& text) { return "<MESSAGE '" + text + "'>\n"; }
inline std::string Verbose(const std::string& text) { return "<VERBOSEMESSAGE '" + text + "'>\n"; }

}  // namespace patch_testing
