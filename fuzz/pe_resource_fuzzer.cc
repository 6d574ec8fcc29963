// The PE version-resource reader (src/platform/posix/pe_resource.h) and the
// platform's version calls over it. The input is a PE file; it is also taken
// as a VS_VERSIONINFO block on its own, so that the tree walk is reached
// without the headers around it.
//
// Checks: a resource found lies in the file and within its size limit; an
// item found lies in its block; a conversion stays in its buffer, ends with a
// terminator and holds no NUL; the platform's query hands out what a direct
// reading of the same bytes gives, and each pointer it handed out still holds
// its text after the later queries; kelvane's version-string reader stays in
// its buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/pe_resource.h"
#include "product/detect.h"
#include "support/temp_dir.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  fprintf(stderr, "pe_resource_fuzzer: %s %s\n", what, detail.c_str());
  abort();
}

struct Memory {
  const uint8_t* data;
  size_t size;
};

bool ReadMemory(void* context, uint64_t offset, void* buffer, uint32_t size) {
  Memory* memory = static_cast<Memory*>(context);
  if (offset > memory->size || size > memory->size - offset) return false;
  memcpy(buffer, memory->data + offset, size);
  return true;
}

// Converts with a buffer of exactly capacity bytes, so that a write past it
// is caught.
std::string Convert(const unsigned char* text, uint32_t bytes, uint32_t capacity) {
  std::vector<char> out(capacity);
  uint32_t written = VersionTextToUtf8(text, bytes, out.data(), capacity);
  if (capacity == 0) {
    if (written != 0) Fail("a conversion into no room wrote");
    return "";
  }
  if (written >= capacity) Fail("a conversion filled its buffer");
  if (out[written] != '\0') Fail("a conversion without its terminator");
  if (strlen(out.data()) != written) Fail("a conversion holding a NUL");
  return std::string(out.data(), written);
}

struct Found {
  bool found = false;
  bool text = false;
  uint32_t bytes = 0;  // of the item in its block
  std::string value;  // UTF-8 for a text, the bytes otherwise
};

// A sub-block looked up directly in a block, as the platform's query should
// hand it out.
Found FindDirect(const unsigned char* block, uint32_t size, const char* sub_block) {
  Found found;
  VersionBlockItem item;
  if (!VersionBlockFind(block, size, sub_block, &item)) return found;
  if (item.offset > size || item.bytes > size - item.offset) Fail("an item outside its block", sub_block);
  found.found = true;
  found.text = item.text;
  found.bytes = item.bytes;
  if (!item.text) {
    found.value.assign(reinterpret_cast<const char*>(block + item.offset), item.bytes);
    return found;
  }
  // Three bytes per UTF-16 unit and the terminator always suffice; a smaller
  // buffer must cut the text, never overrun.
  found.value = Convert(block + item.offset, item.bytes, item.bytes / 2 * 3 + 1);
  for (uint32_t capacity : {0u, 1u, 2u, 4u, 7u}) {
    std::string cut = Convert(block + item.offset, item.bytes, capacity);
    if (found.value.compare(0, cut.size(), cut) != 0) Fail("a cut conversion is no prefix", sub_block);
  }
  return found;
}

const char* const kSubBlocks[] = {
    "\\",
    "\\VarFileInfo\\Translation",
    "\\StringFileInfo\\040904b0\\ProductVersion",
    "\\StringFileInfo\\040904b0\\CompanyName",
    "\\stringfileinfo\\040904B0\\PRODUCTVERSION",
    "\\\\VarFileInfo\\\\Translation\\",
    "StringFileInfo",
    "\\StringFileInfo\\040904b0",
};

