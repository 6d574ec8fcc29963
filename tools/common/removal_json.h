// A removal's steps as JSON, in the one shape that kelvane-query's document
// and kelvane-remove's plan both carry (docs/query.md).
#pragma once

#include <vector>

#include "common/json_writer.h"
#include "removal/removal.h"

// The scripts of the lists, in their order, as an array of objects.
void RemovalScriptsJson(JsonWriter* w, const std::vector<const std::vector<RemovalScript>*>& lists);

// {"component", "from", "to", "archive" (the host's path, or null),
// "restore" and "delete" (names as the manifest records them), "scripts"
// (PreUninstall, then Uninstall: each object says its kind)}.
void RemovalStepJson(JsonWriter* w, const RemovalStep& step);
