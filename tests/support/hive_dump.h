// The nodes of a hive as text, for comparing hives whole.
#pragma once

#include <string>

#include "hive/hive.h"

inline void HiveDumpInto(HiveSection section, const std::string& prefix, std::string* out) {
  HiveIter iter;
  HiveIterBegin(&iter, section);
  while (HiveNode* node = HiveIterNext(&iter)) {
    std::string path = prefix + "/" + HiveNodeName(node);
    if (node->kind == HiveKindSection) {
      *out += path + "/\n";
      HiveDumpInto(node->children, path, out);
    } else if (node->kind == HiveKindValue) {
      *out += path + "=" + HiveNodeValue(node) + "\n";
    } else {
      *out += path + "?\n";
    }
  }
  HiveIterEnd(&iter);
}

// One line per node in iteration order, depth first: "/A/B/" for a section,
// "/A/B=text" for a value, "/A/B?" for a node of any other kind.
inline std::string Dump(Hive hive) {
  std::string out;
  HiveDumpInto(hive, "", &out);
  return out;
}
