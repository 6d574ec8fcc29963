/*
 * Locates the version resource in a PE file through the caller's read callback, and separately
 * looks up values in such a block once it is in memory. The file side parses the headers into a
 * PeImage, walks the resource directories by type, name and language, and maps the data entry's
 * address to a file offset. The block side descends a tree of length-prefixed nodes along a path
 * and yields an offset and size, which the text converter can turn into UTF-8. Lengths are checked
 * before the bytes they cover are used, and a failed check ends the lookup with 0.
 */
#include "platform/posix/pe_resource.h"

#include <cstring>

namespace {

// Layout of the PE/COFF structures used here (all little-endian).
enum : uint32_t {
  kDosHeaderSize = 64,
  kDosNewHeaderOffset = 0x3c,
  kCoffHeaderSize = 24,  // "PE\0\0" and the COFF file header
  kCoffSectionCount = 6,
  kCoffOptionalHeaderSize = 20,
  kPe32Magic = 0x10b,
  kPe32PlusMagic = 0x20b,
  kPe32DirectoryCount = 92,
  kPe32Directories = 96,
  kPe32PlusDirectoryCount = 108,
  kPe32PlusDirectories = 112,
  kResourceDirectoryIndex = 2,
  kSectionHeaderSize = 40,
  kResourceDirectorySize = 16,
  kResourceEntrySize = 8,
  kResourceDataEntrySize = 16,
  kResourceSubdirectory = 0x80000000u,
  kResourceNamed = 0x80000000u,
  kRtVersion = 16,
  kVersionInfoId = 1,
  kTextValue = 1,
  kNodeHeaderSize = 6,
};

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Each byte is widened before its shift: as an int, a top byte of 0x80 or more would not fit after
// the shift by 24.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// Filled by OpenImage. It points to the caller's source and does not copy it, so it must not
// outlive that source.
struct PeImage {
  const PeSource* source;
  uint64_t sections;  // file offset of the section table
  uint32_t section_count;
  uint32_t resource_rva;
  uint32_t resource_size;
};

// The file offset of size bytes at rva, when a section's raw data holds them.
bool MapRva(const PeImage& image, uint32_t rva, uint32_t size, uint64_t* offset) {
  for (uint32_t i = 0; i < image.section_count; ++i) {
    unsigned char header[kSectionHeaderSize];
    if (!image.source->read(image.source->context, image.sections + uint64_t{i} * kSectionHeaderSize, header,
                            sizeof header))
      return false;
    uint32_t address = Le32(header + 12);
    uint32_t raw_size = Le32(header + 16);
    uint32_t raw_pointer = Le32(header + 20);
    // The order test comes first so that the subtraction cannot wrap. For a section at 0x1000 with
    // 0x200 raw bytes at file offset 0x400, rva 0x1010 maps to 0x410, while 0x1200 is already
    // outside.
    if (rva < address || rva - address >= raw_size) continue;
    // A range that starts in this section but runs past its raw data is refused, not continued in
    // the next section.
    if (size > raw_size - (rva - address)) return false;
    *offset = uint64_t{raw_pointer} + (rva - address);
    return true;
  }
  return false;
}

// Reads size bytes at offset within the resource directory.
bool ReadResource(const PeImage& image, uint32_t offset, void* buffer, uint32_t size) {
  // Compared by subtraction, since offset + size could wrap for values read from the file.
  if (offset > image.resource_size || size > image.resource_size - offset) return false;
  uint64_t file_offset;
  if (!MapRva(image, image.resource_rva + offset, size, &file_offset)) return false;
  return image.source->read(image.source->context, file_offset, buffer, size);
}

// The value of the entry with the id in the directory at offset, or of its
// first entry when first is set.
bool FindResourceEntry(const PeImage& image, uint32_t directory, bool first, uint32_t id, uint32_t* value) {
  unsigned char header[kResourceDirectorySize];
  if (!ReadResource(image, directory, header, sizeof header)) return false;
  // The header counts named and numbered entries separately, but they stand in one array. A count
  // too large for the directory ends in a failed read.
  uint32_t count = uint32_t{Le16(header + 12)} + Le16(header + 14);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char entry[kResourceEntrySize];
    if (!ReadResource(image, directory + kResourceDirectorySize + i * kResourceEntrySize, entry, sizeof entry))
      return false;
    uint32_t name = Le32(entry);
    // With the high bit set, the field refers to a name string and not an id, so such entries
    // match only when the first entry of any sort is wanted.
    if (first || (!(name & kResourceNamed) && name == id)) {
      *value = Le32(entry + 4);
      return true;
    }
  }
  return false;
}

