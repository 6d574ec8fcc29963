// A component's package files: extraction requests to the front end and the
// manifest's record of where each file of a revision went.
#pragma once

#include "hive/hive.h"

// Always 1: extraction requests are not answered.
int InstallFiles(Hive spec, Hive manifest, const char* component, int revision, const char* dest_dir);
