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
