#include "archive/archive_batch.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "archive/archive_prepared.h"
#include "archive/archive_testing.h"
#include "archive/bzip2_blocks.h"
#include "platform/platform.h"

uint64_t g_archive_batch_hold_limit = uint64_t{256} << 20;

namespace {

// A source is read in pieces of this size; a block's data is what is left
// of the last block's pieces and as many new ones as it takes.
const size_t kReadPiece = 64 * 1024;

int LastErrno() { return errno != 0 ? errno : EIO; }

struct BatchEntry {
  ArchiveBatchFile file;

  // The reading, by one thread at a time (the one that set `reading`).
  FILE* input = nullptr;
  bool opened = false;
  bool at_end = false;  // the source's end was read; carry holds the rest
  std::string carry;    // read past the end of the last block
  uint64_t read_total = 0;
  uint32_t source_size = 0;  // taken at the end, as ArchiveAddFile takes it
  int size_error = 0;        // ... or why it does not fit
  bool identified = false;   // identity holds what the open found
  FileIdentity identity;

  bool skipped = false;  // taken from the prepared candidate: never read here

  // Under the batch's mutex.
  bool reading = false;
  bool read_all = false;  // no block left to hand out: the end, a failure, or done with
  bool dropped = false;   // the writer is done with it
  int claimed = 0;        // blocks handed to readers
  int block_count = -1;   // once the end is read
  int failed_at = -1;     // the first block that failed, to be read or compressed
  int error = 0;          // ... and why
  std::map<int, std::string> ready;  // compressed blocks, each a stream of its own
};

}  // namespace

struct ArchiveBatch {
  Archive* archive;
  ArchivePrepared* prepared;
  std::vector<BatchEntry> entries;
  size_t max_threads;

  std::mutex mutex;
  std::condition_variable for_work;    // threads wait for a block to read, or for room
  std::condition_variable for_blocks;  // the writer waits for its block
  std::condition_variable for_settled;
  std::vector<std::thread> threads;
  bool stopping = false;
  int idle = 0;
  size_t next = 0;          // the entry the writer adds next
  int next_block = 0;       // and the block of it that it needs next
  size_t first_unread = 0;  // every entry before it is read, or done with
  uint64_t held = 0;        // bytes of blocks read and not yet written
  uint64_t peak_held = 0;
};

