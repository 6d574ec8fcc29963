// Storage for the names and values of hive nodes. A large hive holds a name
// per node, and the heap's bookkeeping for hundreds of thousands of small
// texts cost more than reading them; these come from large slabs in
// classes of 8 bytes, and a released text goes back to its class for the
// next text of that size. The caller gives the size again on release.
// Process-wide and for one thread, like the hives.
#pragma once

#include <cstddef>

// Null when no memory could be had.
char* HiveTextAlloc(size_t size);
// Takes a text of HiveTextAlloc with the size it was asked for, or null.
void HiveTextFree(char* text, size_t size);
