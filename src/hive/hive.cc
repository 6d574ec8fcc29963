// The hive tree: path resolution, getters, setters, deletion and release.
// The reader and the writer live in hive_load.cc and hive_save.cc.
#include "hive/hive.h"
#include "hive/hive_reader.h"
#include "hive/hive_text.h"

#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Formats a path into a buffer of kHivePathMax + 1 bytes, cut like snprintf
// would cut it. "%s" is what the reader passes for every line, so it skips
// the formatter. Gives false when the format cannot be rendered.
bool FormatPath(char* out, size_t* length, const char* format, va_list args) {
  if (format[0] == '%' && format[1] == 's' && format[2] == '\0') {
    const char* text = va_arg(args, const char*);
    if (!text) text = "(null)";
    size_t n = strnlen(text, kHivePathMax);
    memcpy(out, text, n);
    out[n] = '\0';
    *length = n;
    return true;
  }
  if (vsnprintf(out, kHivePathMax + 1, format, args) < 0) return false;
  // Names hold no NUL: a "%c" of 0 ends the path there.
  *length = strlen(out);
  return true;
}

char* CopyText(const char* text, size_t length) {
  char* copy = HiveTextAlloc(length + 1);
  if (!copy) return nullptr;
  memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}

HiveNode* NodeOf(KeyedTableEntry* entry) { return entry ? static_cast<HiveNode*>(entry->value) : nullptr; }

// A child is keyed by its own name; the empty name is the one-byte key of
// the terminator.
struct ChildKey {
  const char* bytes;
  int32_t length;
  uint32_t hash;
};

ChildKey KeyOf(const char* name, size_t length) {
  ChildKey key;
  key.bytes = length ? name : "";
  key.length = length ? static_cast<int32_t>(length) : 1;
  key.hash = KeyedTableHash(key.bytes, key.length);
  return key;
}

KeyedTableEntry* FindChildEntry(HiveSection section, const ChildKey& key) {
  return KeyedTableFindHashed(section, key.bytes, key.length, key.hash);
}

KeyedTableEntry* FindChildEntry(HiveSection section, const char* name, size_t length) {
  return FindChildEntry(section, KeyOf(name, length));
}

// A node's name is allocated with room for a first value right behind its
// terminator, so that a value line costs one allocation, not two. The byte
// behind the terminator always belongs to the name's allocation, so a value
// stored elsewhere can never start there.
char* FirstValueOf(const HiveNode* node) { return node->name + strlen(node->name) + 1; }

void FreeValue(HiveNode* node) {
  if (node->value != FirstValueOf(node)) HiveTextFree(node->value, strlen(node->value) + 1);
}

// The name's allocation: the name, the first value and both terminators.
void FreeName(char* name) {
  size_t length = strlen(name);
  HiveTextFree(name, length + 1 + strlen(name + length + 1) + 1);
}

HiveNode* AddChild(HiveSection section, const char* name, size_t length, const ChildKey& key,
                   const char* first_value, size_t value_length) {
  size_t size = length + 1 + value_length + 1;
  char* copy = HiveTextAlloc(size);
  if (!copy) return nullptr;
  memcpy(copy, name, length);
  copy[length] = '\0';
  if (value_length) memcpy(copy + length + 1, first_value, value_length);
  copy[length + 1 + value_length] = '\0';
  HiveNode node;
  node.name = copy;
  node.kind = HiveKindNone;
  node.children = nullptr;
  // The key is the node's own copy of the name (for the empty name, its
  // terminator).
  KeyedTableEntry* entry = KeyedTableInsertHashed(section, copy, key.length, key.hash, &node,
                                                  static_cast<int32_t>(sizeof node));
  if (!entry) {
    HiveTextFree(copy, size);
    return nullptr;
  }
  return NodeOf(entry);
}

// Takes a node out of its section; what it holds must be released already.
void RemoveChild(HiveSection section, HiveNode* node) {
  KeyedTableEntry* entry = FindChildEntry(section, node->name, strlen(node->name));
  assert(entry && NodeOf(entry) == node);
  char* name = node->name;
  KeyedTableRemove(section, entry);
  FreeName(name);
}

HiveSection NewChildren() { return KeyedTableCreate(0, sizeof(HiveNode), 0); }

void FreeChildren(HiveSection section) {
  KeyedTableIter iter;
  KeyedTableIterBegin(&iter, section);
  while (HiveNode* node = NodeOf(KeyedTableIterNext(&iter))) {
    if (node->kind == HiveKindSection)
      FreeChildren(node->children);
    else if (node->kind == HiveKindValue)
      FreeValue(node);
    FreeName(node->name);
  }
  KeyedTableIterEnd(&iter);
  KeyedTableDestroy(section);
}