bool OpenImage(const PeSource& source, PeImage* image) {
  unsigned char dos[kDosHeaderSize];
  if (!source.read(source.context, 0, dos, sizeof dos)) return false;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  // Held in 64 bits so that adding header sizes to a large 32-bit offset cannot wrap.
  uint64_t pe = Le32(dos + kDosNewHeaderOffset);
  unsigned char coff[kCoffHeaderSize];
  if (!source.read(source.context, pe, coff, sizeof coff)) return false;
  if (memcmp(coff, "PE\0\0", 4) != 0) return false;
  uint32_t optional_size = Le16(coff + 4 + 16);
  uint64_t optional = pe + kCoffHeaderSize;
  unsigned char magic[2];
  if (optional_size < sizeof magic || !source.read(source.context, optional, magic, sizeof magic)) return false;
  uint32_t count_at, directories_at;
  if (Le16(magic) == kPe32Magic) {
    count_at = kPe32DirectoryCount;
    directories_at = kPe32Directories;
  } else if (Le16(magic) == kPe32PlusMagic) {
    count_at = kPe32PlusDirectoryCount;
    directories_at = kPe32PlusDirectories;
  } else {
    return false;
  }
  unsigned char count[4];
  if (optional_size < count_at + 4 || !source.read(source.context, optional + count_at, count, sizeof count))
    return false;
  // For PE32 this is 96 + 2 * 8 = 112, so the optional header must have at least 120 bytes; for
  // PE32+ it is 128 and 136. The directory count must also be above 2 for this entry to exist.
  uint32_t resource_at = directories_at + kResourceDirectoryIndex * 8;
  if (Le32(count) <= kResourceDirectoryIndex || optional_size < resource_at + 8) return false;
  unsigned char directory[8];
  if (!source.read(source.context, optional + resource_at, directory, sizeof directory)) return false;
  image->source = &source;
  // The section table follows the optional header at its declared size, which may differ from the
  // fixed layout.
  image->sections = optional + optional_size;
  image->section_count = Le16(coff + kCoffSectionCount);
  image->resource_rva = Le32(directory);
  image->resource_size = Le32(directory + 4);
  return image->resource_rva != 0 && image->resource_size != 0;
}

// A node of the VS_VERSIONINFO tree: length, value length, type, a
// NUL-terminated UTF-16 key, padding to 32 bits, the value, padding, children.
struct VersionNode {
  uint32_t start;
  uint32_t end;
  uint32_t key;  // offset of the key's first unit
  uint32_t value;
  uint32_t value_bytes;
  uint32_t children;
  bool text;
};

// Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8.
uint32_t Align4(uint32_t offset) { return (offset + 3) & ~3u; }

bool ReadNode(const unsigned char* block, uint32_t limit, uint32_t start, VersionNode* node) {
  if (start > limit || limit - start < kNodeHeaderSize) return false;
  uint32_t length = Le16(block + start);
  // The minimum of 6 also guarantees that a walk over siblings moves forward.
  if (length < kNodeHeaderSize || length > limit - start) return false;
  node->start = start;
  node->end = start + length;
  node->key = start + kNodeHeaderSize;
  uint32_t p = node->key;
  while (true) {
    if (node->end - p < 2) return false;  // no terminator within the node
    uint16_t unit = Le16(block + p);
    p += 2;
    if (unit == 0) break;
  }
  uint32_t declared = Le16(block + start + 2);
  node->text = Le16(block + start + 4) == kTextValue;
  // A node may end right after its key, where the padding would lead past it; clamping keeps the
  // room below from wrapping.
  node->value = Align4(p) < node->end ? Align4(p) : node->end;
  uint32_t room = node->end - node->value;
  // Text values declare their length in UTF-16 units, binary ones in bytes. A declared 10 units
  // means 20 bytes, and if only 14 remain in the node the value is cut to 14.
  uint32_t bytes = node->text ? declared * 2 : declared;
  node->value_bytes = bytes < room ? bytes : room;
  uint32_t children = Align4(node->value + node->value_bytes);
  node->children = children < node->end ? children : node->end;
  return true;
}

char FoldAscii(uint32_t c) {
  if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
  return static_cast<char>(c);
}

bool KeyIs(const unsigned char* block, const VersionNode& node, const char* name, uint32_t length) {
  uint32_t p = node.key;
  for (uint32_t i = 0; i < length; ++i, p += 2) {
    uint16_t unit = Le16(block + p);  // ReadNode saw the terminator, so p stays inside
    if (unit == 0 || unit > 0xff || FoldAscii(unit) != FoldAscii(static_cast<unsigned char>(name[i]))) return false;
  }
  // The key must end here too, or a path component would match any longer key that begins with it.
  return Le16(block + p) == 0;
}

}  // namespace

