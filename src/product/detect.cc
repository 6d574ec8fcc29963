/*
 * Finds where a product is installed and whether it has the version the spec asks for.
 * DetectInstallDir takes a registry path from the spec, reads its string value through a key walk
 * that understands "*" components, and leaves the directory in a buffer shared by the whole
 * process. VerifyProductVersion works on a directory its caller passes in. It gets text from a
 * version resource or from a command's first line and hands it to VersionMatches for the verdict.
 */
#include "product/detect.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dialogue/protocol.h"
#include "log/log.h"
#include "layout/layout.h"
#include "platform/command_line.h"
#include "platform/limits.h"
#include "platform/path.h"

namespace {

enum {
  kVersionTextSize = 128,
  kSubBlockSize = 128,
  kKeyNameSize = 256,
  kRegistryPathMax = 255,  // characters after the prefix
};

const char kLocalMachinePrefix[] = "HKEY_LOCAL_MACHINE\\";
// sizeof counts the terminator, so one is taken off: 19 characters, the final backslash included.
const size_t kLocalMachinePrefixLength = sizeof kLocalMachinePrefix - 1;

// Overwritten by each DetectInstallDir. DetectedInstallDir hands out this buffer itself, so a
// pointer obtained earlier shows the newer result.
char g_detected_install_dir[kPathBufferSize];

// The key walk holds one key at a time, and that key may still be the caller's root, which must
// stay open.
void CloseUnlessRoot(RegistryKey key, RegistryKey root) {
  if (key != root) Plat().RegistryClose(key);
}

// Replaces the current key by the first of its subkeys that opens; keeps it
// when none does.
void EnterFirstOpenableSubkey(RegistryKey root, RegistryKey* current) {
  for (uint32_t index = 0;; ++index) {
    char name[kKeyNameSize];
    // Passed by pointer, so it is set to the full buffer size again for each index.
    uint32_t length = sizeof name;
    if (Plat().RegistryEnumKey(*current, index, name, &length) != 0) return;
    RegistryKey sub;
    if (Plat().RegistryOpen(*current, name, &sub) == 0) {
      // The parent is closed only now, because sub had to be opened relative to it.
      CloseUnlessRoot(*current, root);
      *current = sub;
      return;
    }
  }
}

int ReadRegistryStringOrFail(const char* path, char* out, uint32_t capacity) {
  // At least one character must follow the prefix.
  if (strlen(path) < kLocalMachinePrefixLength + 1 ||
      strncmp(path, kLocalMachinePrefix, kLocalMachinePrefixLength) != 0)
    return 0;
  const char* rest = path + kLocalMachinePrefixLength;
  if (strlen(rest) > kRegistryPathMax) return 0;
  // The last backslash parts key from value name: "SOFTWARE\Example\*\Path" gives the key
  // "SOFTWARE\Example\*" and the value "Path". A path ending in a backslash gives an empty value
  // name, which asks for the key's default value.
  const char* last = strrchr(rest, '\\');
  if (!last) return 0;
  std::string key_path(rest, static_cast<size_t>(last - rest));
  RegistryKey key = OpenRegistryKeyPath(kRegistryLocalMachine, key_path.c_str());
  // Getting the root back means that the path did not open, or that it was empty. Either way there
  // is no key to close.
  if (key == kRegistryLocalMachine) return 0;
  uint32_t type = 0;
  uint32_t size = capacity;
  long result = Plat().RegistryQueryValue(key, last + 1, &type, reinterpret_cast<unsigned char*>(out), &size);
  Plat().RegistryClose(key);
  // Refusing a size of 0 also keeps the out[size - 1] below inside the buffer.
  if (result != 0 || type != kRegSz || size == 0 || size > capacity) return 0;
  // A string stored without its terminator gets one, when there is room.
  if (out[size - 1] != '\0') {
    // An unterminated value that fills the whole buffer fails instead of losing its last
    // character.
    if (size == capacity) return 0;
    out[size++] = '\0';
  }
  return static_cast<int>(size);
}

// The version command joined with the installation directory. A directory
// with a blank is quoted with the word it starts, so that the program run is
// the one inside it; false when no quoting can keep it one word.
bool JoinVersionCommand(const char* dir, const char* command, std::string* out) {
  char joined[kPathBufferSize];
  char relative[kPathBufferSize];
  unsigned length = PathJoin(dir, command, joined, sizeof joined);
  // Joining the command to an empty directory gives the length it takes alone. Whatever the real
  // join has beyond that was put in front by the directory, and that span is what the quoting has
  // to cover.
  unsigned relative_length = PathJoin("", command, relative, sizeof relative);
  std::vector<CommandLineSpan> inserted;
  if (length > relative_length) inserted.push_back({0, length - relative_length});
  return CommandLineQuoteInserted(joined, inserted, out);
}

}  // namespace