namespace {

struct Claim {
  BatchEntry* entry;
  int block;
};

void Hold(ArchiveBatch* batch, uint64_t bytes) {
  batch->held += bytes;
  if (batch->held > batch->peak_held) batch->peak_held = batch->held;
}

// False when every entry is read, or done with.
bool SkipRead(ArchiveBatch* batch) {
  std::vector<BatchEntry>& entries = batch->entries;
  while (batch->first_unread < entries.size() && entries[batch->first_unread].read_all) ++batch->first_unread;
  return batch->first_unread < entries.size();
}

// The next block to read: the first one not handed out of the earliest
// entry that no thread is reading. Past the hold limit only the block the
// writer needs next is handed out.
bool FindClaim(ArchiveBatch* batch, Claim* claim) {
  std::vector<BatchEntry>& entries = batch->entries;
  if (!SkipRead(batch)) return false;
  for (size_t i = batch->first_unread; i < entries.size(); ++i) {
    BatchEntry& entry = entries[i];
    if (entry.read_all || entry.reading) continue;
    bool needed_next = i == batch->next && entry.claimed == batch->next_block;
    if (batch->held >= g_archive_batch_hold_limit && !needed_next) return false;
    entry.reading = true;
    claim->entry = &entry;
    claim->block = entry.claimed++;
    return true;
  }
  return false;
}

void Fail(BatchEntry* entry, int block, int error) {
  if (entry->failed_at >= 0 && entry->failed_at <= block) return;
  entry->failed_at = block;
  entry->error = error;
}

void CloseSource(BatchEntry* entry) {
  if (!entry->input) return;
  Plat().FileClose(entry->input);
  entry->input = nullptr;
}

// ArchiveAddFile's checks of the source, in its order: it opens, it is not
// too big, the library takes the block size.
int OpenSource(BatchEntry* entry) {
  entry->opened = true;
  entry->input = Plat().FileOpen(entry->file.source.c_str(), "rb");
  if (!entry->input) return LastErrno();
  if (entry->file.identify) entry->identified = Plat().FileIdentifyOpen(entry->input, &entry->identity) == 0;
  int64_t size = Plat().FileSize(entry->file.source.c_str());
  if (size > 0 && uint64_t(size) > g_archive_size_limit) return kArchiveErrorTooBig;
  if (entry->file.block_size < 1 || entry->file.block_size > 9) return kArchiveErrorBzip2;
  return 0;
}

// Appends the next piece of the source; 0 or the error.
int ReadPiece(BatchEntry* entry, std::string* data) {
  size_t old = data->size();
  data->resize(old + kReadPiece);
  size_t n = Plat().FileRead(data->data() + old, kReadPiece, entry->input);
  data->resize(old + n);
  if (Plat().FileError(entry->input)) return LastErrno();
  if (n < kReadPiece || Plat().FileEof(entry->input)) entry->at_end = true;
  entry->read_total += n;
  return entry->read_total > g_archive_size_limit ? kArchiveErrorTooBig : 0;
}

// The size the entry records, taken once the source is read.
void FinishSource(BatchEntry* entry) {
  CloseSource(entry);
  int64_t now = Plat().FileSize(entry->file.source.c_str());
  if (now < 0) now = 0;
  if (uint64_t(now) > g_archive_size_limit) entry->size_error = kArchiveErrorTooBig;
  entry->source_size = static_cast<uint32_t>(now);
}

enum ReadResult { kReadBlock, kReadLast, kReadFailed };

// Reads the data of the claimed block into *data. kReadLast: it is the last
// one (and empty when the source ended with the block before).
ReadResult ReadBlock(BatchEntry* entry, std::string* data, int* error) {
  if (!entry->opened && (*error = OpenSource(entry)) != 0) return kReadFailed;
  data->swap(entry->carry);
  entry->carry.clear();
  Bzip2Scan scan;
  Bzip2ScanBegin(&scan, entry->file.block_size);
  size_t cut = 0;
  while (!Bzip2ScanMore(&scan, data->data(), data->size(), &cut)) {
    if (entry->at_end) {
      if (Bzip2ScanEnd(&scan, &cut)) break;
      FinishSource(entry);
      return kReadLast;
    }
    if ((*error = ReadPiece(entry, data)) != 0) return kReadFailed;
  }
  entry->carry.assign(*data, cut, std::string::npos);
  data->resize(cut);
  return kReadBlock;
}

// What the reading found, for the writer and the other threads. True when
// the block is to be compressed.
bool PublishRead(ArchiveBatch* batch, const Claim& claim, ReadResult result, int error, const std::string& data) {
  BatchEntry* entry = claim.entry;
  entry->reading = false;
  if (result == kReadFailed) {
    Fail(entry, claim.block, error);
    entry->read_all = true;
  } else if (result == kReadLast) {
    entry->read_all = true;
    entry->block_count = claim.block + (data.empty() ? 0 : 1);
  }
  if (entry->read_all || entry->dropped) CloseSource(entry);
  bool compress = result != kReadFailed && !data.empty() && !entry->dropped;
  if (compress) Hold(batch, data.size());
  batch->for_work.notify_all();
  batch->for_blocks.notify_all();
  return compress;
}

void PublishBlock(ArchiveBatch* batch, const Claim& claim, bool compressed, std::string* stream, size_t data_size) {
  BatchEntry* entry = claim.entry;
  batch->held -= data_size;
  if (!compressed) {
    Fail(entry, claim.block, kArchiveErrorBzip2);
  } else if (!entry->dropped) {
    Hold(batch, stream->size());
    entry->ready[claim.block] = std::move(*stream);
  }
  batch->for_blocks.notify_all();
}

void Work(ArchiveBatch* batch);

// Threads start while every one is busy and there is more to read.
void MaybeStartThread(ArchiveBatch* batch) {
  if (batch->stopping || batch->idle > 0 || batch->threads.size() >= batch->max_threads) return;
  if (!SkipRead(batch)) return;
  batch->threads.emplace_back(Work, batch);
}

void Work(ArchiveBatch* batch) {
  std::unique_lock<std::mutex> lock(batch->mutex);
  for (;;) {
    Claim claim;
    while (!batch->stopping && !FindClaim(batch, &claim)) {
      ++batch->idle;
      batch->for_settled.notify_all();
      batch->for_work.wait(lock);
      --batch->idle;
    }
    if (batch->stopping) return;
    lock.unlock();
    std::string data;
    int error = 0;
    ReadResult result = ReadBlock(claim.entry, &data, &error);
    lock.lock();
    if (!PublishRead(batch, claim, result, error, data)) continue;
    MaybeStartThread(batch);
    lock.unlock();
    std::string stream;
    bool compressed = Bzip2Compress(data.data(), data.size(), claim.entry->file.block_size, &stream);
    lock.lock();
    PublishBlock(batch, claim, compressed, &stream, data.size());
  }
}

enum BlockState { kBlockReady, kBlockFailed, kBlockEnd };

// Waits for block `block` of the entry being written; takes it when it is
// there. At the end, the source's size as its reader took it.
BlockState AwaitBlock(ArchiveBatch* batch, BatchEntry* entry, int block, std::string* stream, int* error,
                      uint32_t* source_size) {
  std::unique_lock<std::mutex> lock(batch->mutex);
  batch->next_block = block;
  batch->for_work.notify_all();
  for (;;) {
    if (entry->failed_at == block) {
      *error = entry->error;
      return kBlockFailed;
    }
    auto it = entry->ready.find(block);
    if (it != entry->ready.end()) {
      stream->swap(it->second);
      entry->ready.erase(it);
      batch->held -= stream->size();
      batch->for_work.notify_all();
      return kBlockReady;
    }
    if (entry->block_count == block) {
      *error = entry->size_error;
      *source_size = entry->source_size;
      return kBlockEnd;
    }
    batch->for_blocks.wait(lock);
  }
}

// The entry's stream, block after block as they come, then its trailer.
// Every failure is ArchiveAddFile's: a failed write before the source's
// size, and the first failure of the reading in its place.
int WriteEntry(ArchiveBatch* batch, BatchEntry* entry, int* error) {
  const ArchiveBatchFile& file = entry->file;
  Archive* archive = batch->archive;
  *error = ArchiveStreamBegin(archive, file.source.c_str(), file.name.c_str());
  if (*error != 0) return -1;
  std::string out;
  Bzip2Join join;
  Bzip2JoinBegin(&join, file.block_size, &out);
  uint64_t written = 0;
  uint32_t source_size = 0;
  for (int block = 0; *error == 0; ++block) {
    std::string stream;
    int failure = 0;
    BlockState state = AwaitBlock(batch, entry, block, &stream, &failure, &source_size);
    if (state == kBlockFailed) {
      *error = failure;
    } else if (state == kBlockEnd) {
      Bzip2JoinEnd(&join, &out);
      *error = ArchiveStreamWrite(archive, out.data(), out.size(), &written);
      if (*error == 0) *error = failure;
      break;
    } else if (!Bzip2JoinBlock(&join, stream, &out)) {
      *error = kArchiveErrorBzip2;
    } else {
      *error = ArchiveStreamWrite(archive, out.data(), out.size(), &written);
      out.clear();
    }
  }
  return ArchiveStreamEnd(archive, file.source.c_str(), file.name.c_str(), file.attributes, file.block_size,
                          source_size, written, error);
}

// The writer is done with the entry: nothing more is read of it, and what
// was made for it goes.
void DropEntry(ArchiveBatch* batch, BatchEntry* entry) {
  std::lock_guard<std::mutex> lock(batch->mutex);
  // Only threads held back by the limit can find work now: the entry
  // itself is no one's to read any more.
  bool held_back = batch->held >= g_archive_batch_hold_limit;
  entry->dropped = true;
  entry->read_all = true;
  for (auto& block : entry->ready) batch->held -= block.second.size();
  entry->ready.clear();
  if (!entry->reading) CloseSource(entry);
  ++batch->next;
  batch->next_block = 0;
  if (held_back) batch->for_work.notify_all();
}

}  // namespace

