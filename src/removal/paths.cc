/*
 * Judges names taken from a manifest or an archive, and gives directories one regular spelling.
 * RemovalNameRead splits a name and has PartProblem judge it part by part; RemovalPathBelow puts
 * what PathBelow leaves over through the same reading, so a path below a directory meets the same
 * rules as a name. The checks return null for a good name, otherwise a phrase that reads on after
 * the name.
 */
#include "removal/paths.h"

#include <cctype>

namespace {

// Windows drops blanks and dots at the end of a path component, so "..."
// or ".. " may be read there as "..": such a part is no name at all.
bool OnlyDotsAndBlanks(const std::string& part) {
  for (char c : part)
    if (c != '.' && c != ' ') return false;
  return true;
}

const char* PartProblem(const std::string& part, bool last) {
  // Empty, "." and ".." are tested first because OnlyDotsAndBlanks is true for all three and would
  // give them its own reason.
  if (part.empty()) return "has an empty path component";
  if (part == ".") return last ? "does not name a file" : nullptr;
  if (part == "..") return "has a .. path component";
  if (OnlyDotsAndBlanks(part)) return "has a path component of dots and blanks, which Windows reads as ..";
  return nullptr;
}

}  // namespace

const char* RemovalNameRead(const std::string& text, RemovalName* out) {
  if (text.empty()) return "is empty";
  if (text.find('\0') != std::string::npos) return "holds a NUL byte";
  if (PathIsSeparator(text[0])) return "is an absolute path";
  if (text.size() >= 2 && isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':') return "names a drive";
  std::vector<std::string> parts = PathSplit(text);
  std::string path;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (const char* problem = PartProblem(parts[i], i + 1 == parts.size())) return problem;
    if (parts[i] == ".") continue;
    if (!path.empty()) path += '\\';
    path += parts[i];
  }
  // Reached only when every part has passed, so a refused name leaves *out as it was.
  out->path = path;
  out->key = PathCaseKey(path);
  return nullptr;
}

const char* RemovalComponentProblem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.find_first_of("\\/") != std::string::npos) return "holds a backslash or a slash";
  if (name.find(':') != std::string::npos) return "holds a colon";
  if (name.find("..") != std::string::npos) return "holds ..";
  return nullptr;
}

std::string RemovalDirNormal(const std::string& dir) {
  std::string root;
  size_t start = 0;
  if (dir.size() >= 2 && PathIsSeparator(dir[0]) && PathIsSeparator(dir[1])) {
    root = "\\\\";
    start = 2;
  } else if (!dir.empty() && PathIsSeparator(dir[0])) {
    root = "\\";
    start = 1;
  } else if (dir.size() >= 2 && isalpha(static_cast<unsigned char>(dir[0])) && dir[1] == ':') {
    root = dir.substr(0, 2) + "\\";
    start = 2;
  }
  std::vector<std::string> kept;
  for (const std::string& part : PathSplit(dir.substr(start))) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to drop is ignored: "/../srv" becomes "\srv", and the result
      // never climbs above its root.
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  std::string out = root;
  for (size_t i = 0; i < kept.size(); ++i) out += (i == 0 ? "" : "\\") + kept[i];
  return out;
}

bool RemovalPathBelow(const std::string& dir, const std::string& path, RemovalName* relative) {
  std::string rest;
  return PathBelow(dir, path, &rest) && RemovalNameRead(rest, relative) == nullptr;
}

std::string RemovalPrintable(const std::string& text) {
  std::string out = text;
  // Without the cast, bytes from 0x80 up would be negative where char is signed, and so be
  // replaced as control characters.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}
