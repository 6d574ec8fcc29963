// The installation's own log, the one its manifest names: what a run that
// is not an installation (--recover) did is kept there too.
#pragma once

#include <string>

// Appends "VOICE: TEXT" (each line of text stamped) to the log that the
// manifest of install_dir records (/Product/InstallLog); the voice is the
// tool's ("frontend", "remove"), as kelvane's own lines are "log: ".
// Nothing is written when there is no manifest or it names no log, and a
// log outside the installation or reached through a link is not written
// to; false with *why then, true when written or there was no log to write.
bool InstallLogRecord(const std::string& install_dir, const std::string& text, std::string* why,
                      const char* voice = "frontend");

// The voice of a tool's lines in that log: "kelvane-remove" speaks as "remove".
const char* InstallLogVoice(const char* tool);
