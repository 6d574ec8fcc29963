// The registry stand-in on POSIX hosts: HKEY_LOCAL_MACHINE is a file in the
// hive text format, named by KELVANE_REGISTRY (/etc/kelvane/registry.hive).
//
// The file is read here with a small reader of its own, because the platform
// sits below the hive store:
//   - each '.' at the start of a line adds one level of depth (blanks after a
//     dot are skipped); a line may be at most one level deeper than the last
//     key line, and a line that is deeper ends the reading (what came before
//     it stays);
//   - "name=value" is a value (the first '=' not taken by a backslash splits;
//     blanks at the end of the name and the start of the value go; one pair
//     of enclosing double quotes is removed); every value is REG_SZ;
//   - any other non-empty line is a key; a key named again is reopened;
//   - the value named "@" is the key's default value (the empty value name);
//   - key and value names compare case-insensitively (ASCII); subkeys
//     enumerate sorted by name, upper-cased, as the registry keeps them, so
//     a "*" in a key path picks the same subkey as on Windows;
//   - "#include" lines are not followed.
// Every open of a key below the root reads the file afresh; the keys opened
// from that key share what was read then, so a walk sees one state.
#include "platform/posix/posix.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

enum : uint32_t { kErrorInvalidHandle = 6, kErrorInvalidParameter = 87 };

struct RegistryNode {
  std::string name;
  std::vector<int> subkeys;  // indexes into the tree, in enumeration order
  std::vector<std::pair<std::string, std::string>> values;
};

struct RegistryTree {
  std::vector<RegistryNode> nodes;  // nodes[0] is the root
};

struct PosixKey {
  std::shared_ptr<const RegistryTree> tree;
  int node;
};

std::set<PosixKey*>& OpenKeys() {
  static std::set<PosixKey*> keys;
  return keys;
}

bool SameName(const std::string& a, const char* b, size_t b_length) {
  if (a.size() != b_length) return false;
  for (size_t i = 0; i < b_length; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

int FindSubkey(const RegistryTree& tree, int node, const char* name, size_t length) {
  for (int child : tree.nodes[static_cast<size_t>(node)].subkeys)
    if (SameName(tree.nodes[static_cast<size_t>(child)].name, name, length)) return child;
  return -1;
}

unsigned char Upper(char c) {
  unsigned char x = static_cast<unsigned char>(c);
  return x >= 'a' && x <= 'z' ? static_cast<unsigned char>(x - 'a' + 'A') : x;
}

// The registry orders names by their upper-cased characters: "_" (0x5F)
// comes after "A", not before it as it would when lower-cased (as wine
// orders it).
bool EnumeratesBefore(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return Upper(x) < Upper(y); });
}

void SortSubkeys(RegistryTree* tree) {
  for (RegistryNode& node : tree->nodes)
    std::sort(node.subkeys.begin(), node.subkeys.end(), [tree](int a, int b) {
      return EnumeratesBefore(tree->nodes[static_cast<size_t>(a)].name, tree->nodes[static_cast<size_t>(b)].name);
    });
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void AddLine(RegistryTree* tree, int parent, std::string text, int* opened) {
  // The first '=' not taken by a backslash divides name from value.
  size_t split = std::string::npos;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      ++i;
    } else if (text[i] == '=') {
      split = i;
      break;
    }
  }
  *opened = -1;
  if (split == std::string::npos) {
    int child = FindSubkey(*tree, parent, text.data(), text.size());
    if (child < 0) {
      child = static_cast<int>(tree->nodes.size());
      tree->nodes.push_back(RegistryNode{text, {}, {}});
      tree->nodes[static_cast<size_t>(parent)].subkeys.push_back(child);
    }
    *opened = child;
    return;
  }
  std::string name = text.substr(0, split);
  while (!name.empty() && IsBlank(name.back())) name.pop_back();
  size_t start = split + 1;
  while (start < text.size() && IsBlank(text[start])) ++start;
  std::string value = text.substr(start);
  if (!value.empty() && value[0] == '"') {
    value.erase(0, 1);
    if (!value.empty() && value.back() == '"') value.pop_back();
  }
  if (name == "@") name.clear();
  auto& values = tree->nodes[static_cast<size_t>(parent)].values;
  for (auto& [existing, data] : values) {
    if (SameName(existing, name.data(), name.size())) {
      data = value;
      return;
    }
  }
  values.emplace_back(name, value);
}

enum { kMaxDepth = 128, kPieceSize = 1023 };

