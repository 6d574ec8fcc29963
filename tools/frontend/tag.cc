// kelvane's tags, read as it writes them.
#include "tag.h"

#include <cctype>
#include <cstring>
#include <vector>

#include "dialogue/protocol.h"

namespace {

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

// An attribute as it stands in the line.
struct RawAttribute {
  std::string name;
  char quote = 0;  // the quote that encloses the value, 0 for none
  std::string value;
};

// One name=value from pos, which is left behind it; false when the line
// cannot be read.
bool ParseAttribute(const std::string& line, size_t close, size_t* pos, RawAttribute* attribute) {
  size_t equals = line.find('=', *pos);
  if (equals == std::string::npos || equals >= close) return false;
  attribute->name = line.substr(*pos, equals - *pos);
  size_t start = equals + 1;
  if (start < close && (line[start] == '\'' || line[start] == '"')) {
    size_t end = ClosingQuote(line, start, close);
    if (end == std::string::npos) return false;
    attribute->quote = line[start];
    attribute->value = line.substr(start + 1, end - start - 1);
    *pos = end + 1;
    return true;
  }
  size_t end = line.find(' ', start);
  if (end == std::string::npos || end > close) end = close;
  attribute->value = line.substr(start, end - start);
  *pos = end;
  return true;
}

// The attributes that the front end acts on, by tag. Those of the tags that
// name files hold paths, which never hold the quote that encloses them:
// kelvane refuses such names, since a tag has no escape. A variable's value
// is free text ("Bob's Server") and may hold one.
struct ActedOn {
  const char* tag;
  const char* attributes[2];
  bool paths;
};
const ActedOn kActedOn[] = {
    {kTagExtractFile, {kAttrSource, kAttrDestination}, true}, {kTagJournal, {kAttrFile, nullptr}, true},
    {kTagSetLockFile, {kAttrFile, nullptr}, true},            {kTagSetLogFile, {kAttrLocation, nullptr}, true},
    {kTagSetVar, {kAttrVar, kAttrValue}, false},
};

const ActedOn* ActedOnFor(const std::string& tag) {
  for (const ActedOn& acted : kActedOn)
    if (tag == acted.tag) return &acted;
  return nullptr;
}

bool IsActedOn(const ActedOn& acted, const std::string& name) {
  for (const char* attribute : acted.attributes)
    if (attribute && name == attribute) return true;
  return false;
}

// Where the tag could also have ended: at a closing quote and bracket inside
// a quoted value, or at a bracket inside an unquoted one.
bool CouldEndInside(const RawAttribute& attribute) {
  if (!attribute.quote) return attribute.value.find('>') != std::string::npos;
  return attribute.value.find(std::string(1, attribute.quote) + ">") != std::string::npos;
}

// Why the attributes could be read another way; empty when they cannot.
std::string Doubt(const std::string& tag, const std::vector<RawAttribute>& attributes) {
  for (size_t i = 0; i < attributes.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (attributes[i].name == attributes[j].name) return "the attribute " + attributes[i].name + " is given twice";
  const ActedOn* acted = ActedOnFor(tag);
  if (!acted) return std::string();
  for (const RawAttribute& attribute : attributes) {
    if (!IsActedOn(*acted, attribute.name)) continue;
    if (acted->paths && attribute.quote && attribute.value.find(attribute.quote) != std::string::npos)
      return "the value of " + attribute.name + " holds the quote that encloses it";
    if (CouldEndInside(attribute)) return "the tag could end inside the value of " + attribute.name;
  }
  return std::string();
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

TagReading TagRead(const std::string& line, Tag* tag, std::string* doubt) {
  doubt->clear();
  if (line.size() < 3 || line[0] != '<' || line.back() != '>') return kTagUnreadable;
  size_t pos = 1;
  while (pos < line.size() && isupper(static_cast<unsigned char>(line[pos]))) ++pos;
  tag->name = line.substr(1, pos - 1);
  const size_t close = line.size() - 1;
  if (pos == close) return kTagRead;
  if (line[pos] != ' ') return kTagUnreadable;
  if (tag->name == kTagGetVar) {
    tag->text = line.substr(pos + 1, close - pos - 1);
    return kTagRead;
  }
  std::vector<RawAttribute> attributes;
  while (pos < close) {
    while (pos < close && line[pos] == ' ') ++pos;
    if (pos == close) break;
    attributes.emplace_back();
    if (!ParseAttribute(line, close, &pos, &attributes.back())) return kTagUnreadable;
  }
  *doubt = Doubt(tag->name, attributes);
  if (!doubt->empty()) return kTagAmbiguous;
  for (const RawAttribute& attribute : attributes) tag->attributes[attribute.name] = attribute.value;
  return kTagRead;
}

bool TagParse(const std::string& line, Tag* tag) {
  std::string doubt;
  return TagRead(line, tag, &doubt) == kTagRead;
}

std::string TagAttribute(const Tag& tag, const char* name) {
  auto found = tag.attributes.find(name);
  return found == tag.attributes.end() ? std::string() : found->second;
}

bool TagHasAttribute(const Tag& tag, const char* name) { return tag.attributes.count(name) != 0; }

size_t MessageOpening(const std::string& line, bool* verbose) {
  *verbose = false;
  if (StartsWith(line, kMessageOpening)) return strlen(kMessageOpening);
  if (StartsWith(line, kVerboseMessageOpening)) {
    *verbose = true;
    return strlen(kVerboseMessageOpening);
  }
  return 0;
}

bool EndsMessage(const std::string& line) {
  const size_t n = strlen(kMessageEnd);
  return line.size() >= n && line.compare(line.size() - n, n, kMessageEnd) == 0;
}
