/*
 * Builds the list of keys a run trusts and answers lookups in it by key id. TrustedKeysLoad goes
 * through the machine's folder first and then the files it is given, handing each to Load, which
 * reads it through ReadSmallFile and adds either a key or a problem. Nothing stops at a bad file,
 * so callers have to look at the problems as well as the keys.
 */
#include "common/trusted_keys.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/path.h"
#include "platform/platform.h"

namespace {

// A key file is two short lines; anything much longer is no key.
const size_t kKeyFileMax = 4096;

std::string Environment(const char* name) {
  char value[4096];
  return Plat().EnvironmentValue(name, value, sizeof value) ? std::string(value) : std::string();
}

void Load(const std::string& file, TrustedKeys* keys) {
  std::string text, error;
  TrustedKey key;
  key.file = file;
  if (!ReadSmallFile(file, kKeyFileMax, &text, &error)) {
    keys->problems.push_back(error);
    return;
  }
  // The parser's error is given the file name here; ReadSmallFile's already carries it.
  if (!MinisignKeyParse(text, &key.key, &error)) {
    keys->problems.push_back(file + " is not a minisign public key: " + error);
    return;
  }
  keys->keys.push_back(key);
}

bool EndsWith(const std::string& text, const std::string& end) {
  // The size test comes first because the subtraction is unsigned: "ab" against ".pub" would wrap
  // around.
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The first match wins when an id was loaded twice. The pointer leads into keys, so it lasts only
// until that vector changes or goes.
const TrustedKey* TrustedKeys::Find(const unsigned char id[8]) const {
  for (const TrustedKey& key : keys)
    if (memcmp(key.key.id, id, 8) == 0) return &key;
  return nullptr;
}

std::string TrustedKeys::IdList() const {
  std::string text;
  for (const TrustedKey& key : keys) text += (text.empty() ? "" : ", ") + MinisignKeyIdText(key.key.id);
  return text.empty() ? "none" : text;
}

std::string TrustedKeyDirectory() {
#ifdef _WIN32
  std::string data = Environment("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  return data + "\\kelvane\\trusted-keys";
#else
  std::string dir = Environment("KELVANE_TRUSTED_KEYS");
  return dir.empty() ? "/etc/kelvane/trusted-keys" : dir;
#endif
}

TrustedKeys TrustedKeysLoad(const std::vector<std::string>& files) {
  TrustedKeys keys;
  std::string dir = TrustedKeyDirectory();
  std::vector<std::string> names;
  PathKind kind = Plat().PathKindFollow(dir.c_str());
  if (kind == kPathDirectory) {
    if (Plat().DirectoryList(dir.c_str(), &names) != 0)
      keys.problems.push_back("cannot read the folder " + dir + ": " + strerror(errno));
  } else if (kind != kPathMissing) {
    // Recorded as a problem, so Configured() holds even though no key was loaded.
    keys.problems.push_back(dir + " is not a folder of trusted keys");
  }
  // Sorted so that the order of keys and problems does not depend on how the platform lists the
  // folder.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names)
    if (EndsWith(name, ".pub")) Load(dir + kHostPathSeparator + name, &keys);
  for (const std::string& file : files) Load(file, &keys);
  return keys;
}

bool ReadSmallFile(const std::string& path, size_t limit, std::string* text, std::string* error) {
  FILE* file = Plat().FileOpen(path.c_str(), "rb");
  if (!file) {
    *error = "cannot read " + path + ": " + strerror(errno);
    return false;
  }
  text->clear();
  char buffer[65536];
  for (;;) {
    size_t n = Plat().FileRead(buffer, sizeof buffer, file);
    if (n == 0) break;
    text->append(buffer, n);
    // One read past the limit is enough to refuse the file: with a limit of 4096, 4096 bytes pass
    // and 4097 do not.
    if (text->size() > limit) break;
  }
  bool failed = Plat().FileError(file);
  // Kept before closing, which may change errno.
  int saved = errno;
  Plat().FileClose(file);
  if (failed) {
    *error = "cannot read " + path + ": " + strerror(saved);
    return false;
  }
  if (text->size() > limit) {
    *error = "cannot read " + path + ": it is longer than " + std::to_string(limit) + " bytes";
    return false;
  }
  return true;
}