// A node the resolver just added (kind none) becomes a section; on failure
// it is taken out again so no caller ever sees a node of kind none.
HiveSection MakeSectionNode(HiveSection parent, HiveNode* node) {
  if (node->kind == HiveKindSection) return node->children;
  if (node->kind == HiveKindValue) return nullptr;
  HiveSection children = NewChildren();
  if (!children) {
    RemoveChild(parent, node);
    return nullptr;
  }
  node->kind = HiveKindSection;
  node->children = children;
  return children;
}

// A node the resolver just added already holds the text behind its name.
void SetValueNode(HiveNode* node, const char* value, size_t value_length) {
  if (node->kind == HiveKindSection) return;
  if (node->kind == HiveKindNone) {
    node->kind = HiveKindValue;
    node->value = FirstValueOf(node);
    return;
  }
  char* copy = CopyText(value, value_length);
  if (!copy) return;
  FreeValue(node);
  node->value = copy;
}

// HiveResolve; a node that it adds at the end gets first_value stored with
// its name.
HiveNode* ResolveV(Hive hive, HiveSection base, bool create, bool single_name, HiveSection* looked_up_in,
                   const char* first_value, const char* format, va_list args);

void SetStringV(Hive hive, HiveSection base, bool single_name, const char* value, const char* format,
                va_list args) {
  if (!value) value = "";
  HiveNode* node = ResolveV(hive, base, true, single_name, nullptr, value, format, args);
  if (node) SetValueNode(node, value, strlen(value));
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads an optionally signed decimal number after optional white space.
// A number outside the 32-bit range counts as no number at all.
bool ParseInt(const char* text, int* out) {
  while (IsSpace(*text)) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text < '0' || *text > '9') return false;
  int64_t magnitude = 0;
  const int64_t limit = negative ? -static_cast<int64_t>(INT32_MIN) : INT32_MAX;
  for (; *text >= '0' && *text <= '9'; ++text) {
    magnitude = magnitude * 10 + (*text - '0');
    if (magnitude > limit) return false;
  }
  *out = static_cast<int>(negative ? -magnitude : magnitude);
  return true;
}

}  // namespace

int HiveCreate(Hive* hive) {
  *hive = NewChildren();
  return *hive ? 1 : 0;
}

namespace {

HiveNode* ResolveV(Hive hive, HiveSection base, bool create, bool single_name, HiveSection* looked_up_in,
                   const char* first_value, const char* format, va_list args) {
  if (looked_up_in) *looked_up_in = nullptr;
  if (!hive) return nullptr;
  char path[kHivePathMax + 1];
  size_t length;
  if (!FormatPath(path, &length, format, args)) return nullptr;

  HiveSection current = base ? base : hive;
  const char* text = path;
  const char* end = path + length;
  if (!single_name && *text == '/') {
    current = hive;
    ++text;
  }
  const char* last = text;
  if (!single_name) {
    for (const char* p = text; p < end; ++p) {
      if (*p == '\\') {
        if (p + 1 < end) ++p;
        continue;
      }
      if (*p != '/') continue;
      ChildKey key = KeyOf(last, p - last);
      HiveNode* node = NodeOf(FindChildEntry(current, key));
      if (node) {
        if (node->kind != HiveKindSection) return nullptr;
      } else {
        if (!create) return nullptr;
        node = AddChild(current, last, p - last, key, nullptr, 0);
        if (!node || !MakeSectionNode(current, node)) return nullptr;
      }
      current = node->children;
      last = p + 1;
    }
  }

  if (looked_up_in) *looked_up_in = current;
  ChildKey key = KeyOf(last, end - last);
  HiveNode* node = NodeOf(FindChildEntry(current, key));
  if (node || !create) return node;
  return AddChild(current, last, end - last, key, first_value, first_value ? strlen(first_value) : 0);
}

}  // namespace

HiveNode* HiveResolve(Hive hive, HiveSection base, bool create, bool single_name, HiveSection* looked_up_in,
                      const char* format, va_list args) {
  return ResolveV(hive, base, create, single_name, looked_up_in, nullptr, format, args);
}

HiveSection HiveReadSection(Hive hive, HiveSection parent, const char* name, size_t length) {
  if (!hive) return nullptr;
  HiveSection section = parent ? parent : hive;
  if (length > kHivePathMax) length = kHivePathMax;
  ChildKey key = KeyOf(name, length);
  HiveNode* node = NodeOf(FindChildEntry(section, key));
  if (!node) node = AddChild(section, name, length, key, nullptr, 0);
  return node ? MakeSectionNode(section, node) : nullptr;
}

