// Support shared by the patch engine's tests: hives written as text, the log
// and the dialogue captured, temporary directories.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "log/log.h"
#include "frontend/frontend.h"
#include "hive/hive.h"

namespace patch_testing {

inline std::string ReadStream(FILE* file) {
  fflush(file);
  std::string text;
  rewind(file);
  int c;
  while ((c = fgetc(file)) != EOF) text.push_back(static_cast<char>(c));
  fseek(file, 0, SEEK_END);  // later writes append
  return text;
}

// Text mode, as hives and the scripts' logs are written.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A directory below /tmp, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kelvane-patch-XXXXXX";
    const char* made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    path_ = made ? made : "";
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

 private:
  std::string path_;
};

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

  std::string Log() { return ReadStream(log_); }
  std::string Out() { return ReadStream(out_); }
  // For test hooks that mark events among the tags, in the order they happen.
  FILE* out() { return out_; }

 private:
  FILE* log_;
  FILE* out_;
  FILE* in_;
};

inline std::string Message(const std::string& text) { return "<MESSAGE '" + text + "'>\n"; }
inline std::string Verbose(const std::string& text) { return "<VERBOSEMESSAGE '" + text + "'>\n"; }

}  // namespace patch_testing
