/*
 * Reads and writes digest lists in sha256sum's text form, and works out the names that go into
 * them. Parsing cuts the text at line ends, checks the shape of each line, undoes escapes and
 * stops at the first line it cannot take; writing applies the same escapes, so a written name
 * reads back unchanged. Package-relative names come from comparing two host paths component by
 * component, as text, without looking at the disk.
 */
#include "common/digest_list.h"

#include <cctype>
#include <vector>

#include "platform/path.h"
#include "removal/paths.h"

namespace {

bool HexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A name of the escaped form back as it is; false for an escape that
// sha256sum does not write.
bool Unescape(const std::string& escaped, std::string* name) {
  name->clear();
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != '\\') {
      *name += escaped[i];
      continue;
    }
    // Stepping past the backslash consumes both characters of an escape together, so \\n reads as
    // a backslash and the letter n, not as a line end.
    if (++i == escaped.size()) return false;
    if (escaped[i] == '\\') *name += '\\';
    else if (escaped[i] == 'n') *name += '\n';
    else return false;
  }
  return true;
}

bool ParseLine(std::string line, std::string* hex, std::string* name, std::string* why) {
  bool escaped = !line.empty() && line[0] == '\\';
  if (escaped) line.erase(0, 1);
  size_t digits = 0;
  while (digits < line.size() && HexDigit(line[digits])) ++digits;
  // The whole run of hex digits was counted, so 65 digits are refused just as 63 are.
  if (digits != 64) {
    *why = "not a SHA-256 digest and a name, as sha256sum writes them";
    return false;
  }
  // 67 is 64 digits, two separators and at least one character of name; testing it first keeps the
  // two lookups inside the line.
  if (line.size() < 67 || line[64] != ' ' || (line[65] != ' ' && line[65] != '*')) {
    *why = "the digest is not followed by two blanks (or a blank and *) and a name";
    return false;
  }
  hex->assign(line, 0, 64);
  for (char& c : *hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string rest = line.substr(66);
  if (!escaped) {
    *name = rest;
    return true;
  }
  if (Unescape(rest, name)) return true;
  *why = "an escape that sha256sum does not write";
  return false;
}

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = path.find(kHostPathSeparator, start);
    std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == ".." && !parts.empty()) parts.pop_back();
    else if (!part.empty() && part != ".") parts.push_back(part);
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

bool DigestListParse(const std::string& text, DigestList* list, std::string* error) {
  size_t start = 0;
  int number = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // After a last line without a line end this lands past the text and ends the loop.
    start = end + 1;
    ++number;
    std::string hex, name, why;
    if (!ParseLine(line, &hex, &name, &why)) {
      *error = "line " + std::to_string(number) + ": " + why;
      return false;
    }
    if (!list->digests.emplace(name, hex).second) {
      // The name as a line of a report can carry it: no control character
      // of the list reaches the terminal or the log.
      *error = "line " + std::to_string(number) + ": " + RemovalPrintable(name) + " is listed twice";
      return false;
    }
  }
  return true;
}

std::string DigestListLine(const std::string& hex, const std::string& name) {
  if (name.find_first_of("\\\n") == std::string::npos) return hex + "  " + name + "\n";
  std::string escaped;
  for (char c : name) {
    if (c == '\\') escaped += "\\\\";
    else if (c == '\n') escaped += "\\n";
    else escaped += c;
  }
  return "\\" + hex + "  " + escaped + "\n";
}

std::string DigestName(const std::string& package_name) {
  std::string name = package_name;
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

bool DigestNameFrom(const std::string& dir, const std::string& path, std::string* name) {
  // A drive's letter is a first component like any other: two drives share
  // none, and there is no name from one to the other.
  std::vector<std::string> from = Components(dir), to = Components(path);
  bool rooted_alike = !dir.empty() && !path.empty() && (dir[0] == kHostPathSeparator) == (path[0] == kHostPathSeparator);
  if (!rooted_alike) return false;
  size_t common = 0;
  while (common < from.size() && common < to.size() && from[common] == to[common]) ++common;
  if (common == 0 && kHostPathSeparator == '\\') return false;
  name->clear();
  for (size_t i = common; i < from.size(); ++i) *name += "../";
  for (size_t i = common; i < to.size(); ++i) *name += to[i] + (i + 1 < to.size() ? "/" : "");
  // When path is dir itself or a folder above it, no component is left to name, and the result is
  // false although *name was written.
  return common < to.size();
}