ArchiveBatch* ArchiveBatchBegin(Archive* archive, std::vector<ArchiveBatchFile> files, int threads,
                                ArchivePrepared* prepared) {
  ArchiveBatch* batch = new ArchiveBatch();
  batch->archive = archive;
  batch->prepared = prepared;
  batch->max_threads = threads > 1 ? static_cast<size_t>(threads) : 0;
  batch->entries.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    BatchEntry& entry = batch->entries[i];
    entry.file = std::move(files[i]);
    entry.skipped = prepared && ArchivePreparedReusable(prepared, i);
    // Stored files are copied by the writer, and nothing is read ahead
    // without threads or of what the candidate holds.
    if (batch->max_threads == 0 || entry.file.block_size == 0 || entry.skipped) entry.read_all = true;
  }
  std::lock_guard<std::mutex> lock(batch->mutex);
  MaybeStartThread(batch);
  return batch;
}

int ArchiveBatchNext(ArchiveBatch* batch, int* error) {
  *error = 0;
  if (!batch || batch->next >= batch->entries.size()) {
    *error = kArchiveErrorArgument;
    return -1;
  }
  BatchEntry* entry = &batch->entries[batch->next];
  const ArchiveBatchFile& file = entry->file;
  int result;
  if (batch->prepared && ArchivePreparedNext(batch->prepared, batch->next, &result, error)) {
    // Taken from the candidate, or refused as ArchiveAddFile refuses it.
  } else if (batch->max_threads == 0 || file.block_size == 0 || entry->skipped) {
    result = ArchiveAddFile(batch->archive, file.source.c_str(), file.name.c_str(), file.attributes, file.block_size,
                            error);
  } else {
    result = WriteEntry(batch, entry, error);
  }
  DropEntry(batch, entry);
  return result;
}

