#include "archive/archive.h"

#include <bzlib.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "platform/platform.h"

uint32_t g_archive_size_limit = 0x7fffffff;

namespace {

// The source is read and handed to the compressor in pieces of this size.
const size_t kPieceSize = 512;
// Reading back needs no such limit.
const size_t kReadChunk = 64 * 1024;

const int kBzip2Verbosity = 1;
const int kBzip2WorkFactor = 30;

// errno for a failure the C library reported, never 0: a caller that sees 0
// takes the operation for a success.
int LastErrno() { return errno != 0 ? errno : EIO; }

void PutU32(std::string* out, uint32_t value) {
  char bytes[4] = {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff),
                   static_cast<char>((value >> 16) & 0xff), static_cast<char>((value >> 24) & 0xff)};
  out->append(bytes, 4);
}

uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Cuts the file back to the end of the recorded data and positions it there,
// so that the bytes of a failed addition leave no gap before the next entry.
// libbz2 refuses a stream whose error indicator is set, so that is cleared
// too.
int ArchiveCutBack(Archive* archive) {
  Plat().FileClearError(archive->file);
  if (Plat().FileTruncate(archive->file, archive->data_size) != 0) return 0;
  if (Plat().FileSeek(archive->file, archive->data_size, SEEK_SET) != 0) return 0;
  Plat().FileClearError(archive->file);
  return 1;
}

// Positions the file at the end of the data region; only a failed cut-back
// can have left bytes beyond it.
int ArchiveSeekDataEnd(Archive* archive) {
  if (Plat().FileSeek(archive->file, 0, SEEK_END) != 0) return 0;
  int64_t end = Plat().FileTell(archive->file);
  if (end == archive->data_size) return 1;
  return ArchiveCutBack(archive);
}

// libbz2 keeps (and leaks) its stream when a close fails; the error
// indicator is cleared and the stream abandoned, which releases it without
// writing.
void Bzip2Release(BZFILE* stream, FILE* file) {
  Plat().FileClearError(file);
  int bzerror;
  BZ2_bzWriteClose(&bzerror, stream, 1, nullptr, nullptr);
}

Archive* ArchiveCreate(const char* path, int* error) {
  FILE* file = Plat().FileOpen(path, "w+b");
  if (!file) {
    *error = LastErrno();
    return nullptr;
  }
  Archive* archive = new Archive();
  archive->file = file;
  archive->writing = 1;
  archive->data_size = 0;
  return archive;
}

// Parses the tail without its final word: [count records] comment length,
// comment. data_end is where the data region ends.
int ArchiveParseTail(const unsigned char* tail, uint32_t size, uint32_t data_end, Archive* archive) {
  uint32_t pos = 0;
  auto take = [&](uint32_t* value) {
    if (size - pos < 4) return false;
    *value = GetU32(tail + pos);
    pos += 4;
    return true;
  };
  uint32_t first;
  if (!take(&first)) return 0;
  uint32_t comment_length;
  if (uint64_t{size} == uint64_t{first} + 4) {
    // No entries: the first word is the comment length.
    comment_length = first;
  } else {
    uint32_t count = first;
    const uint32_t kMinRecord = 20;
    if (count == 0 || count > (size - pos) / kMinRecord) return 0;
    archive->entries.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
      uint32_t name_length;
      if (!take(&name_length) || name_length > kArchiveNameMax || name_length > size - pos) return 0;
      ArchiveEntry entry;
      entry.name.assign(reinterpret_cast<const char*>(tail + pos), name_length);
      pos += name_length;
      if (!take(&entry.source_size) || !take(&entry.stored_size) || !take(&entry.data_offset) ||
          !take(&entry.flags))
        return 0;
      if (entry.source_size > g_archive_size_limit) return 0;
      if (entry.stored_size > data_end || entry.data_offset > data_end - entry.stored_size) return 0;
      archive->entries.push_back(std::move(entry));
    }
    if (!take(&comment_length)) return 0;
  }
  if (comment_length > kArchiveNameMax || comment_length != size - pos) return 0;
  archive->comment.assign(reinterpret_cast<const char*>(tail + pos), comment_length);
  return 1;
}

// Reads exactly size bytes at offset; a short read of an intact file means
// the archive is shorter than it claims.
int ReadAt(FILE* file, int64_t offset, void* buffer, size_t size, int* error) {
  if (Plat().FileSeek(file, offset, SEEK_SET) != 0) {
    *error = LastErrno();
    return 0;
  }
  if (Plat().FileRead(buffer, size, file) != size) {
    *error = Plat().FileError(file) ? LastErrno() : kArchiveErrorDamaged;
    return 0;
  }
  return 1;
}