// The sub-blocks to look up: the fixed ones, and the ProductVersion of the
// first translation, as kelvane asks for it.
std::vector<std::string> SubBlocks(const unsigned char* block, uint32_t size) {
  std::vector<std::string> blocks(std::begin(kSubBlocks), std::end(kSubBlocks));
  Found translation = FindDirect(block, size, "\\VarFileInfo\\Translation");
  if (translation.found && !translation.text && translation.value.size() >= 4) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(translation.value.data());
    char sub_block[64];
    snprintf(sub_block, sizeof sub_block, "\\StringFileInfo\\%04x%04x\\ProductVersion", p[0] | p[1] << 8,
             p[2] | p[3] << 8);
    blocks.push_back(sub_block);
  }
  return blocks;
}

const TempDir& Scratch() {
  static TempDir scratch;
  return scratch;
}

// The platform's calls on the input as a file, against the direct reading.
void CheckPlatform(const uint8_t* data, size_t size, const unsigned char* resource, uint32_t resource_size,
                   bool has_resource) {
  std::string path = Scratch() / "input.exe";
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  fwrite(data, 1, size, file);
  if (fclose(file) != 0) abort();

  Platform& platform = RealPlatform();
  uint32_t block_size = platform.VersionInfoSize(path.c_str());
  if ((block_size != 0) != has_resource) Fail("the platform and the reader disagree on the resource");
  if (block_size == 0) return;
  std::vector<unsigned char> block(block_size);
  if (block_size > 1 && platform.VersionInfoRead(path.c_str(), block_size - 1, block.data()))
    Fail("a version block read into too small a buffer");
  if (!platform.VersionInfoRead(path.c_str(), block_size, block.data())) Fail("the version block does not read");

  struct HandedOut {
    const char* item;
    std::string value;
  };
  std::vector<HandedOut> handed_out;
  for (const std::string& sub_block : SubBlocks(resource, resource_size)) {
    Found direct = FindDirect(resource, resource_size, sub_block.c_str());
    void* item = nullptr;
    uint32_t length = 0;
    bool found = platform.VersionInfoQuery(block.data(), sub_block.c_str(), &item, &length);
    if (found != direct.found) Fail("the platform's query and the direct reading disagree", sub_block);
    if (!found) continue;
    const char* at = static_cast<const char*>(item);
    if (at < reinterpret_cast<const char*>(block.data()) ||
        at + length > reinterpret_cast<const char*>(block.data()) + block.size())
      Fail("an item outside the version block", sub_block);
    std::string value;
    if (direct.text) {
      value = at;
      // Characters with the terminator; none for an empty value.
      if (length != (direct.bytes >= 2 ? value.size() + 1 : 0)) Fail("a text's length is not its own", sub_block);
    } else {
      value.assign(at, length);
    }
    if (value != direct.value) Fail("the platform hands out other bytes", sub_block);
    handed_out.push_back({at, value});
  }
  for (const HandedOut& earlier : handed_out)
    if (memcmp(earlier.item, earlier.value.data(), earlier.value.size()) != 0)
      Fail("a later query changed what an earlier one handed out");

  for (uint32_t capacity : {1u, 3u, 8u, 128u}) {
    std::vector<char> out(capacity);
    if (ReadVersionResourceString(path.c_str(), "ProductVersion", out.data(), capacity) &&
        strnlen(out.data(), capacity) >= capacity)
      Fail("the version string fills its buffer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input as a block on its own.
  uint32_t block_size = size > kPeVersionResourceMax ? kPeVersionResourceMax : static_cast<uint32_t>(size);
  for (const std::string& sub_block : SubBlocks(data, block_size)) FindDirect(data, block_size, sub_block.c_str());

  // The input as a PE file.
  Memory memory = {data, size};
  PeSource source = {ReadMemory, &memory};
  uint64_t offset = 0;
  uint32_t resource_size = 0;
  bool has_resource = PeFindVersionResource(source, &offset, &resource_size) == 1;
  if (has_resource) {
    if (resource_size == 0 || resource_size > kPeVersionResourceMax) Fail("a resource size out of bounds");
    if (offset > size || resource_size > size - offset) Fail("a resource outside the file");
  }
  const unsigned char* resource = has_resource ? data + offset : nullptr;
  CheckPlatform(data, size, resource, has_resource ? resource_size : 0, has_resource);
  return 0;
}