void ArchiveBatchEnd(ArchiveBatch* batch) {
  if (!batch) return;
  {
    std::lock_guard<std::mutex> lock(batch->mutex);
    batch->stopping = true;
    batch->for_work.notify_all();
  }
  for (std::thread& thread : batch->threads) thread.join();
  for (BatchEntry& entry : batch->entries) CloseSource(&entry);
  delete batch;
}

bool ArchiveBatchIdentity(ArchiveBatch* batch, size_t index, FileIdentity* identity) {
  std::lock_guard<std::mutex> lock(batch->mutex);
  if (index >= batch->entries.size() || !batch->entries[index].identified) return false;
  *identity = batch->entries[index].identity;
  return true;
}

uint64_t ArchiveBatchPeakHeld(ArchiveBatch* batch) {
  std::lock_guard<std::mutex> lock(batch->mutex);
  return batch->peak_held;
}

void ArchiveBatchWaitSettled(ArchiveBatch* batch) {
  std::unique_lock<std::mutex> lock(batch->mutex);
  batch->for_settled.wait(lock, [batch] { return batch->idle == static_cast<int>(batch->threads.size()); });
}

size_t ArchiveBatchThreads(ArchiveBatch* batch) {
  std::lock_guard<std::mutex> lock(batch->mutex);
  return batch->threads.size();
}
