// The run's log as kelvane-frontend writes it: every line begins with the
// local time it was begun at, "2026-12-21 09:41:02.123 ".
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

inline bool RunLogStamped(const std::string& line) {
  const char pattern[] = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < sizeof pattern - 1) return false;
  for (size_t i = 0; i + 1 < sizeof pattern; ++i) {
    bool digit = isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

// The log without its stamps; a line that lacks one fails the test.
inline std::string RunLogUnstamped(const std::string& log) {
  std::string text;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    std::string line = log.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (RunLogStamped(line)) line.erase(0, 24);
    else ADD_FAILURE() << "a line of the run's log without its time stamp: " << line;
    text += line;
    if (end == std::string::npos) break;
    text += "\n";
    start = end + 1;
  }
  return text;
}
