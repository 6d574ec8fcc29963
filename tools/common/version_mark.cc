#include "common/version_mark.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/version.h"

namespace {

bool VersionChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
         c == '~' || c == '-';
}

enum class Match { kNo, kYes, kUndecided };

// The mark's version at data[start], after the prefix: version characters
// ended by a NUL. kUndecided when the data ends before that is known.
Match VersionAt(const std::string& data, size_t start, bool at_end, std::string* version) {
  size_t end = start;
  while (end < data.size() && end - start <= kVersionMarkMaxLength && VersionChar(data[end])) ++end;
  if (end == data.size()) return at_end ? Match::kNo : Match::kUndecided;
  if (data[end] != '\0' || end == start || end - start > kVersionMarkMaxLength) return Match::kNo;
  *version = data.substr(start, end - start);
  return Match::kYes;
}

}  // namespace

std::string ReadVersionMark(const std::string& path, std::string* why) {
  static const std::string prefix = KELVANE_VERSION_MARK_PREFIX;
  FILE* file = fopen(path.c_str(), "rb");
  if (!file) {
    *why = "cannot read " + path + ": " + strerror(errno);
    return std::string();
  }
  std::vector<char> chunk(kVersionMarkChunk);
  std::string data;  // what is still to be searched
  std::string version;
  for (;;) {
    size_t n = fread(chunk.data(), 1, chunk.size(), file);
    if (ferror(file)) {
      int error = errno;
      fclose(file);
      *why = "cannot read " + path + ": " + strerror(error);
      return std::string();
    }
    bool at_end = n < chunk.size();
    data.append(chunk.data(), n);
    size_t pos = 0;
    Match match = Match::kNo;
    while ((pos = data.find(prefix, pos)) != std::string::npos) {
      match = VersionAt(data, pos + prefix.size(), at_end, &version);
      if (match != Match::kNo) break;
      ++pos;
    }
    if (match == Match::kYes) {
      fclose(file);
      return version;
    }
    if (at_end) break;
    // An undecided mark is kept whole; otherwise only what could begin one.
    size_t keep = match == Match::kUndecided ? data.size() - pos : std::min(data.size(), prefix.size() - 1);
    data.erase(0, data.size() - keep);
  }
  fclose(file);
  *why = path + " carries no version";
  return std::string();
}