void DetectInstallDir(Hive spec) {
  g_detected_install_dir[0] = '\0';
  const char* reg_key = HiveGetString(spec, nullptr, "%s", kSpecRegKey);
  if (!reg_key) return;
  int n = ReadRegistryString(reg_key, g_detected_install_dir, sizeof g_detected_install_dir);
  // n counts the terminator, so the last character is at n - 2: "C:\Alpha\" gives n = 10 and its
  // final backslash is at index 8.
  if (n > 2 && g_detected_install_dir[n - 2] == '\\') g_detected_install_dir[n - 2] = '\0';
  if (n == 0) g_detected_install_dir[0] = '\0';
}

const char* DetectedInstallDir() { return g_detected_install_dir; }

// Wraps ReadRegistryStringOrFail so that each failure, a null argument included, is logged and
// leaves out empty, whatever the query had written there.
int ReadRegistryString(const char* path, char* out, uint32_t capacity) {
  int n = path && out ? ReadRegistryStringOrFail(path, out, capacity) : 0;
  if (n == 0) {
    if (out && capacity > 0) out[0] = '\0';
    LogMessage("Failed to get registry value: %s\n", path ? path : "");
  }
  return n;
}

RegistryKey OpenRegistryKeyPath(RegistryKey root, const char* path) {
  if (!path || !*path) return root;
  RegistryKey current = root;
  const char* pending = path;
  for (const char* p = path; *p; ++p) {
    // Text without a "*" is only passed over here; it is opened in one piece at the next "*" or
    // after the loop.
    if (*p != '*') continue;
    // The character before the '*' is the backslash that separates it.
    size_t prefix_length = p > pending ? static_cast<size_t>(p - pending - 1) : 0;
    std::string prefix(pending, prefix_length);
    RegistryKey opened;
    if (Plat().RegistryOpen(current, prefix.c_str(), &opened) != 0) {
      CloseUnlessRoot(current, root);
      return root;
    }
    CloseUnlessRoot(current, root);
    current = opened;
    EnterFirstOpenableSubkey(root, &current);
    pending = p + 1;
    if (*pending == '\\') ++pending;
    // The loop's ++p then lands on pending, the first character after the wildcard and its
    // backslash.
    p = pending - 1;
  }
  // The path was used up by a final "*", so the key reached is the result.
  if (!*pending) return current;
  RegistryKey opened;
  long result = Plat().RegistryOpen(current, pending, &opened);
  CloseUnlessRoot(current, root);
  return result == 0 ? opened : root;
}

int ReadVersionResourceString(const char* file, const char* name, char* out, uint32_t capacity) {
  uint32_t size = Plat().VersionInfoSize(file);
  if (size == 0) return 0;
  void* block = malloc(size);
  if (!block) return 0;
  int found = 0;
  void* item = nullptr;
  uint32_t length = 0;
  // The translation entry is two 16-bit numbers, hence at least 4 bytes. Only the first pair is
  // used; memcpy reads it without relying on alignment.
  if (Plat().VersionInfoRead(file, size, block) &&
      Plat().VersionInfoQuery(block, "\\VarFileInfo\\Translation", &item, &length) && item && length >= 4) {
    uint16_t language, code_page;
    memcpy(&language, item, sizeof language);
    memcpy(&code_page, static_cast<char*>(item) + sizeof language, sizeof code_page);
    char sub_block[kSubBlockSize];
    // Language 0x0409 with code page 0x04b0 gives "\StringFileInfo\040904b0\" and the name. With
    // the name cut to 63 characters the path needs at most 89 bytes, so it fits.
    snprintf(sub_block, sizeof sub_block, "\\StringFileInfo\\%04x%04x\\%.63s", language, code_page, name);
    item = nullptr;
    length = 0;
    // A length of 1 leaves room for no more than a terminator, so an empty string counts as
    // missing.
    if (Plat().VersionInfoQuery(block, sub_block, &item, &length) && item && length > 1) {
      found = 1;
      if (capacity > 0) {
        const char* text = static_cast<const char*>(item);
        uint32_t limit = capacity - 1 < length ? capacity - 1 : length;
        uint32_t n = 0;
        while (n < limit && text[n]) {
          out[n] = text[n];
          ++n;
        }
        out[n] = '\0';
      }
    }
  }
  free(block);
  return found;
}

