// The installation's own log, the one its manifest names: what a run that
// is not an installation (--recover) did is kept there too.
#pragma once

#include <string>

// Appends "frontend: TEXT" (each line of text stamped) to the log that the
// manifest of install_dir records (/Product/InstallLog). Nothing is written
// when there is no manifest or it names no log, and a log outside the
// installation or reached through a link is not written to; false with
// *why then, true when written or there was no log to write.
bool InstallLogRecord(const std::string& install_dir, const std::string& text, std::string* why);
