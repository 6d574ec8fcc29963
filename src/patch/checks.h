// Whether a patch can go onto an installation: the core product it builds on
// and the prerequisites of every component it would upgrade or add. Also the
// one rule by which a component's installed revision is read.
#pragma once

#include "hive/hive.h"

// CurrentRevision when set and not 0, else the highest section name under
// Revisions (read as atoi reads it), else 0.
int InstalledRevision(Hive manifest, const char* component);

// A revision written as text, read as atoi reads it (0 when it is no number),
// kept within the range of int.
int RevisionFromText(const char* text);

int PreInstallChecks(Hive spec, Hive manifest, const char* patch, int component_check, const char* core_patch);
int CheckDependencies(Hive spec, Hive manifest);
int CheckRequirements(Hive spec, Hive manifest, HiveSection requirements);