Archive* ArchiveOpenForReading(const char* path, uint32_t size_hint, int* error) {
  FILE* file = Plat().FileOpen(path, "rb");
  if (!file) {
    *error = LastErrno();
    return nullptr;
  }
  Archive* archive = new Archive();
  archive->file = file;
  archive->writing = 0;
  archive->data_size = 0;

  int64_t file_size = size_hint;
  if (file_size == 0) {
    if (Plat().FileSeek(file, 0, SEEK_END) != 0 || (file_size = Plat().FileTell(file)) < 0)
      *error = LastErrno();
  }
  unsigned char word[4];
  uint32_t tail_size = 0;
  if (*error == 0) {
    if (file_size < 8) *error = kArchiveErrorDamaged;
    else if (ReadAt(file, file_size - 4, word, 4, error)) tail_size = GetU32(word);
  }
  if (*error == 0 && (tail_size < 8 || tail_size > file_size || tail_size > g_archive_size_limit ||
                      file_size - tail_size > g_archive_size_limit))
    *error = kArchiveErrorDamaged;
  if (*error == 0) {
    uint32_t data_end = static_cast<uint32_t>(file_size - tail_size);
    std::vector<unsigned char> tail(tail_size - 4);
    if (ReadAt(file, data_end, tail.data(), tail.size(), error)) {
      if (ArchiveParseTail(tail.data(), static_cast<uint32_t>(tail.size()), data_end, archive))
        archive->data_size = data_end;
      else
        *error = kArchiveErrorDamaged;
    }
  }
  if (*error != 0) {
    Plat().FileClose(file);
    delete archive;
    return nullptr;
  }
  return archive;
}

int WriteAll(const void* data, size_t size, FILE* out, int* error) {
  if (!out || size == 0) return 1;
  if (Plat().FileWrite(data, size, out) != size) {
    *error = LastErrno();
    return 0;
  }
  return 1;
}

int CopyStored(Archive* archive, const ArchiveEntry& entry, FILE* out, int* error) {
  if (entry.stored_size != entry.source_size) {
    *error = kArchiveErrorDamaged;
    return 0;
  }
  std::vector<unsigned char> buffer(kReadChunk);
  uint32_t remaining = entry.stored_size;
  while (remaining > 0) {
    size_t n = remaining < buffer.size() ? remaining : buffer.size();
    if (Plat().FileRead(buffer.data(), n, archive->file) != n) {
      *error = Plat().FileError(archive->file) ? LastErrno() : kArchiveErrorDamaged;
      return 0;
    }
    if (!WriteAll(buffer.data(), n, out, error)) return 0;
    remaining -= static_cast<uint32_t>(n);
  }
  return 1;
}

int Decompress(Archive* archive, const ArchiveEntry& entry, FILE* out, int* error) {
  bz_stream stream;
  memset(&stream, 0, sizeof stream);
  if (BZ2_bzDecompressInit(&stream, 0, 0) != BZ_OK) {
    *error = kArchiveErrorBzip2;
    return 0;
  }
  std::vector<unsigned char> in(kReadChunk), buffer(kReadChunk);
  uint32_t remaining = entry.stored_size;
  uint64_t produced = 0;
  bool ended = false;
  while (!ended && *error == 0) {
    if (stream.avail_in == 0 && remaining > 0) {
      size_t n = remaining < in.size() ? remaining : in.size();
      if (Plat().FileRead(in.data(), n, archive->file) != n) {
        *error = Plat().FileError(archive->file) ? LastErrno() : kArchiveErrorDamaged;
        break;
      }
      remaining -= static_cast<uint32_t>(n);
      stream.next_in = reinterpret_cast<char*>(in.data());
      stream.avail_in = static_cast<unsigned>(n);
    }
    stream.next_out = reinterpret_cast<char*>(buffer.data());
    stream.avail_out = static_cast<unsigned>(buffer.size());
    int rc = BZ2_bzDecompress(&stream);
    if (rc != BZ_OK && rc != BZ_STREAM_END) {
      bool damaged = rc == BZ_DATA_ERROR || rc == BZ_DATA_ERROR_MAGIC;
      *error = damaged ? kArchiveErrorDamaged : kArchiveErrorBzip2;
      break;
    }
    size_t n = buffer.size() - stream.avail_out;
    produced += n;
    // More than the entry claims is damage; stop before writing it.
    if (produced > entry.source_size) {
      *error = kArchiveErrorDamaged;
      break;
    }
    if (!WriteAll(buffer.data(), n, out, error)) break;
    if (rc == BZ_STREAM_END) ended = true;
    else if (n == 0 && stream.avail_in == 0 && remaining == 0) *error = kArchiveErrorDamaged;  // cut short
  }
  BZ2_bzDecompressEnd(&stream);
  if (*error != 0) return 0;
  // The stream must fill the entry's range exactly and give the source size.
  if (stream.avail_in != 0 || remaining != 0 || produced != entry.source_size) {
    *error = kArchiveErrorDamaged;
    return 0;
  }
  return 1;
}

}  // namespace

