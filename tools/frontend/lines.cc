/*
 * Copies out the text between *start and the next LF; a CR before *start is never looked at.
 */
#include "lines.h"

bool NextLine(const std::string& text, size_t* start, std::string* line) {
  size_t end = text.find('\n', *start);
  if (end == std::string::npos) return false;
  size_t stop = end > *start && text[end - 1] == '\r' ? end - 1 : end;
  line->assign(text, *start, stop - *start);
  *start = end + 1;
  return true;
}
