// An archive compressed ahead, while its sources may still change: the
// streams of its entries go into the temporary that will become the
// archive, each where the archive will hold it, and for each source what
// identified it as it was read. At the archive's turn every source is
// looked at again: one that opens and is still the same gives the stream
// made ahead; any other is added as ArchiveAddFile adds it then. The
// archive comes out byte for byte as writing it at its turn gives, with
// the same results and errors.
//
// Only sources changed before the candidate was begun (on the file
// system's clock) and on its file system are taken: a change after the
// look moves their change time, even where that clock is coarse.
//
// The candidate and every temporary made at the turn are named as
// ArchiveOpen names its temporary, beside the archive, so that whoever
// clears those after a crash clears these too.
#pragma once

#include <cstddef>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_batch.h"

struct ArchivePrepared;

// Compresses files on up to `threads` threads (at least two) into a
// candidate for the archive at path, synced. Null when none could be begun
// (the temporary cannot be made, or the file system keeps no change times):
// the archive is then written at its turn as usual.
ArchivePrepared* ArchivePrepare(const char* path, const std::vector<ArchiveBatchFile>& files, int threads);

// How many of the files have their stream in the candidate.
size_t ArchivePreparedStreams(const ArchivePrepared* prepared);

// At the archive's turn: looks at every source again and gives the
// candidate as the archive at path, as ArchiveOpen would give it (nothing
// at path changes before ArchiveClose), to be written with files through
// ArchiveBatchBegin(..., prepared). Null when the candidate is no longer
// the file that was made (its name replaced meanwhile): then ArchiveOpen.
// A candidate whose name could not be looked at is given up too, and its
// temporary removed once a second look finds it still there.
Archive* ArchivePreparedOpen(ArchivePrepared* prepared, const char* path, const std::vector<ArchiveBatchFile>& files);

// After ArchivePreparedOpen gave up the candidate: its temporary when it was
// left where it is because it could not be told to be the candidate still,
// or could not be removed (*error says why); null otherwise.
const char* ArchivePreparedLeftBehind(const ArchivePrepared* prepared, int* error);

// How many entries the look found unchanged.
size_t ArchivePreparedReused(const ArchivePrepared* prepared);

// Whether the look at entry index's source found a link at its name; false
// when it did not look (prepared null, or the entry not prepared).
bool ArchivePreparedSawLink(const ArchivePrepared* prepared, size_t index, bool* link);

// Removes the candidate if it was not taken up, and whatever was kept aside
// for it; after ArchiveClose of the archive it became.
void ArchivePreparedFree(ArchivePrepared* prepared);

// --- for the batch ---

// Whether entry `index` is to be taken from the candidate.
bool ArchivePreparedReusable(const ArchivePrepared* prepared, size_t index);

// Adds entry `index` when the candidate settles it: its stream taken as it
// lies or copied from where it was kept, or the source refused at its open
// (which writes nothing). True with *result and *error as ArchiveAddFile's;
// false when the entry is to be added as usual -- every stream of a later
// entry that would be overwritten is then kept aside first.
bool ArchivePreparedNext(ArchivePrepared* prepared, size_t index, int* result, int* error);
