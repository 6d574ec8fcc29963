/*
 * Reads archives from the back: the last word of the file gives the size of the tail, the tail
 * holds the index and the comment, and what lies before it is entry data. Opening checks the whole
 * index against the file once, so the entry functions can go to an entry's range without checking
 * it again. Reads share one file handle and its position, so each entry read begins with its own
 * seek. The calls that take an error pointer clear it first and leave it non-zero on failure.
 */
#include "archive/archive_reader.h"

#include <bzlib.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <vector>

#include "archive/archive_testing.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"

namespace {

// Entries are read and decompressed in pieces of this size.
const size_t kReadChunk = 64 * 1024;

// errno for a failure the C library reported, never 0: a caller that sees 0
// takes the operation for a success.
int LastErrno() { return errno != 0 ? errno : EIO; }

// Little-endian whatever the host's byte order: 08 00 00 00 gives 8. Each byte is widened before
// its shift, since an int cannot hold a top byte of 0x80 or more shifted by 24.
uint32_t GetU32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Parses the tail without its final word: [count records] comment length,
// comment. data_end is where the data region ends.
int ArchiveParseTail(const unsigned char* tail, uint32_t size, uint32_t data_end, Archive* archive) {
  uint32_t pos = 0;
  // Takes the next word, or fails without moving. pos never passes size, so size - pos cannot
  // wrap.
  auto take = [&](uint32_t* value) {
    if (size - pos < 4) return false;
    *value = GetU32(tail + pos);
    pos += 4;
    return true;
  };
  uint32_t first;
  if (!take(&first)) return 0;
  uint32_t comment_length;
  // A count cannot be mistaken for this: n records need at least 20n + 8 bytes with the count and
  // the comment length, which is more than n + 4.
  if (uint64_t{size} == uint64_t{first} + 4) {
    // No entries: the first word is the comment length.
    comment_length = first;
  } else {
    uint32_t count = first;
    const uint32_t kMinRecord = 20;
    // A record with an empty name still has five words, 20 bytes. The bound comes before the
    // reserve, so that a false count cannot claim memory out of proportion to the tail.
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
      // Subtracting avoids a sum that wraps: with data_end 10, stored size 10 and offset
      // 0xfffffff8 the 32-bit sum would be 2 and pass, while 10 - 10 allows no offset but 0.
      if (entry.stored_size > data_end || entry.data_offset > data_end - entry.stored_size) return 0;
      archive->entries.push_back(std::move(entry));
    }
    if (!take(&comment_length)) return 0;
  }
  // The comment must fill the rest of the tail exactly, so stray bytes are refused.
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

// With a null out the data is dropped and the call succeeds, so a mere check runs through the same
// steps as an extraction.
int WriteAll(const void* data, size_t size, FILE* out, int* error) {
  if (!out || size == 0) return 1;
  if (Plat().FileWrite(data, size, out) != size) {
    *error = LastErrno();
    return 0;
  }
  return 1;
}

// Expects the file to be positioned at the entry. Equal sizes and a full read are all that is
// checked; changed content goes unnoticed.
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
  // Zeroed allocator fields make bzip2 use malloc and free, and an avail_in of 0 makes the loop
  // read its first piece.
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
    // bzip2 reads straight from in, so it is refilled only once used up, and never from beyond the
    // entry's stored size.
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
    // Used-up input alone does not mean a cut stream, since bzip2 may still hold output; the call
    // must also have given nothing.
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

Archive* ArchiveOpenForReading(const char* path, uint32_t size_hint, int* error) {
  assert(error);
  *error = 0;
  if (!path) {
    *error = kArchiveErrorArgument;
    return nullptr;
  }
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
    // The smallest archive has 8 bytes: a comment length of 0 and a tail size of 8, which counts
    // its own word.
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
  // Failures after the file is opened all end here, where the file is closed and a partly filled
  // index is discarded.
  if (*error != 0) {
    Plat().FileClose(file);
    delete archive;
    return nullptr;
  }
  return archive;
}

uint32_t ArchiveEntryCount(const Archive* archive) {
  return archive ? static_cast<uint32_t>(archive->entries.size()) : 0;
}

// The pointer leads into the archive's own vector, so it must not outlive the archive. A null
// archive gives null too, which the entry functions turn into an argument error.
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
  // Checked before AtomicFileBegin, so that a bad index starts no file.
  if (!path || !ArchiveEntryAt(archive, index)) {
    *error = kArchiveErrorArgument;
    return 0;
  }
  // A link planted at path is replaced by the rename, never written through.
  AtomicFile out;
  if (!AtomicFileBegin(&out, path, "wb")) {
    *error = LastErrno();
    return 0;
  }
  if (!ArchiveReadEntry(archive, index, out.file, error)) {
    AtomicFileAbort(&out);
    return 0;
  }
  if (AtomicFileCommit(&out) != 0) {
    *error = LastErrno();
    return 0;
  }
  return 1;
}
