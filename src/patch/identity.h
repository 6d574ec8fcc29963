// Whether the manifest found in the installation directory belongs to the
// product of the spec file, and whether the product's version changed since
// a patch was last applied (then the patch records are outdated and dropped).
#pragma once

#include "hive/hive.h"

// 1 to go on, 0 to stop. Changes the manifest in memory only.
int CheckProductIdentity(const char* product, const char* version, int base, int force, Hive spec,
                         Hive manifest);
