#include "platform/command_line.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> CommandLineSplit(const char* command_line) {
  std::vector<std::string> args;
  if (!command_line) return args;
  const char* s = command_line;
  while (IsBlank(*s)) ++s;
  if (!*s) return args;

  // The program name knows no escapes: Windows paths end in backslashes.
  std::string program;
  if (*s == '"') {
    ++s;
    while (*s && *s != '"') program.push_back(*s++);
    if (*s == '"') ++s;
  } else {
    while (*s && !IsBlank(*s)) program.push_back(*s++);
  }
  args.push_back(program);

  while (true) {
    while (IsBlank(*s)) ++s;
    if (!*s) break;
    std::string arg;
    int quotes = 0;  // 1 while inside a quoted part
    size_t backslashes = 0;
    while (*s && (quotes != 0 || !IsBlank(*s))) {
      if (*s == '\\') {
        arg.push_back(*s++);
        ++backslashes;
        continue;
      }
      if (*s != '"') {
        arg.push_back(*s++);
        backslashes = 0;
        continue;
      }
      if (backslashes % 2 == 0) {
        arg.resize(arg.size() - backslashes / 2);
        ++quotes;
      } else {
        arg.resize(arg.size() - backslashes / 2 - 1);
        arg.push_back('"');
      }
      ++s;
      backslashes = 0;
      // In a run of quotation marks every third one is a literal mark; the
      // count already holds the mark that opened the quoted part, if any.
      while (*s == '"') {
        if (++quotes == 3) {
          arg.push_back('"');
          quotes = 0;
        }
        ++s;
      }
      if (quotes == 2) quotes = 0;
    }
    args.push_back(arg);
  }
  return args;
}
