// The list mode: what the patch carries, told to the front end.
#pragma once

#include "hive/hive.h"

// Per component of the spec file: revision, prerequisites and file list, as
// messages to the front end. Reads only the spec file; cannot fail.
void ListComponents(Hive spec);
