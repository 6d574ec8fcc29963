// Reading back the archives of archive.h: the index is checked against the
// file and loaded at the open, and each entry can then be checked or
// extracted on its own. Only the tools and the tests read archives; kelvane
// never does, and does not link this half.
#pragma once

#include <cstdint>
#include <cstdio>

#include "archive/archive.h"

// Opens an existing archive for reading and loads its index; a non-zero
// size_hint is taken as the file's size. Null on failure, with
// kArchiveErrorDamaged for a file that is not an intact archive. Released
// with ArchiveClose (finalize is then ignored).
Archive* ArchiveOpenForReading(const char* path, uint32_t size_hint, int* error);

uint32_t ArchiveEntryCount(const Archive* archive);
// Null when index is out of range.
const ArchiveEntry* ArchiveEntryAt(const Archive* archive, uint32_t index);

// Decompresses (or copies) one entry's data and writes it to out, or only
// checks it when out is null. Fails with kArchiveErrorDamaged unless the data
// is one intact stream that fills exactly the entry's stored range and gives
// exactly its source size; nothing beyond the source size is written.
int ArchiveReadEntry(Archive* archive, uint32_t index, FILE* out, int* error);
// ArchiveReadEntry into a file that replaces whatever is at path in one step
// (a link there is replaced, not written through); when the entry cannot be
// read, path stays as it was.
int ArchiveExtractFile(Archive* archive, uint32_t index, const char* path, int* error);
