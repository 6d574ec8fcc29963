// What the reader uses in place of HiveMakeChildSection and
// HiveSetChildString with "%s": the same operations on a name given with its
// length (neither it nor the value holds a NUL), cut at kHivePathMax like a
// formatted name, so that a line costs no formatting and one hash.
#pragma once

#include <cstddef>

#include "hive/hive.h"

HiveSection HiveReadSection(Hive hive, HiveSection parent, const char* name, size_t length);
void HiveReadValue(Hive hive, HiveSection parent, const char* name, size_t length, const char* value,
                   size_t value_length);
