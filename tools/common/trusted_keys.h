// The keys whose signatures a run trusts: the machine's (every *.pub in the
// trusted-keys folder, which only the administrator writes) and those named
// with --trusted-key.
#pragma once

#include <string>
#include <vector>

#include "common/signature.h"

struct TrustedKey {
  MinisignKey key;
  std::string file;  // where it was read
};

struct TrustedKeys {
  std::vector<TrustedKey> keys;
  // Key files that cannot be read as keys ("FILE: WHY"). Such a file still
  // counts as a key configured: a broken one must not turn the check off.
  std::vector<std::string> problems;
  bool Configured() const { return !keys.empty() || !problems.empty(); }
  // The key with that id; null for none.
  const TrustedKey* Find(const unsigned char id[8]) const;
  // The ids, as minisign shows them, "A, B"; "none" for none.
  std::string IdList() const;
};

// The machine's folder of trusted keys, as a host path. POSIX:
// KELVANE_TRUSTED_KEYS, else /etc/kelvane/trusted-keys; Windows:
// %ProgramData%\kelvane\trusted-keys.
std::string TrustedKeyDirectory();

// The keys of the machine's folder (missing: none) and of each file given.
TrustedKeys TrustedKeysLoad(const std::vector<std::string>& files);

// A file's text, read through the platform; false with *error
// ("cannot read PATH: REASON"). Files of at most limit bytes.
bool ReadSmallFile(const std::string& path, size_t limit, std::string* text, std::string* error);
