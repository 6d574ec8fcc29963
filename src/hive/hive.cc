// (To be completed.)
#include "hive/hive.h"
int HiveCreate(Hive* hive) { *hive = nullptr; return 0; }
int HiveLoad(Hive, const char*) { return -1; }
void HiveFree(Hive) {}
