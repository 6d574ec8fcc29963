#include "lines.h"

bool NextLine(const std::string& text, size_t* start, std::string* line) {
  size_t end = text.find('\n', *start);
  if (end == std::string::npos) return false;
  line->assign(text, *start, end - *start);
  *start = end + 1;
  return true;
}
