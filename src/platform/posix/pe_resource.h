// The version resource of a PE executable (PE32 and PE32+), read from the
// file itself: the resource directory, the RT_VERSION entry and the
// VS_VERSIONINFO tree inside it. Every offset and size read from the file is
// checked; a malformed or truncated file gives "not found".
#pragma once

#include <cstdint>

// Where the bytes of a PE file come from.
struct PeSource {
  // Fills buffer with size bytes at offset; false unless all of them exist.
  bool (*read)(void* context, uint64_t offset, void* buffer, uint32_t size);
  void* context;
};

// The resource is handed out whole up to this size; a VS_VERSIONINFO tree
// cannot describe more.
enum : uint32_t { kPeVersionResourceMax = 0x10000 };

// 1 and the file offset and size (at most kPeVersionResourceMax) of the
// version resource (type RT_VERSION, name 1, first language); else 0.
int PeFindVersionResource(const PeSource& source, uint64_t* offset, uint32_t* size);

struct VersionBlockItem {
  uint32_t offset;  // of the value within the block
  uint32_t bytes;   // bytes of the value that lie within its node
  bool text;        // a UTF-16 string (wType 1), else binary
};

// Looks a sub-block path such as "\StringFileInfo\040904b0\ProductVersion"
// up in a VS_VERSIONINFO block ("\" is the root's own value). Keys compare
// case-insensitively (ASCII). 1 and the item, else 0.
int VersionBlockFind(const unsigned char* block, uint32_t size, const char* sub_block, VersionBlockItem* item);

// Converts the UTF-16LE text of length bytes (up to its first NUL) to UTF-8
// into out, which holds capacity bytes (at least 3 per UTF-16 unit and one
// for the terminator suffice). Unpaired surrogates become '?'. Returns the
// bytes written, terminator excluded.
uint32_t VersionTextToUtf8(const unsigned char* text, uint32_t bytes, char* out, uint32_t capacity);
