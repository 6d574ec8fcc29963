// kelvane's tags, one line of its output each: what a line is, no I/O.
#pragma once

#include <cstddef>
#include <map>
#include <string>

struct Tag {
  std::string name;
  std::string text;  // GETVAR: everything between the name and the closing bracket
  std::map<std::string, std::string> attributes;
};

// Where the first tag of kelvane's in line begins ('<', a known name, then a
// blank or the closing bracket), npos when there is none. Text before it is a
// script's output that did not end its line.
size_t FindTag(const std::string& line);

enum TagReading {
  kTagRead,
  kTagUnreadable,
  kTagAmbiguous,  // it reads more than one way: an attribute given twice, or
                  // a value that could end elsewhere (see tag.cc)
};

// A whole tag line. For one that reads more than one way, *doubt says why;
// nothing of it is to be acted on.
TagReading TagRead(const std::string& line, Tag* tag, std::string* doubt);
// The same; false for a line that is not read.
bool TagParse(const std::string& line, Tag* tag);

std::string TagAttribute(const Tag& tag, const char* name);
bool TagHasAttribute(const Tag& tag, const char* name);

// The length of a MESSAGE or VERBOSEMESSAGE opening ("<MESSAGE '") at the
// start of line, 0 when there is none. Its text runs to a line that ends in
// the closing "'>".
size_t MessageOpening(const std::string& line, bool* verbose);
bool EndsMessage(const std::string& line);
