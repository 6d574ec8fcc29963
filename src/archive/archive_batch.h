// Adds many files to an archive with their compression spread over threads.
// The archive comes out byte for byte as ArchiveAddFile makes it, file after
// file: each entry's stream is made block by block (bzip2_blocks.h), the
// blocks of every file compressed wherever a thread is free, and the entries
// written by the caller's thread, in the order given, each as its turn
// comes, with the result and error ArchiveAddFile would give.
//
// Memory stays bounded whatever the files' sizes: a thread reads one block
// at a time, and once the blocks waiting for their turn hold
// g_archive_batch_hold_limit bytes, the threads wait, except for the one
// block the writer needs next.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "archive/archive.h"

#include "platform/platform.h"

struct ArchiveBatchFile {
  std::string source;
  std::string name;
  uint32_t attributes;
  int block_size;  // as ArchiveAddFile's; 0 (stored) is copied by the writer
  // Note what identifies the source as it is opened for reading
  // (ArchiveBatchIdentity); the threads' reading only.
  bool identify = false;
};

struct ArchiveBatch;
struct ArchivePrepared;

// Starts compressing files for archive on up to `threads` threads; they
// start as there is work for them. With fewer than 2 nothing starts and
// every ArchiveBatchNext is ArchiveAddFile, the sequential writer. With
// prepared (archive_prepared.h, the candidate that became archive), the
// entries it still holds unchanged are taken from it instead of read.
ArchiveBatch* ArchiveBatchBegin(Archive* archive, std::vector<ArchiveBatchFile> files, int threads,
                                ArchivePrepared* prepared = nullptr);

// Once ArchiveBatchNext added file `index` with *error 0: what identified
// its source as the thread opened it. False when it was not noted.
bool ArchiveBatchIdentity(ArchiveBatch* batch, size_t index, FileIdentity* identity);

// Adds the next file of the batch, as ArchiveAddFile would: the same
// stored size or -1, the same *error, the same bytes in the archive.
int ArchiveBatchNext(ArchiveBatch* batch, int* error);

// Stops the threads and drops whatever they made for files not added; the
// archive stays as the last ArchiveBatchNext left it.
void ArchiveBatchEnd(ArchiveBatch* batch);
