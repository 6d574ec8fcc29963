// Archivelib: backup archives. One file holds the data of every saved file
// back to back (each a bzip2 stream of its own, or stored as is), then an
// index of the entries, a comment and a trailer that locates the index:
//
//   data region | [entry count] records | comment length, comment | tail size
//
// All integers are 32-bit little-endian; the entry count is present only
// when there is at least one entry. An archive is written once, from start
// to end: ArchiveOpen with kArchiveCreate, ArchiveAddFile per file,
// ArchiveClose with finalize. It is written to a temporary beside its path
// and put in place only by that close, so a run that ends before it, killed
// or failed, leaves an earlier archive of the same name as it was. This
// header is the writer, all that kelvane links; archive_reader.h reads
// archives back.
//
// Every operation clears its error out-value on entry and sets it to a C
// errno number on failure (see the kArchiveError codes for the ones this
// module sets itself).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/platform.h"

enum { kArchiveCreate = 1 };

enum : uint32_t {
  kArchiveAttributeMask = 0xfff,
  kArchiveFlagStored = 0x40000000,  // data kept without compression
  // Bits 16 to 24: the source file's POSIX permission bits, valid with
  // kArchiveFlagMode. Setuid, setgid and sticky are never kept: a restore
  // by an administrator must not hand them to a file that the product's
  // own account could have marked so.
  kArchiveModeShift = 16,
  kArchiveModeBits = 0777,
  kArchiveFlagMode = 0x10000000,
  kArchiveModeFlags = kArchiveFlagMode | (kArchiveModeBits << kArchiveModeShift),
};

// Longest name or comment a reader accepts; the writer refuses longer names
// rather than write an index that cannot be read back.
enum { kArchiveNameMax = 255 };

enum {
  kArchiveErrorArgument = 22,      // no archive, path or name, or a mode not offered (EINVAL)
  kArchiveErrorSeek = 29,          // the archive cannot be positioned at its end (ESPIPE)
  kArchiveErrorBzip2 = 5,          // the bzip2 library failed (EIO)
  kArchiveErrorTooBig = EFBIG,     // a size or offset would not fit its 32-bit field
  kArchiveErrorDamaged = EBADMSG,  // not an archive, or its index or data is damaged
  kArchiveErrorReadOnly = EBADF,   // an addition to an archive opened for reading
  kArchiveErrorNameTooLong = ENAMETOOLONG,  // a name of more than kArchiveNameMax bytes
};

struct ArchiveEntry {
  std::string name;  // byte for byte as given; no terminator in the file
  uint32_t source_size;
  uint32_t stored_size;
  uint32_t data_offset;
  uint32_t flags;
};

struct Archive {
  FILE* file;
  int writing;             // created by this process, tail not yet written
  AtomicFile replacement;  // while writing: the temporary that file writes to
  uint32_t data_size;      // end of the data region: the next entry's offset
  std::vector<ArchiveEntry> entries;
  std::string comment;     // read back only; never written
};

// With kArchiveCreate: creates the temporary ("w+b", new, beside path) and
// returns an empty archive; nothing is written, and nothing at path changes,
// until the close. Any other mode fails with kArchiveErrorArgument: reading
// is ArchiveOpenForReading's, and updating an archive is not offered. The
// size hint is not used. Null on failure, and nothing left behind.
Archive* ArchiveOpen(const char* path, int mode, uint32_t size_hint, int* error);

// Appends the source file's data as a new entry: a bzip2 stream made with
// block_size (1 to 9, in 100 000 bytes), or the bytes as they are when
// block_size is 0. Returns the stored size (> 0) when an entry was recorded,
// 0 for an empty source in stored mode, -1 on failure. A failed addition
// records nothing and leaves the archive as it was before it.
int ArchiveAddFile(Archive* archive, const char* source, const char* name, uint32_t attributes,
                   int block_size, int* error);

// With finalize, writes the index and trailer of an archive being created
// and puts it in place of any file at its path, in one step. Without
// finalize, or when the tail or the replacement fails, the archive being
// created is discarded and that file stays as it was. Always closes the file
// and releases the archive, whether it was created or opened for reading.
// 1 when no error occurred.
int ArchiveClose(Archive* archive, int finalize, int* error);

// Attribute bits recorded for a source file; this system keeps none.
uint32_t ArchiveFileAttributes(const char* path);
// The mode flags recorded for a source file (archive_mode.cc): its
// permission bits and kArchiveFlagMode, or 0 where the system keeps none.
uint32_t ArchiveModeFlags(const char* path);

// An entry whose compressed data is made elsewhere (the backup's threads)
// and handed over in order: ArchiveStreamBegin, ArchiveStreamWrite for each
// piece, ArchiveStreamEnd. The checks, limits, errors and failure rules are
// ArchiveAddFile's: whatever fails, nothing of the entry stays.

// 0, or the error that ArchiveAddFile gives before it opens the source.
int ArchiveStreamBegin(Archive* archive, const char* source, const char* name);

// Appends the next piece of the entry's data; *written counts the entry's
// bytes so far. 0, kArchiveErrorBzip2 when the write fails (as when libbz2's
// own write fails), or kArchiveErrorTooBig past what the offset field holds.
int ArchiveStreamWrite(Archive* archive, const void* data, size_t size, uint64_t* written);

// With *error 0, records the entry (the source's size as the reader took it
// and the written bytes) and returns the stored size; otherwise cuts the
// entry's bytes off and returns -1.
int ArchiveStreamEnd(Archive* archive, const char* source, const char* name, uint32_t attributes, int block_size,
                     uint32_t source_size, uint64_t written, int* error);

// 0, or the error ArchiveAddFile gives before it looks at the source (no
// archive, path or name; an archive not being written; a name too long).
int ArchiveAddCheck(const Archive* archive, const char* source, const char* name);

// Records as the next entry the `stored` bytes that already follow the
// data region in the archive's file (written there ahead by the same
// steps); nothing is written. mode_flags: what ArchiveModeFlags gives for
// the source now. The stored size, or -1 with *error set when
// ArchiveAddFile would refuse the entry (ArchiveAddCheck, or a data region
// too big for its offsets).
int ArchiveStreamKeep(Archive* archive, const char* source, const char* name, uint32_t attributes, int block_size,
                      uint32_t source_size, uint64_t stored, uint32_t mode_flags, int* error);
// The mode flags of a source whose identity was just taken, as
// ArchiveModeFlags would give them (archive_mode.cc).
uint32_t ArchiveModeFlagsOf(const FileIdentity& identity);
