#include "archive/archive.h"

#include <bzlib.h>

#include <cassert>
#include <cerrno>
#include <cstring>

#include "archive/archive_testing.h"
#include "platform/platform.h"

uint32_t g_archive_size_limit = 0x7fffffff;

namespace {

// The source is read and handed to the compressor in pieces of this size.
const size_t kPieceSize = 512;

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
  Archive* archive = new Archive();
  if (!AtomicFileBegin(&archive->replacement, path, "w+b")) {
    *error = LastErrno();
    delete archive;
    return nullptr;
  }
  archive->file = archive->replacement.file;
  archive->writing = 1;
  archive->data_size = 0;
  return archive;
}

// What makes an addition impossible from the outset; 0 when there is none.
int AddCheckArguments(const Archive* archive, const char* source, const char* name) {
  if (!archive || !source || !name) return kArchiveErrorArgument;
  if (!archive->writing) return kArchiveErrorReadOnly;
  if (strlen(name) > kArchiveNameMax) return kArchiveErrorNameTooLong;
  return 0;
}

// Refused before a byte is written: the source size field cannot hold the
// source, or stored as is it would push the data region past the offset
// field.
bool AddSourceTooBig(const Archive* archive, const char* source, int block_size) {
  const uint64_t limit = g_archive_size_limit;
  int64_t size = Plat().FileSize(source);
  if (size <= 0) return false;
  return uint64_t(size) > limit || (block_size == 0 && archive->data_size + uint64_t(size) > limit);
}

FILE* AddOpenSource(const Archive* archive, const char* source, int block_size, int* error) {
  FILE* input = Plat().FileOpen(source, "rb");
  if (!input) {
    *error = LastErrno();
    return nullptr;
  }
  if (AddSourceTooBig(archive, source, block_size)) {
    Plat().FileClose(input);
    *error = kArchiveErrorTooBig;
    return nullptr;
  }
  return input;
}

// Null when the library refuses; the half-made stream is closed again.
BZFILE* AddOpenStream(Archive* archive, int block_size) {
  int bzerror;
  BZFILE* stream = BZ2_bzWriteOpen(&bzerror, archive->file, block_size, kBzip2Verbosity, kBzip2WorkFactor);
  if (bzerror == BZ_OK) return stream;
  BZ2_bzWriteClose(&bzerror, stream, 0, nullptr, nullptr);
  return nullptr;
}

// The next piece of the source; 0 at its end, or with *error set when the
// read failed.
size_t AddReadPiece(FILE* input, char* piece, int* error) {
  size_t n = Plat().FileRead(piece, kPieceSize, input);
  if (Plat().FileError(input)) {
    *error = LastErrno();
    return 0;
  }
  return n;
}

// A source that grew, or data that does not shrink, must not carry the
// archive past what the offset field can hold.
int AddCheckGrowth(Archive* archive, uint64_t read_total) {
  int64_t position = Plat().FileTell(archive->file);
  if (position < 0) return LastErrno();
  if (read_total > g_archive_size_limit || uint64_t(position) > g_archive_size_limit) return kArchiveErrorTooBig;
  return 0;
}

// Completes the stream; its compressed size, or 0 with *error set.
int AddCloseStream(Archive* archive, BZFILE* stream, int* error) {
  int bzerror;
  unsigned int bytes_out = 0;
  BZ2_bzWriteClose(&bzerror, stream, 0, nullptr, &bytes_out);
  if (bzerror != BZ_OK) {
    Bzip2Release(stream, archive->file);
    if (*error == 0) *error = kArchiveErrorBzip2;
    return 0;
  }
  if (*error != 0) return 0;
  if (archive->data_size + uint64_t{bytes_out} > g_archive_size_limit) {
    *error = kArchiveErrorTooBig;
    return 0;
  }
  return static_cast<int>(bytes_out);
}