std::shared_ptr<const RegistryTree> LoadRegistry(PosixPlatform* platform) {
  auto tree = std::make_shared<RegistryTree>();
  tree->nodes.push_back(RegistryNode{});
  const char* path = getenv("KELVANE_REGISTRY");
  if (!path || !*path) path = "/etc/kelvane/registry.hive";
  FILE* file = platform->FileOpen(path, "r");
  if (!file) return tree;
  int parents[kMaxDepth];
  parents[0] = 0;
  int last_key_depth = -1;
  char piece[kPieceSize];
  while (platform->FileGets(piece, sizeof piece, file)) {
    const char* p = piece;
    int depth = 0;
    while (*p == '.') {
      ++depth;
      ++p;
      while (IsBlank(*p)) ++p;
    }
    if (depth > last_key_depth + 1 || depth >= kMaxDepth) break;
    while (IsBlank(*p)) ++p;
    std::string text(p);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '=' || text.compare(0, 8, "#include") == 0) continue;
    int opened;
    AddLine(tree.get(), parents[depth], text, &opened);
    if (opened >= 0) {
      last_key_depth = depth;
      if (depth + 1 < kMaxDepth) parents[depth + 1] = opened;
    }
  }
  platform->FileClose(file);
  SortSubkeys(tree.get());
  return tree;
}

// The tree and node that a handle stands for; false for a handle that is
// neither the root nor a key open here.
bool Resolve(PosixPlatform* platform, RegistryKey key, std::shared_ptr<const RegistryTree>* tree, int* node) {
  if (key == kRegistryLocalMachine) {
    *tree = LoadRegistry(platform);
    *node = 0;
    return true;
  }
  PosixKey* open = reinterpret_cast<PosixKey*>(key);
  if (!OpenKeys().count(open)) return false;
  *tree = open->tree;
  *node = open->node;
  return true;
}

}  // namespace

long PosixPlatform::RegistryOpen(RegistryKey parent, const char* sub_key, RegistryKey* key) {
  std::shared_ptr<const RegistryTree> tree;
  int node;
  if (!Resolve(this, parent, &tree, &node)) return kErrorInvalidHandle;
  const char* p = sub_key ? sub_key : "";
  while (*p) {
    const char* end = strchr(p, '\\');
    size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
    // One trailing backslash is allowed; an empty name anywhere else is not.
    if (length == 0) return kErrorFileNotFound;
    node = FindSubkey(*tree, node, p, length);
    if (node < 0) return kErrorFileNotFound;
    if (!end) break;
    p = end + 1;
  }
  PosixKey* open = new PosixKey{tree, node};
  OpenKeys().insert(open);
  *key = reinterpret_cast<RegistryKey>(open);
  return kErrorSuccess;
}

long PosixPlatform::RegistryEnumKey(RegistryKey key, uint32_t index, char* name, uint32_t* name_length) {
  std::shared_ptr<const RegistryTree> tree;
  int node;
  if (!Resolve(this, key, &tree, &node)) return kErrorInvalidHandle;
  if (!name || !name_length) return kErrorInvalidParameter;
  const auto& subkeys = tree->nodes[static_cast<size_t>(node)].subkeys;
  if (index >= subkeys.size()) return kErrorNoMoreItems;
  const std::string& sub = tree->nodes[static_cast<size_t>(subkeys[index])].name;
  if (sub.size() + 1 > *name_length) return kErrorMoreData;
  memcpy(name, sub.c_str(), sub.size() + 1);
  *name_length = static_cast<uint32_t>(sub.size());
  return kErrorSuccess;
}

long PosixPlatform::RegistryQueryValue(RegistryKey key, const char* value_name, uint32_t* type,
                                       unsigned char* data, uint32_t* size) {
  std::shared_ptr<const RegistryTree> tree;
  int node;
  if (!Resolve(this, key, &tree, &node)) return kErrorInvalidHandle;
  if (data && !size) return kErrorInvalidParameter;
  const char* wanted = value_name ? value_name : "";
  for (const auto& [name, value] : tree->nodes[static_cast<size_t>(node)].values) {
    if (!SameName(name, wanted, strlen(wanted))) continue;
    uint32_t needed = static_cast<uint32_t>(value.size() + 1);  // the terminator counts
    if (type) *type = kRegSz;
    if (!size) return kErrorSuccess;
    if (!data) {
      *size = needed;
      return kErrorSuccess;
    }
    if (needed > *size) {
      *size = needed;
      return kErrorMoreData;
    }
    memcpy(data, value.c_str(), needed);
    *size = needed;
    return kErrorSuccess;
  }
  return kErrorFileNotFound;
}

void PosixPlatform::RegistryClose(RegistryKey key) {
  if (key == kRegistryLocalMachine) return;
  PosixKey* open = reinterpret_cast<PosixKey*>(key);
  if (OpenKeys().erase(open)) delete open;
}
