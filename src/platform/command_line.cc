#include "platform/command_line.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where each character of a command line falls as CommandLineSplit reads it:
// the word it belongs to (-1 between words; 0 is the program) and whether a
// quoted part holds it. Blanks that kelvane put in do not end a word.
struct LineScan {
  std::vector<int> word;
  std::vector<bool> quoted;
};

LineScan ScanLine(const std::string& line, const std::vector<bool>& inserted) {
  const size_t n = line.size();
  LineScan scan;
  scan.word.assign(n, -1);
  scan.quoted.assign(n, false);
  auto separates = [&](size_t i) { return IsBlank(line[i]) && !inserted[i]; };
  size_t i = 0;
  while (i < n && separates(i)) ++i;
  if (i == n) return scan;

  if (line[i] == '"') {
    scan.word[i++] = 0;
    while (i < n && line[i] != '"') {
      scan.word[i] = 0;
      scan.quoted[i++] = true;
    }
    if (i < n) scan.word[i++] = 0;
  } else {
    while (i < n && !separates(i)) scan.word[i++] = 0;
  }

  int word = 0;
  while (true) {
    while (i < n && separates(i)) ++i;
    if (i == n) break;
    ++word;
    int quotes = 0;
    size_t backslashes = 0;
    while (i < n && (quotes != 0 || !separates(i))) {
      scan.word[i] = word;
      scan.quoted[i] = quotes != 0;
      if (line[i] == '\\') {
        ++i;
        ++backslashes;
        continue;
      }
      if (line[i] != '"') {
        ++i;
        backslashes = 0;
        continue;
      }
      if (backslashes % 2 == 0) ++quotes;
      ++i;
      backslashes = 0;
      while (i < n && line[i] == '"') {
        scan.word[i] = word;
        scan.quoted[i] = quotes != 0;
        if (++quotes == 3) quotes = 0;
        ++i;
      }
      if (quotes == 2) quotes = 0;
    }
  }
  return scan;
}

bool HoldsBlank(const std::string& text) { return text.find_first_of(" \t") != std::string::npos; }

// A word of its own marks gains no meaning from more of them.
bool AppendQuoted(const std::string& word, bool program, std::string* out) {
  if (word.find('"') != std::string::npos) return false;
  out->push_back('"');
  out->append(word);
  // Before the closing mark an argument's backslashes would escape it; the
  // program name knows no escapes.
  if (!program) {
    size_t last = word.find_last_not_of('\\');
    out->append(last == std::string::npos ? word.size() : word.size() - last - 1, '\\');
  }
  out->push_back('"');
  return true;
}

}  // namespace

bool CommandLineQuoteInserted(const std::string& command_line, const std::vector<CommandLineSpan>& spans,
                              std::string* out) {
  const size_t n = command_line.size();
  std::vector<bool> inserted(n, false);
  bool any_blank = false;
  for (const CommandLineSpan& span : spans) {
    if (span.at > n || span.length > n - span.at) continue;
    std::string text = command_line.substr(span.at, span.length);
    if (text.find('"') != std::string::npos) return false;
    if (!HoldsBlank(text)) continue;
    any_blank = true;
    for (size_t i = span.at; i < span.at + span.length; ++i) inserted[i] = true;
  }
  *out = command_line;
  if (!any_blank) return true;

  LineScan scan = ScanLine(command_line, inserted);
  std::vector<bool> to_quote;
  for (const CommandLineSpan& span : spans) {
    if (span.length == 0 || span.at >= n || !inserted[span.at] || scan.quoted[span.at]) continue;
    int word = scan.word[span.at];
    if (static_cast<size_t>(word) >= to_quote.size()) to_quote.resize(static_cast<size_t>(word) + 1, false);
    to_quote[static_cast<size_t>(word)] = true;
  }

  out->clear();
  for (size_t i = 0; i < n;) {
    int word = scan.word[i];
    if (word < 0 || static_cast<size_t>(word) >= to_quote.size() || !to_quote[static_cast<size_t>(word)]) {
      out->push_back(command_line[i++]);
      continue;
    }
    size_t end = i;
    while (end < n && scan.word[end] == word) ++end;
    if (!AppendQuoted(command_line.substr(i, end - i), word == 0, out)) return false;
    i = end;
  }
  return true;
}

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
