// (To be completed.)
#include "hive/keyed_table.h"
