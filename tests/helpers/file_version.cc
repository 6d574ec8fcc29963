// Prints what an executable's version resource says, read through the
// platform: the project's own PE reader on POSIX, version.dll on Windows.
//   file_version FILE
// One NAME=VALUE line each: Fixed (the binary file version), then the
// strings of the first language listed under Translation. Exit code 1 when
// the file has no version resource, 2 for a usage error.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: file_version FILE\n");
    return 2;
  }
  Platform& platform = RealPlatform();
  uint32_t size = platform.VersionInfoSize(argv[1]);
  if (size == 0) {
    fprintf(stderr, "file_version: %s has no version resource\n", argv[1]);
    return 1;
  }
  std::vector<unsigned char> block(size);
  if (!platform.VersionInfoRead(argv[1], size, block.data())) {
    fprintf(stderr, "file_version: cannot read the version resource of %s\n", argv[1]);
    return 1;
  }
  void* item = nullptr;
  uint32_t length = 0;
  // VS_FIXEDFILEINFO: signature, struct version, then the file version's
  // high and low double words.
  if (platform.VersionInfoQuery(block.data(), "\\", &item, &length) && item && length >= 16) {
    uint32_t words[4];
    memcpy(words, item, sizeof words);
    if (words[0] != 0xFEEF04BDu) {
      fprintf(stderr, "file_version: the fixed part of %s has no signature\n", argv[1]);
      return 1;
    }
    printf("Fixed=%u.%u.%u.%u\n", words[2] >> 16, words[2] & 0xFFFF, words[3] >> 16, words[3] & 0xFFFF);
  }
  if (!platform.VersionInfoQuery(block.data(), "\\VarFileInfo\\Translation", &item, &length) || !item ||
      length < 4) {
    fprintf(stderr, "file_version: %s lists no language\n", argv[1]);
    return 1;
  }
  unsigned char pair[4];
  memcpy(pair, item, sizeof pair);
  unsigned language = pair[0] | (pair[1] << 8), code_page = pair[2] | (pair[3] << 8);
  static const char* const kNames[] = {"CompanyName",  "FileDescription",  "FileVersion", "InternalName",
                                       "LegalCopyright", "OriginalFilename", "ProductName", "ProductVersion"};
  for (const char* name : kNames) {
    char sub_block[96];
    snprintf(sub_block, sizeof sub_block, "\\StringFileInfo\\%04x%04x\\%s", language, code_page, name);
    if (platform.VersionInfoQuery(block.data(), sub_block, &item, &length) && item && length > 0)
      printf("%s=%.*s\n", name, static_cast<int>(strnlen(static_cast<const char*>(item), length)),
             static_cast<const char*>(item));
  }
  return 0;
}
