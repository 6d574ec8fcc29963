// The manifest's record of which component revisions each patch uses, with a
// reference count per revision. Records only grow.
#pragma once

#include "hive/hive.h"

// One use of component-revision by patch: Uses, RefCount, CurrentRevision.
void RegisterComponentRevision(Hive manifest, const char* component, int revision, const char* patch);
// The uses of the installed components that the patch's components require.
void RegisterDependencies(Hive spec, Hive manifest, const char* patch);
