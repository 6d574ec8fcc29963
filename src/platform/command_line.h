// Splitting a one-string Windows command line into a program and its
// arguments, by the rules of CommandLineToArgvW. Hosts whose process creation
// takes an argument vector start script and version commands with it, so a
// command line means the same program and the same arguments everywhere.
#pragma once

#include <string>
#include <vector>

// The program comes first: blanks before it are skipped; written in quotes it
// runs to the next quotation mark, otherwise to the first space or tab, and a
// backslash in it is an ordinary character. Each argument after it runs to the
// next space or tab outside quotation marks; 2n backslashes before a quotation
// mark give n backslashes and the mark opens or closes a quoted part, 2n + 1
// give n backslashes and a literal mark; backslashes elsewhere stand for
// themselves; within a quoted part, a doubled quotation mark gives a literal
// one and ends the quoted part. An empty or blank command line gives nothing.
std::vector<std::string> CommandLineSplit(const char* command_line);

// A stretch of a command line that kelvane put in itself: a directory.
struct CommandLineSpan {
  size_t at;
  size_t length;
};

// The command line with each word quoted in which an inserted stretch holds a
// blank or a tab outside quotation marks, so that CommandLineSplit gives the
// directory back as part of one word. A stretch already inside quotation
// marks is left as it stands; the program word is quoted as the program
// name is read (no escapes), an argument word with its trailing backslashes
// doubled before the closing mark. Without such a stretch the line comes
// back unchanged. False when a stretch holds a quotation mark, or a word to
// quote holds one of its own: no quoting then says what the line means.
bool CommandLineQuoteInserted(const std::string& command_line, const std::vector<CommandLineSpan>& spans,
                              std::string* out);