// Hands the source to the compressor piece by piece and closes the stream;
// the stored size, or 0 with *error set.
int AddCompressed(Archive* archive, FILE* input, BZFILE* stream, int* error) {
  uint64_t read_total = 0;
  char piece[kPieceSize];
  while (!Plat().FileEof(input) && *error == 0) {
    size_t n = AddReadPiece(input, piece, error);
    if (n == 0) continue;
    read_total += n;
    int bzerror;
    BZ2_bzWrite(&bzerror, stream, piece, static_cast<int>(n));
    *error = bzerror != BZ_OK ? kArchiveErrorBzip2 : AddCheckGrowth(archive, read_total);
  }
  return AddCloseStream(archive, stream, error);
}

// Copies the source as it is; the stored size, valid when *error is 0.
int AddStored(Archive* archive, FILE* input, int* error) {
  int written = 0;
  uint64_t read_total = 0;
  char piece[kPieceSize];
  while (!Plat().FileEof(input) && *error == 0) {
    size_t n = AddReadPiece(input, piece, error);
    if (n == 0) continue;
    read_total += n;
    if (archive->data_size + read_total > g_archive_size_limit) *error = kArchiveErrorTooBig;
    else if (Plat().FileWrite(piece, n, archive->file) != n) *error = LastErrno();
    else written += static_cast<int>(n);
  }
  return written;
}

// The size the entry records, taken just after the copy (0 when the file
// system cannot tell); 0 or the error.
int AddSourceSize(const char* source, uint32_t* size) {
  int64_t now = Plat().FileSize(source);
  if (now < 0) now = 0;
  if (uint64_t(now) > g_archive_size_limit) return kArchiveErrorTooBig;
  *size = static_cast<uint32_t>(now);
  return 0;
}

// mode_flags: what ArchiveModeFlags gives for the source.
void AddRecordEntry(Archive* archive, const char* source, const char* name, uint32_t attributes,
                    int block_size, uint32_t source_size, int stored_size, uint32_t mode_flags) {
  uint32_t flags = attributes & kArchiveAttributeMask;
  if (flags == 0) flags |= ArchiveFileAttributes(source) & kArchiveAttributeMask;
  flags |= mode_flags;
  if (block_size == 0) flags |= kArchiveFlagStored;
  ArchiveEntry entry;
  entry.name = name;
  entry.source_size = source_size;
  entry.stored_size = static_cast<uint32_t>(stored_size);
  entry.data_offset = archive->data_size;
  entry.flags = flags;
  archive->entries.push_back(std::move(entry));
  archive->data_size += static_cast<uint32_t>(stored_size);
}

// The index and trailer: [count records] comment length, tail size.
// Empty when the tail size would not fit its field.
std::string ArchiveTail(const Archive* archive) {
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
  if (tail_size > g_archive_size_limit) return std::string();
  PutU32(&tail, static_cast<uint32_t>(tail_size));
  return tail;
}

// 0 or the error.
int ArchiveWriteTail(Archive* archive) {
  std::string tail = ArchiveTail(archive);
  if (tail.empty()) return kArchiveErrorTooBig;
  int error = 0;
  // Should bytes of a failed addition remain, the tail still goes at the
  // very end: the entries' offsets stay right and a reader finds it.
  if (!ArchiveSeekDataEnd(archive)) {
    error = LastErrno();
    Plat().FileSeek(archive->file, 0, SEEK_END);
  }
  if (Plat().FileWrite(tail.data(), tail.size(), archive->file) != tail.size()) error = LastErrno();
  return error;
}

// Puts a finished archive in place, or discards one that is not; 0 or the
// error. The commit flushes what is still buffered, the tail at least, so it
// can fail like a write.
int ArchiveFinish(Archive* archive, int finalize) {
  int error = finalize ? ArchiveWriteTail(archive) : 0;
  if (!finalize || error != 0) AtomicFileAbort(&archive->replacement);
  else if (AtomicFileCommit(&archive->replacement) != 0) error = LastErrno();
  return error;
}

}  // namespace

