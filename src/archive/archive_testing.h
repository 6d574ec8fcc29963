// For the archive's own sources and its tests only.
#pragma once

#include <cstdint>

// Largest value a size or offset field may take (2^31 - 1). Tests lower it
// to reach the bound without writing gigabytes; nothing else changes it.
extern uint32_t g_archive_size_limit;