Archive* ArchiveOpen(const char* path, int mode, uint32_t size_hint, int* error) {
  assert(error);
  *error = 0;
  if (!path) {
    *error = kArchiveErrorArgument;
    return nullptr;
  }
  if (mode & kArchiveCreate) return ArchiveCreate(path, error);
  // Reading and writing an existing archive (mode bit 2) is not offered.
  if (mode != 0) {
    *error = kArchiveErrorArgument;
    return nullptr;
  }
  return ArchiveOpenForReading(path, size_hint, error);
}

int ArchiveAddFile(Archive* archive, const char* source, const char* name, uint32_t attributes,
                   int block_size, int* error) {
  assert(error);
  *error = 0;
  if (!archive || !source || !name) {
    *error = kArchiveErrorArgument;
    return -1;
  }
  if (!archive->writing) {
    *error = kArchiveErrorReadOnly;
    return -1;
  }
  if (strlen(name) > kArchiveNameMax) {
    *error = kArchiveErrorNameTooLong;
    return -1;
  }
  if (!ArchiveSeekDataEnd(archive)) {
    *error = kArchiveErrorSeek;
    return -1;
  }
  FILE* input = Plat().FileOpen(source, "rb");
  if (!input) {
    *error = LastErrno();
    return -1;
  }
  const uint64_t limit = g_archive_size_limit;
  // Refused before a byte is written: the source size field cannot hold it,
  // or stored as is it would push the data region past the offset field.
  int64_t size_before = Plat().FileSize(source);
  if (size_before > 0 && (uint64_t(size_before) > limit ||
                          (block_size == 0 && archive->data_size + uint64_t(size_before) > limit))) {
    Plat().FileClose(input);
    *error = kArchiveErrorTooBig;
    return -1;
  }

  BZFILE* stream = nullptr;
  if (block_size != 0) {
    int bzerror;
    stream = BZ2_bzWriteOpen(&bzerror, archive->file, block_size, kBzip2Verbosity, kBzip2WorkFactor);
    if (bzerror != BZ_OK) {
      BZ2_bzWriteClose(&bzerror, stream, 0, nullptr, nullptr);
      *error = kArchiveErrorBzip2;
      Plat().FileClose(input);
      return -1;
    }
  }

  int result = 0;
  uint64_t read_total = 0;
  char piece[kPieceSize];
  while (!Plat().FileEof(input) && *error == 0) {
    size_t n = Plat().FileRead(piece, kPieceSize, input);
    if (Plat().FileError(input)) {
      *error = LastErrno();
      break;
    }
    if (n == 0) continue;
    read_total += n;
    if (stream) {
      int bzerror;
      BZ2_bzWrite(&bzerror, stream, piece, static_cast<int>(n));
      if (bzerror != BZ_OK) {
        *error = kArchiveErrorBzip2;
        break;
      }
      // A source that grew, or data that does not shrink, must not carry the
      // archive past what the offset field can hold.
      int64_t position = Plat().FileTell(archive->file);
      if (position < 0) *error = LastErrno();
      else if (read_total > limit || uint64_t(position) > limit) *error = kArchiveErrorTooBig;
    } else {
      if (archive->data_size + read_total > limit) {
        *error = kArchiveErrorTooBig;
        break;
      }
      if (Plat().FileWrite(piece, n, archive->file) != n) {
        *error = LastErrno();
        break;
      }
      result += static_cast<int>(n);
    }
  }

  if (stream) {
    int bzerror;
    unsigned int bytes_out = 0;
    BZ2_bzWriteClose(&bzerror, stream, 0, nullptr, &bytes_out);
    if (bzerror != BZ_OK) {
      Bzip2Release(stream, archive->file);
      if (*error == 0) *error = kArchiveErrorBzip2;
    } else if (*error == 0) {
      if (archive->data_size + uint64_t{bytes_out} > limit) *error = kArchiveErrorTooBig;
      else result = static_cast<int>(bytes_out);
    }
  }
  Plat().FileClose(input);

  int64_t source_size = 0;
  if (*error == 0 && result > 0) {
    source_size = Plat().FileSize(source);
    if (source_size < 0) source_size = 0;
    if (uint64_t(source_size) > limit) *error = kArchiveErrorTooBig;
  }
  // Whatever went wrong, a partial entry is not kept: a backup that only
  // restores a prefix of a file would be worse than none.
  if (*error != 0) {
    ArchiveCutBack(archive);
    return -1;
  }
  if (result <= 0) return result;

  uint32_t flags = attributes & kArchiveAttributeMask;
  if (flags == 0) flags |= ArchiveFileAttributes(source) & kArchiveAttributeMask;
  if (block_size == 0) flags |= kArchiveFlagStored;
  ArchiveEntry entry;
  entry.name = name;
  entry.source_size = static_cast<uint32_t>(source_size);
  entry.stored_size = static_cast<uint32_t>(result);
  entry.data_offset = archive->data_size;
  entry.flags = flags;
  archive->entries.push_back(std::move(entry));
  archive->data_size += static_cast<uint32_t>(result);
  return result;
}