namespace {

void KeepDetected(const char* text, char* detected, uint32_t size) {
  if (!detected || size == 0) return;
  size_t length = strcspn(text, "\r\n");
  if (length >= size) length = size - 1;
  memcpy(detected, text, length);
  detected[length] = '\0';
}

}  // namespace

int VerifyProductVersion(Hive spec, const char* dir, char* detected, uint32_t detected_size) {
  // Emptied first, so every early return below leaves it empty.
  if (detected && detected_size > 0) detected[0] = '\0';
  const char* command = HiveGetString(spec, nullptr, "%s", kSpecVersionCommand);
  const char* file = HiveGetString(spec, nullptr, "%s", kSpecVersionFile);
  const char* match = HiveGetString(spec, nullptr, "%s", kSpecVersionMatch);
  if (file && command) {
    LogMessage(
        "Warning: Can't detect product version because the patch spec contains both VersionFile and "
        "VersionCommand.\n");
    return 1;
  }
  if (!file && !command) {
    LogMessage(
        "Warning: Can't detect product version because the patch spec is missing either VersionFile or "
        "VersionCommand.\n");
    return 1;
  }
  if (!match) {
    LogMessage("Warning: Can't detect product version because the patch spec is missing VersionMatch.\n");
    return 1;
  }
  char path[kPathBufferSize];
  if (file) {
    PathJoin(dir, file, path, sizeof path);
    LogMessage(kLogVersionResource, path);
    LogMessage(kLogVersionPattern, match);
    char text[kVersionTextSize];
    if (!ReadVersionResourceString(path, "ProductVersion", text, sizeof text)) return 0;
    // The blank before the colon is verbatim.
    LogMessage(kLogVersionFromResource, text);
    KeepDetected(text, detected, detected_size);
    return VersionMatches(text, match);
  }
  // Started directly, not through a command interpreter: the directory comes
  // from the front end, and a shell would let its name change what runs.
  std::string command_line;
  if (!JoinVersionCommand(dir, command, &command_line)) {
    LogMessage("Cannot put the installation directory into the version command %s: the word it stands in holds a "
               "quotation mark.\n", command);
    return 0;
  }
  LogMessage(kLogVersionOutput, command_line.c_str());
  LogMessage(kLogVersionPattern, match);
  char line[kVersionTextSize];
  int error = 0;
  int read = Plat().CommandFirstLine(command_line.c_str(), line, sizeof line, &error);
  // A negative result ends the check without a message from here; 0 is logged with the error
  // number.
  if (read < 0) return 0;
  if (read == 0) {
    LogMessage("fgets failed while executing version (errno = %d)\n", error);
    return 0;
  }
  LogMessage(kLogVersionFromOutput, line);
  KeepDetected(line, detected, detected_size);
  // A line end still in the text does no harm, as VersionMatches skips trailing white space.
  return VersionMatches(line, match);
}

int VersionMatches(const char* text, const char* pattern) {
  while (*text && *pattern) {
    if (*text == *pattern || *pattern == '?') {
      ++text;
      ++pattern;
    } else if (*pattern == '*' && pattern[1] == '\0') {
      return 1;
    } else {
      break;
    }
  }
  while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\r') ++text;
  return !*text && !*pattern ? 1 : 0;
}
