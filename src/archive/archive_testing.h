// For the archive's own sources and its tests only.
#pragma once

#include <cstddef>
#include <cstdint>

// Largest value a size or offset field may take (2^31 - 1). Tests lower it
// to reach the bound without writing gigabytes; nothing else changes it.
extern uint32_t g_archive_size_limit;

// The bytes of blocks waiting for their turn past which a batch's threads
// wait (archive_batch.h). Tests lower it; nothing else changes it.
extern uint64_t g_archive_batch_hold_limit;

struct ArchiveBatch;
// The most bytes of blocks a batch held at once so far.
uint64_t ArchiveBatchPeakHeld(ArchiveBatch* batch);
// Waits until every thread of the batch waits, for room or for work.
void ArchiveBatchWaitSettled(ArchiveBatch* batch);
// How many threads the batch has started.
size_t ArchiveBatchThreads(ArchiveBatch* batch);