int ArchiveClose(Archive* archive, int finalize, int* error) {
  assert(error);
  *error = 0;
  if (!archive) {
    *error = kArchiveErrorArgument;
    return 0;
  }
  if (finalize && archive->writing) {
    std::string tail;
    if (!archive->entries.empty()) {
      PutU32(&tail, static_cast<uint32_t>(archive->entries.size()));
      for (const ArchiveEntry& entry : archive->entries) {
        PutU32(&tail, static_cast<uint32_t>(entry.name.size()));
        tail.append(entry.name);
        PutU32(&tail, entry.source_size);
        PutU32(&tail, entry.stored_size);
        PutU32(&tail, entry.data_offset);
        PutU32(&tail, entry.flags);
      }
    }
    PutU32(&tail, 0);  // comment length
    uint64_t tail_size = tail.size() + 4;
    if (tail_size > g_archive_size_limit) {
      *error = kArchiveErrorTooBig;
    } else {
      PutU32(&tail, static_cast<uint32_t>(tail_size));
      // Should bytes of a failed addition remain, the tail still goes at the
      // very end: the entries' offsets stay right and a reader finds it.
      if (!ArchiveSeekDataEnd(archive)) {
        *error = LastErrno();
        Plat().FileSeek(archive->file, 0, SEEK_END);
      }
      if (Plat().FileWrite(tail.data(), tail.size(), archive->file) != tail.size()) *error = LastErrno();
    }
  }
  // The close flushes what is still buffered, so it can fail like a write.
  if (Plat().FileClose(archive->file) != 0 && *error == 0) *error = LastErrno();
  delete archive;
  return *error == 0 ? 1 : 0;
}

uint32_t ArchiveFileAttributes(const char*) { return 0; }

uint32_t ArchiveEntryCount(const Archive* archive) {
  return archive ? static_cast<uint32_t>(archive->entries.size()) : 0;
}

const ArchiveEntry* ArchiveEntryAt(const Archive* archive, uint32_t index) {
  if (!archive || index >= archive->entries.size()) return nullptr;
  return &archive->entries[index];
}

int ArchiveReadEntry(Archive* archive, uint32_t index, FILE* out, int* error) {
  assert(error);
  *error = 0;
  const ArchiveEntry* entry = ArchiveEntryAt(archive, index);
  if (!entry) {
    *error = kArchiveErrorArgument;
    return 0;
  }
  if (Plat().FileSeek(archive->file, entry->data_offset, SEEK_SET) != 0) {
    *error = LastErrno();
    return 0;
  }
  if (entry->flags & kArchiveFlagStored) return CopyStored(archive, *entry, out, error);
  return Decompress(archive, *entry, out, error);
}

int ArchiveExtractFile(Archive* archive, uint32_t index, const char* path, int* error) {
  assert(error);
  *error = 0;
  if (!path || !ArchiveEntryAt(archive, index)) {
    *error = kArchiveErrorArgument;
    return 0;
  }
  FILE* out = Plat().FileOpen(path, "wb");
  if (!out) {
    *error = LastErrno();
    return 0;
  }
  int ok = ArchiveReadEntry(archive, index, out, error);
  if (Plat().FileClose(out) != 0 && ok) {
    *error = LastErrno();
    ok = 0;
  }
  if (!ok) Plat().FileRemove(path);
  return ok;
}
