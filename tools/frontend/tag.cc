// kelvane's tags, read as it writes them.
#include "tag.h"

#include <cctype>
#include <cstring>

namespace {

const char* const kTagNames[] = {"BEGIN",      "GETVAR",  "SETVAR",      "INPUTDIR", "INPUTCHOICE",
                                 "EXTRACTFILE", "SETLOGFILE", "GETLOGFILE", "JOURNAL", "SETLOCKFILE",
                                 "SYNC",       "MESSAGE", "VERBOSEMESSAGE"};

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

bool IsAttributeStart(const std::string& line, size_t pos) {
  size_t end = pos;
  while (end < line.size() && isalpha(static_cast<unsigned char>(line[end]))) ++end;
  return end > pos && end < line.size() && line[end] == '=';
}

// The closing quote of a value that opens at pos, or npos. Values are not
// escaped: a quote ends the value only when what follows is the closing
// bracket at the end of the line or another attribute.
size_t ClosingQuote(const std::string& line, size_t pos, size_t close) {
  char quote = line[pos];
  for (size_t end = pos + 1;; ++end) {
    end = line.find(quote, end);
    if (end == std::string::npos || end >= close) return std::string::npos;
    if (end + 1 == close) return end;
    if (line[end + 1] == ' ') {
      size_t next = end + 1;
      while (next < close && line[next] == ' ') ++next;
      if (IsAttributeStart(line, next)) return end;
    }
  }
}

// One name=value from pos, which is left behind it; false when the line
// cannot be read.
bool ParseAttribute(const std::string& line, size_t close, size_t* pos, Tag* tag) {
  size_t equals = line.find('=', *pos);
  if (equals == std::string::npos || equals >= close) return false;
  std::string name = line.substr(*pos, equals - *pos);
  size_t start = equals + 1;
  if (start < close && (line[start] == '\'' || line[start] == '"')) {
    size_t end = ClosingQuote(line, start, close);
    if (end == std::string::npos) return false;
    tag->attributes[name] = line.substr(start + 1, end - start - 1);
    *pos = end + 1;
    return true;
  }
  size_t end = line.find(' ', start);
  if (end == std::string::npos || end > close) end = close;
  tag->attributes[name] = line.substr(start, end - start);
  *pos = end;
  return true;
}

bool IsTagAt(const std::string& line, size_t pos) {
  if (pos >= line.size() || line[pos] != '<') return false;
  for (const char* name : kTagNames) {
    size_t n = strlen(name);
    if (line.compare(pos + 1, n, name) != 0) continue;
    size_t after = pos + 1 + n;
    if (after < line.size() && (line[after] == ' ' || line[after] == '>')) return true;
  }
  return false;
}

}  // namespace

size_t FindTag(const std::string& line) {
  for (size_t pos = line.find('<'); pos != std::string::npos; pos = line.find('<', pos + 1))
    if (IsTagAt(line, pos)) return pos;
  return std::string::npos;
}

bool TagParse(const std::string& line, Tag* tag) {
  if (line.size() < 3 || line[0] != '<' || line.back() != '>') return false;
  size_t pos = 1;
  while (pos < line.size() && isupper(static_cast<unsigned char>(line[pos]))) ++pos;
  tag->name = line.substr(1, pos - 1);
  const size_t close = line.size() - 1;
  if (pos == close) return true;
  if (line[pos] != ' ') return false;
  if (tag->name == "GETVAR") {
    tag->text = line.substr(pos + 1, close - pos - 1);
    return true;
  }
  while (pos < close) {
    while (pos < close && line[pos] == ' ') ++pos;
    if (pos == close) break;
    if (!ParseAttribute(line, close, &pos, tag)) return false;
  }
  return true;
}

std::string TagAttribute(const Tag& tag, const char* name) {
  auto found = tag.attributes.find(name);
  return found == tag.attributes.end() ? std::string() : found->second;
}

bool TagHasAttribute(const Tag& tag, const char* name) { return tag.attributes.count(name) != 0; }

size_t MessageOpening(const std::string& line, bool* verbose) {
  *verbose = false;
  if (StartsWith(line, "<MESSAGE '")) return strlen("<MESSAGE '");
  if (StartsWith(line, "<VERBOSEMESSAGE '")) {
    *verbose = true;
    return strlen("<VERBOSEMESSAGE '");
  }
  return 0;
}

bool EndsMessage(const std::string& line) { return line.size() >= 2 && line.compare(line.size() - 2, 2, "'>") == 0; }