void HiveReadValue(Hive hive, HiveSection parent, const char* name, size_t length, const char* value,
                   size_t value_length) {
  if (!hive) return;
  HiveSection section = parent ? parent : hive;
  if (length > kHivePathMax) length = kHivePathMax;
  ChildKey key = KeyOf(name, length);
  if (HiveNode* node = NodeOf(FindChildEntry(section, key))) {
    SetValueNode(node, value, value_length);
    return;
  }
  HiveNode* node = AddChild(section, name, length, key, value, value_length);
  if (!node) return;
  // The new node holds the value behind its name already.
  node->kind = HiveKindValue;
  node->value = node->name + length + 1;
}

HiveSection HiveFindSection(Hive hive, HiveSection base, const char* format, ...) {
  if (strcmp(format, "/") == 0) return hive;
  va_list args;
  va_start(args, format);
  HiveNode* node = HiveResolve(hive, base, false, false, nullptr, format, args);
  va_end(args);
  return node && node->kind == HiveKindSection ? node->children : nullptr;
}

HiveSection HiveFindChildSection(Hive hive, HiveSection base, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveNode* node = HiveResolve(hive, base, false, true, nullptr, format, args);
  va_end(args);
  return node && node->kind == HiveKindSection ? node->children : nullptr;
}

const char* HiveGetString(Hive hive, HiveSection base, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveNode* node = HiveResolve(hive, base, false, false, nullptr, format, args);
  va_end(args);
  return node && node->kind == HiveKindValue ? node->value : nullptr;
}

int HiveGetInt(Hive hive, HiveSection base, int default_value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveNode* node = HiveResolve(hive, base, false, false, nullptr, format, args);
  va_end(args);
  int result;
  if (node && node->kind == HiveKindValue && ParseInt(node->value, &result)) return result;
  return default_value;
}

HiveSection HiveMakeChildSection(Hive hive, HiveSection base, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveSection section;
  HiveNode* node = HiveResolve(hive, base, true, true, &section, format, args);
  va_end(args);
  return node ? MakeSectionNode(section, node) : nullptr;
}

void HiveSetChildString(Hive hive, HiveSection base, const char* value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetStringV(hive, base, true, value, format, args);
  va_end(args);
}

HiveSection HiveMakeSection(Hive hive, HiveSection base, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveSection section;
  HiveNode* node = HiveResolve(hive, base, true, false, &section, format, args);
  va_end(args);
  return node ? MakeSectionNode(section, node) : nullptr;
}

void HiveSetString(Hive hive, HiveSection base, const char* value, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetStringV(hive, base, false, value, format, args);
  va_end(args);
}

void HiveSetInt(Hive hive, HiveSection base, int value, const char* format, ...) {
  char text[16];
  snprintf(text, sizeof text, "%d", value);
  va_list args;
  va_start(args, format);
  SetStringV(hive, base, false, text, format, args);
  va_end(args);
}

namespace {

void DeleteNode(HiveSection section, HiveNode* node) {
  if (!node) return;
  if (node->kind == HiveKindSection)
    FreeChildren(node->children);
  else if (node->kind == HiveKindValue)
    FreeValue(node);
  node->kind = HiveKindNone;
  RemoveChild(section, node);
}

}  // namespace

void HiveDelete(Hive hive, HiveSection base, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveSection section;
  HiveNode* node = HiveResolve(hive, base, false, false, &section, format, args);
  va_end(args);
  DeleteNode(section, node);
}

void HiveDeleteChild(Hive hive, HiveSection base, const char* format, ...) {
  va_list args;
  va_start(args, format);
  HiveSection section;
  HiveNode* node = HiveResolve(hive, base, false, true, &section, format, args);
  va_end(args);
  DeleteNode(section, node);
}

void HiveFree(Hive hive) {
  if (hive) FreeChildren(hive);
}

void HiveIterBegin(HiveIter* iter, HiveSection section) { KeyedTableIterBegin(&iter->table_iter, section); }

HiveNode* HiveIterNext(HiveIter* iter) { return NodeOf(KeyedTableIterNext(&iter->table_iter)); }

void HiveIterEnd(HiveIter* iter) { KeyedTableIterEnd(&iter->table_iter); }

const char* HiveNodeName(const HiveNode* node) { return node ? node->name : nullptr; }

const char* HiveNodeValue(const HiveNode* node) {
  return node && node->kind == HiveKindValue ? node->value : nullptr;
}
