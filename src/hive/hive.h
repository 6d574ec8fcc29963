// The hive: a tree of named sections and string values, addressed by
// printf-formatted slash paths, stored as an indented text file.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "hive/keyed_table.h"
#include "platform/format_check.h"

enum : int32_t {
  HiveKindNone = 0,
  HiveKindSection = 1,
  HiveKindValue = 2,
};

// A section handle designates the children table of one section (or of the
// root). A hive is the handle of its root. A null base section means the root.
typedef KeyedTable* HiveSection;
typedef HiveSection Hive;

struct HiveNode {
  char* name;
  int32_t kind;
  union {
    HiveSection children;  // HiveKindSection
    char* value;           // HiveKindValue
  };
};

struct HiveIter {
  KeyedTableIter table_iter;
};

enum { kHivePathMax = 255 };  // longest formatted path or name

// Returns 1, or 0 when no memory could be had (the hive is then null).
int HiveCreate(Hive* hive);
// 0: read to the end; -1: cannot be opened; N > 0: reading stopped in line N
// (a depth error, or a line that could not be read). A null path reads
// standard input. Includes nest at most 16 deep, and one reading opens at
// most 256 included files; a deeper one, one beyond those, or one of a file
// already being read, is skipped like a file that cannot be opened.
int HiveLoad(Hive hive, const char* path);
// HiveLoad for a file that is not trusted to name others: include lines are
// counted in *includes_skipped and their files never opened.
int HiveLoadWithoutIncludes(Hive hive, const char* path, int* includes_skipped);

HiveNode* HiveResolve(Hive hive, HiveSection base, bool create, bool single_name,
                      HiveSection* looked_up_in, const char* format, va_list args);

HiveSection HiveFindSection(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
HiveSection HiveFindChildSection(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
const char* HiveGetString(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
int HiveGetInt(Hive hive, HiveSection base, int default_value, const char* format, ...) KELVANE_PRINTF(4, 5);
HiveSection HiveMakeChildSection(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
void HiveSetChildString(Hive hive, HiveSection base, const char* value, const char* format, ...)
    KELVANE_PRINTF(4, 5);

HiveSection HiveMakeSection(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
void HiveSetString(Hive hive, HiveSection base, const char* value, const char* format, ...) KELVANE_PRINTF(4, 5);
void HiveSetInt(Hive hive, HiveSection base, int value, const char* format, ...) KELVANE_PRINTF(4, 5);
void HiveDelete(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
// HiveDelete of the child named exactly so: a '/' in the name is part of it.
void HiveDeleteChild(Hive hive, HiveSection base, const char* format, ...) KELVANE_PRINTF(3, 4);
void HiveFree(Hive hive);
// 0 when the whole hive was written, -1 otherwise. A null path writes standard
// output. With a path the previous file survives any failure.
int HiveSave(Hive hive, const char* path);

void HiveIterBegin(HiveIter* iter, HiveSection section);
HiveNode* HiveIterNext(HiveIter* iter);
void HiveIterEnd(HiveIter* iter);

const char* HiveNodeName(const HiveNode* node);
const char* HiveNodeValue(const HiveNode* node);
