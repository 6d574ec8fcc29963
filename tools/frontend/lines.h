// kelvane's output taken apart into lines without moving what is left.
#pragma once

#include <cstddef>
#include <string>

// The line that starts at *start in text, without its line end (LF, or CR
// LF as kelvane ends its lines on Windows), and *start
// moved past it; false (nothing changed) when no whole line is left there.
// The caller erases text[0, *start) once, when it is done with the lines.
bool NextLine(const std::string& text, size_t* start, std::string* line);