int PeFindVersionResource(const PeSource& source, uint64_t* offset, uint32_t* size) {
  PeImage image;
  if (!OpenImage(source, &image)) return 0;
  uint32_t types;
  // The root directory is at offset 0. The high bit marks a value that leads to another directory,
  // and the remaining bits are its offset within the resource data; type and name must have it
  // set, the language entry must not.
  if (!FindResourceEntry(image, 0, false, kRtVersion, &types) || !(types & kResourceSubdirectory)) return 0;
  uint32_t names;
  if (!FindResourceEntry(image, types & ~kResourceSubdirectory, false, kVersionInfoId, &names) ||
      !(names & kResourceSubdirectory))
    return 0;
  uint32_t language;
  if (!FindResourceEntry(image, names & ~kResourceSubdirectory, true, 0, &language) ||
      (language & kResourceSubdirectory))
    return 0;
  unsigned char data[kResourceDataEntrySize];
  if (!ReadResource(image, language, data, sizeof data)) return 0;
  // Unlike the directory offsets, this is an address in the image, so it is mapped directly and
  // not through ReadResource.
  uint32_t data_rva = Le32(data);
  uint32_t data_size = Le32(data + 4);
  if (data_size == 0) return 0;
  if (data_size > kPeVersionResourceMax) data_size = kPeVersionResourceMax;
  uint64_t data_offset;
  if (!MapRva(image, data_rva, data_size, &data_offset)) return 0;
  // The whole resource must be in the file, not only where the headers say.
  unsigned char last;
  if (!source.read(source.context, data_offset + data_size - 1, &last, 1)) return 0;
  *offset = data_offset;
  *size = data_size;
  return 1;
}

int VersionBlockFind(const unsigned char* block, uint32_t size, const char* sub_block, VersionBlockItem* item) {
  VersionNode node;
  if (!block || !sub_block || !ReadNode(block, size, 0, &node)) return 0;
  const char* p = sub_block;
  while (*p) {
    // Separators are skipped wherever they stand, so a leading or doubled one changes nothing, and
    // "\" alone leaves the root selected.
    if (*p == '\\') {
      ++p;
      continue;
    }
    const char* end = strchr(p, '\\');
    uint32_t length = static_cast<uint32_t>(end ? end - p : strlen(p));
    bool found = false;
    VersionNode child;
    for (uint32_t at = node.children; at < node.end; at = Align4(child.end)) {
      // A malformed child ends the search of this level, because the next sibling can only be
      // reached through its length. The parent's end is the limit, so no child reaches beyond it.
      if (!ReadNode(block, node.end, at, &child)) break;
      if (KeyIs(block, child, p, length)) {
        found = true;
        break;
      }
    }
    if (!found) return 0;
    node = child;
    p += length;
  }
  item->offset = node.value;
  item->bytes = node.value_bytes;
  item->text = node.text;
  return 1;
}

uint32_t VersionTextToUtf8(const unsigned char* text, uint32_t bytes, char* out, uint32_t capacity) {
  if (capacity == 0) return 0;
  uint32_t written = 0;
  auto put = [&](uint32_t c) {
    unsigned char encoded[4];
    uint32_t n;
    if (c < 0x80) {
      encoded[0] = static_cast<unsigned char>(c);
      n = 1;
    } else if (c < 0x800) {
      encoded[0] = static_cast<unsigned char>(0xc0 | c >> 6);
      encoded[1] = static_cast<unsigned char>(0x80 | (c & 0x3f));
      n = 2;
    } else if (c < 0x10000) {
      encoded[0] = static_cast<unsigned char>(0xe0 | c >> 12);
      encoded[1] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3f));
      encoded[2] = static_cast<unsigned char>(0x80 | (c & 0x3f));
      n = 3;
    } else {
      encoded[0] = static_cast<unsigned char>(0xf0 | c >> 18);
      encoded[1] = static_cast<unsigned char>(0x80 | (c >> 12 & 0x3f));
      encoded[2] = static_cast<unsigned char>(0x80 | (c >> 6 & 0x3f));
      encoded[3] = static_cast<unsigned char>(0x80 | (c & 0x3f));
      n = 4;
    }
    // One byte stays reserved for the terminator, and a character is written whole or not at all.
    // With capacity 4, one 3-byte character fits and nothing after it.
    if (capacity - 1 - written < n) return false;
    memcpy(out + written, encoded, n);
    written += n;
    return true;
  };
  // An odd last byte is ignored.
  for (uint32_t i = 0; i + 1 < bytes; i += 2) {
    uint32_t unit = Le16(text + i);
    if (unit == 0) break;
    uint32_t c = unit;
    if (unit >= 0xd800 && unit < 0xdc00 && i + 3 < bytes) {
      uint32_t low = Le16(text + i + 2);
      if (low >= 0xdc00 && low < 0xe000) {
        // The units 0xd83d and 0xde00 give 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The extra
        // step of i then passes over the low half.
        c = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      } else {
        // Only the high half is replaced; the unit after it is read again in the next round as a
        // character of its own.
        c = '?';
      }
    } else if (unit >= 0xd800 && unit < 0xe000) {
      c = '?';
    }
    // Stops at the first character that does not fit, so the output is a prefix of the text and
    // never skips a long character for a shorter later one.
    if (!put(c)) break;
  }
  out[written] = '\0';
  return written;
}
