// Version resources on POSIX hosts, read from the PE file itself.
//
// The block handed out holds a small header, the raw VS_VERSIONINFO resource
// and a text area. Strings are UTF-16 in the resource; a query converts the
// one it finds to 8-bit text (UTF-8, the host's encoding) in the text area, at
// a place of its own derived from the string's offset (3 bytes per UTF-16
// unit), so a pointer handed out stays valid while the block lives, as the
// ANSI call's do.
#include "platform/posix/posix.h"

#include <cstring>

#include "platform/posix/pe_resource.h"

namespace {

enum : uint32_t {
  kErrorInvalidData = 13,
  kErrorInsufficientBuffer = 122,
  kErrorResourceTypeNotFound = 1813,
  kBlockHeaderSize = 16,
};

const char kBlockMagic[4] = {'K', 'V', 'V', 'I'};

struct BlockHeader {
  char magic[4];
  uint32_t raw_size;
  uint32_t text_offset;
  uint32_t text_size;
};
static_assert(sizeof(BlockHeader) == kBlockHeaderSize);

uint32_t RawRoom(uint32_t raw_size) { return (raw_size + 3) & ~3u; }
uint32_t TextSize(uint32_t raw_size) { return raw_size / 2 * 3 + 8; }
uint32_t BlockSize(uint32_t raw_size) { return kBlockHeaderSize + RawRoom(raw_size) + TextSize(raw_size); }

struct FileSource {
  Platform* platform;
  FILE* file;
};

bool ReadFileAt(void* context, uint64_t offset, void* buffer, uint32_t size) {
  FileSource* source = static_cast<FileSource*>(context);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return false;
  if (source->platform->FileSeek(source->file, static_cast<int64_t>(offset), SEEK_SET) != 0) return false;
  return source->platform->FileRead(buffer, size, source->file) == size;
}

// Opens path and finds its version resource; the file stays open on success.
bool FindResource(PosixPlatform* platform, const char* path, FileSource* source, uint64_t* offset,
                  uint32_t* size) {
  source->platform = platform;
  source->file = platform->FileOpen(path, "rb");
  if (!source->file) {
    PosixSetLastError(kErrorFileNotFound);
    return false;
  }
  PeSource pe = {ReadFileAt, source};
  if (!PeFindVersionResource(pe, offset, size)) {
    platform->FileClose(source->file);
    PosixSetLastError(kErrorResourceTypeNotFound);
    return false;
  }
  return true;
}

}  // namespace

uint32_t PosixPlatform::VersionInfoSize(const char* path) {
  FileSource source;
  uint64_t offset;
  uint32_t size;
  if (!FindResource(this, path, &source, &offset, &size)) return 0;
  FileClose(source.file);
  return BlockSize(size);
}

bool PosixPlatform::VersionInfoRead(const char* path, uint32_t size, void* block) {
  FileSource source;
  uint64_t offset;
  uint32_t raw_size;
  if (!block || !FindResource(this, path, &source, &offset, &raw_size)) return false;
  if (size < BlockSize(raw_size)) {
    FileClose(source.file);
    PosixSetLastError(kErrorInsufficientBuffer);
    return false;
  }
  unsigned char* bytes = static_cast<unsigned char*>(block);
  bool read = ReadFileAt(&source, offset, bytes + kBlockHeaderSize, raw_size);
  FileClose(source.file);
  if (!read) {
    PosixSetLastError(kErrorInvalidData);
    return false;
  }
  BlockHeader header;
  memcpy(header.magic, kBlockMagic, sizeof header.magic);
  header.raw_size = raw_size;
  header.text_offset = kBlockHeaderSize + RawRoom(raw_size);
  header.text_size = TextSize(raw_size);
  memcpy(bytes, &header, sizeof header);
  memset(bytes + header.text_offset, 0, header.text_size);
  return true;
}

bool PosixPlatform::VersionInfoQuery(void* block, const char* sub_block, void** item, uint32_t* length) {
  if (!block || !sub_block || !item || !length) return false;
  unsigned char* bytes = static_cast<unsigned char*>(block);
  BlockHeader header;
  memcpy(&header, bytes, sizeof header);
  if (memcmp(header.magic, kBlockMagic, sizeof header.magic) != 0) return false;
  const unsigned char* raw = bytes + kBlockHeaderSize;
  VersionBlockItem found;
  if (!VersionBlockFind(raw, header.raw_size, sub_block, &found)) return false;
  if (!found.text) {
    *item = bytes + kBlockHeaderSize + found.offset;
    *length = found.bytes;
    return true;
  }
  uint32_t place = found.offset / 2 * 3;
  if (place >= header.text_size) return false;
  char* text = reinterpret_cast<char*>(bytes + header.text_offset + place);
  uint32_t written = VersionTextToUtf8(raw + found.offset, found.bytes, text, header.text_size - place);
  *item = text;
  // Characters with the terminator, none for an empty value.
  *length = found.bytes >= 2 ? written + 1 : 0;
  return true;
}