Archive* ArchiveOpen(const char* path, int mode, uint32_t, int* error) {
  assert(error);
  *error = 0;
  if (!path || !(mode & kArchiveCreate)) {
    *error = kArchiveErrorArgument;
    return nullptr;
  }
  return ArchiveCreate(path, error);
}

int ArchiveAddFile(Archive* archive, const char* source, const char* name, uint32_t attributes,
                   int block_size, int* error) {
  assert(error);
  *error = AddCheckArguments(archive, source, name);
  if (*error != 0) return -1;
  if (!ArchiveSeekDataEnd(archive)) {
    *error = kArchiveErrorSeek;
    return -1;
  }
  FILE* input = AddOpenSource(archive, source, block_size, error);
  if (!input) return -1;
  BZFILE* stream = nullptr;
  if (block_size != 0 && !(stream = AddOpenStream(archive, block_size))) {
    *error = kArchiveErrorBzip2;
    Plat().FileClose(input);
    return -1;
  }
  int stored = stream ? AddCompressed(archive, input, stream, error) : AddStored(archive, input, error);
  Plat().FileClose(input);
  uint32_t source_size = 0;
  if (*error == 0 && stored > 0) *error = AddSourceSize(source, &source_size);
  // Whatever went wrong, a partial entry is not kept: a backup that only
  // restores a prefix of a file would be worse than none.
  if (*error != 0) {
    ArchiveCutBack(archive);
    return -1;
  }
  if (stored > 0)
    AddRecordEntry(archive, source, name, attributes, block_size, source_size, stored, ArchiveModeFlags(source));
  return stored;
}

int ArchiveClose(Archive* archive, int finalize, int* error) {
  assert(error);
  *error = 0;
  if (!archive) {
    *error = kArchiveErrorArgument;
    return 0;
  }
  if (archive->writing) *error = ArchiveFinish(archive, finalize);
  else if (Plat().FileClose(archive->file) != 0) *error = LastErrno();
  delete archive;
  return *error == 0 ? 1 : 0;
}

uint32_t ArchiveFileAttributes(const char*) { return 0; }

int ArchiveAddCheck(const Archive* archive, const char* source, const char* name) {
  return AddCheckArguments(archive, source, name);
}

int ArchiveStreamKeep(Archive* archive, const char* source, const char* name, uint32_t attributes, int block_size,
                      uint32_t source_size, uint64_t stored, uint32_t mode_flags, int* error) {
  *error = AddCheckArguments(archive, source, name);
  if (*error == 0 && (stored == 0 || archive->data_size + stored > g_archive_size_limit)) *error = kArchiveErrorTooBig;
  if (*error != 0) return -1;
  AddRecordEntry(archive, source, name, attributes, block_size, source_size, static_cast<int>(stored), mode_flags);
  return static_cast<int>(stored);
}

int ArchiveStreamBegin(Archive* archive, const char* source, const char* name) {
  int error = AddCheckArguments(archive, source, name);
  if (error != 0) return error;
  return ArchiveSeekDataEnd(archive) ? 0 : kArchiveErrorSeek;
}

int ArchiveStreamWrite(Archive* archive, const void* data, size_t size, uint64_t* written) {
  if (size > 0 && Plat().FileWrite(data, size, archive->file) != size) return kArchiveErrorBzip2;
  *written += size;
  return archive->data_size + *written > g_archive_size_limit ? kArchiveErrorTooBig : 0;
}

int ArchiveStreamEnd(Archive* archive, const char* source, const char* name, uint32_t attributes, int block_size,
                     uint32_t source_size, uint64_t written, int* error) {
  if (*error != 0) {
    ArchiveCutBack(archive);
    return -1;
  }
  AddRecordEntry(archive, source, name, attributes, block_size, source_size, static_cast<int>(written),
                 ArchiveModeFlags(source));
  return static_cast<int>(written);
}
