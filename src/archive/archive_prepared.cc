#include "archive/archive_prepared.h"

#include <cerrno>
#include <string>
#include <utility>

#include "archive/archive_testing.h"
#include "platform/atomic_file.h"
#include "platform/platform.h"

namespace {

const size_t kCopyPiece = size_t{1} << 20;

int LastErrno() { return errno != 0 ? errno : EIO; }

struct PreparedEntry {
  ArchiveBatchFile file;
  bool ready = false;  // its stream lies in the candidate at offset
  uint64_t offset = 0;
  uint32_t stored = 0;
  FileIdentity identity;  // of the source as it was read

  // The look at the archive's turn.
  bool reusable = false;
  uint32_t source_size = 0;
};

bool SameFile(const ArchiveBatchFile& a, const ArchiveBatchFile& b) {
  return a.source == b.source && a.name == b.name && a.attributes == b.attributes && a.block_size == b.block_size;
}

// A source read after its last change (as the file system dates both) on
// the candidate's file system: any later change moves its change time.
bool Settled(const FileIdentity& source, const FileIdentity& begun) {
  return source.kind == kFileKindRegular && source.changed_ns < begun.changed_ns && source.volume == begun.volume;
}

// Whether the name still leads to the open file itself, not to a link or
// another file put there since.
bool StillNamed(const std::string& path, FILE* file) {
  FileStatusInfo named;
  FileIdentity open;
  return Plat().FileStatus(path.c_str(), &named) == 0 && named.kind == kFileKindRegular &&
         Plat().FileIdentifyOpen(file, &open) == 0 && named.volume == open.volume && named.file_id == open.file_id;
}

// Copies size bytes at from in one file to the end of another; false with
// errno set.
bool CopyRange(FILE* in, uint64_t from, uint64_t size, FILE* out) {
  if (Plat().FileSeek(in, static_cast<int64_t>(from), SEEK_SET) != 0) return false;
  std::string piece(size < kCopyPiece ? size : kCopyPiece, '\0');
  while (size > 0) {
    size_t want = size < piece.size() ? size : piece.size();
    if (Plat().FileRead(piece.data(), want, in) != want) {
      if (!Plat().FileError(in)) errno = EIO;  // shorter than it was written
      return false;
    }
    if (Plat().FileWrite(piece.data(), want, out) != want) return false;
    size -= want;
  }
  return true;
}

}  // namespace

struct ArchivePrepared {
  Archive* candidate = nullptr;  // until taken up or given up
  Archive* archive = nullptr;    // what it became
  std::vector<PreparedEntry> entries;
  // Streams of entries not added yet still lie past the archive's data
  // region, where a write would overwrite them.
  bool attached = false;
  // Streams moved out of the way: kept_from is the candidate's offset of
  // kept's first byte.
  AtomicFile kept;
  uint64_t kept_from = 0;
  std::string path;  // the archive's
};

namespace {

// Moves the streams of reusable entries from first on out of the archive's
// file, into a temporary beside the archive; from then on they are copied
// back as their turns come. Those that cannot be kept are added as usual.
void KeepAside(ArchivePrepared* prepared, size_t first) {
  prepared->attached = false;
  uint64_t from = 0, to = 0;
  bool any = false;
  for (size_t i = first; i < prepared->entries.size(); ++i) {
    const PreparedEntry& entry = prepared->entries[i];
    if (!entry.reusable) continue;
    if (!any) from = entry.offset;
    to = entry.offset + entry.stored;
    any = true;
  }
  if (!any) return;
  Archive* archive = prepared->archive;
  bool kept = AtomicFileBegin(&prepared->kept, prepared->path.c_str(), "w+b") &&
              CopyRange(archive->file, from, to - from, prepared->kept.file);
  if (kept) {
    prepared->kept_from = from;
    return;
  }
  AtomicFileAbort(&prepared->kept);
  for (size_t i = first; i < prepared->entries.size(); ++i) prepared->entries[i].reusable = false;
}

// Appends a kept stream as the next entry, as ArchiveAddFile would append
// it. False when the kept copy cannot be read back: the entry is then added
// as usual.
bool CopyKept(ArchivePrepared* prepared, const PreparedEntry& entry, int* result, int* error) {
  Archive* archive = prepared->archive;
  const ArchiveBatchFile& file = entry.file;
  *error = ArchiveStreamBegin(archive, file.source.c_str(), file.name.c_str());
  if (*error != 0) {
    *result = -1;
    return true;
  }
  FILE* in = prepared->kept.file;
  uint64_t left = entry.stored;
  uint64_t written = 0;
  bool readable = Plat().FileSeek(in, static_cast<int64_t>(entry.offset - prepared->kept_from), SEEK_SET) == 0;
  std::string piece(left < kCopyPiece ? left : kCopyPiece, '\0');
  while (readable && left > 0 && *error == 0) {
    size_t want = left < piece.size() ? left : piece.size();
    readable = Plat().FileRead(piece.data(), want, in) == want;
    if (readable) *error = ArchiveStreamWrite(archive, piece.data(), want, &written);
    left -= want;
  }
  if (!readable) {
    int cut = kArchiveErrorBzip2;
    ArchiveStreamEnd(archive, file.source.c_str(), file.name.c_str(), file.attributes, file.block_size, 0, written,
                     &cut);
    *error = 0;
    return false;
  }
  *result = ArchiveStreamEnd(archive, file.source.c_str(), file.name.c_str(), file.attributes, file.block_size,
                             entry.source_size, written, error);
  return true;
}

// Whether a stream of a later entry still lies in the archive's file.
bool LaterStreams(const ArchivePrepared* prepared, size_t index) {
  for (size_t i = index + 1; i < prepared->entries.size(); ++i)
    if (prepared->entries[i].reusable) return true;
  return false;
}

}  // namespace

ArchivePrepared* ArchivePrepare(const char* path, const std::vector<ArchiveBatchFile>& files, int threads) {
  int error = 0;
  Archive* candidate = ArchiveOpen(path, kArchiveCreate, 0, &error);
  if (!candidate) return nullptr;
  // The candidate's own change time is the file system's clock now.
  FileIdentity begun;
  if (Plat().FileIdentifyOpen(candidate->file, &begun) != 0 || begun.changed_ns == 0) {
    ArchiveClose(candidate, 0, &error);
    return nullptr;
  }
  ArchivePrepared* prepared = new ArchivePrepared();
  prepared->candidate = candidate;
  std::vector<ArchiveBatchFile> read = files;
  for (ArchiveBatchFile& file : read) file.identify = true;
  ArchiveBatch* batch = ArchiveBatchBegin(candidate, std::move(read), threads < 2 ? 2 : threads);
  for (size_t i = 0; i < files.size(); ++i) {
    PreparedEntry entry;
    entry.file = files[i];
    uint64_t offset = candidate->data_size;
    int result = ArchiveBatchNext(batch, &error);
    FileIdentity identity;
    if (result > 0 && error == 0 && ArchiveBatchIdentity(batch, i, &identity) && Settled(identity, begun)) {
      entry.ready = true;
      entry.offset = offset;
      entry.stored = static_cast<uint32_t>(result);
      entry.identity = identity;
    }
    prepared->entries.push_back(std::move(entry));
  }
  ArchiveBatchEnd(batch);
  // Only the streams stay; the index is made at the archive's turn.
  candidate->entries.clear();
  candidate->data_size = 0;
  if (Plat().FileSync(candidate->file) != 0) {
    ArchivePreparedFree(prepared);
    return nullptr;
  }
  return prepared;
}

size_t ArchivePreparedStreams(const ArchivePrepared* prepared) {
  size_t count = 0;
  for (const PreparedEntry& entry : prepared->entries) count += entry.ready ? 1 : 0;
  return count;
}

Archive* ArchivePreparedOpen(ArchivePrepared* prepared, const char* path, const std::vector<ArchiveBatchFile>& files) {
  Archive* candidate = prepared->candidate;
  if (!candidate) return nullptr;
  prepared->candidate = nullptr;
  if (candidate->replacement.path != path || !StillNamed(candidate->replacement.temp_path, candidate->file)) {
    // What stands at its name now is not ours to remove.
    Plat().FileClose(candidate->file);
    delete candidate;
    return nullptr;
  }
  std::vector<PreparedEntry>& entries = prepared->entries;
  entries.resize(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    PreparedEntry& entry = entries[i];
    if (!entry.ready || !SameFile(entry.file, files[i])) {
      entry = PreparedEntry();
      entry.file = files[i];
      continue;
    }
    // It must open now as it would be read, and be the file read then.
    FILE* input = Plat().FileOpen(entry.file.source.c_str(), "rb");
    if (!input) continue;
    FileIdentity now;
    entry.reusable = Plat().FileIdentifyOpen(input, &now) == 0 && now == entry.identity && now.size >= 0 &&
                     uint64_t(now.size) <= g_archive_size_limit;
    entry.source_size = static_cast<uint32_t>(now.size);
    Plat().FileClose(input);
  }
  prepared->archive = candidate;
  prepared->attached = true;
  prepared->path = path;
  return candidate;
}

size_t ArchivePreparedReused(const ArchivePrepared* prepared) {
  size_t count = 0;
  for (const PreparedEntry& entry : prepared->entries) count += entry.reusable ? 1 : 0;
  return count;
}

void ArchivePreparedFree(ArchivePrepared* prepared) {
  if (!prepared) return;
  if (prepared->candidate) {
    int error = 0;
    ArchiveClose(prepared->candidate, 0, &error);
  }
  AtomicFileAbort(&prepared->kept);
  delete prepared;
}

bool ArchivePreparedReusable(const ArchivePrepared* prepared, size_t index) {
  return index < prepared->entries.size() && prepared->entries[index].reusable;
}

bool ArchivePreparedNext(ArchivePrepared* prepared, size_t index, int* result, int* error) {
  if (!prepared->archive || index >= prepared->entries.size()) return false;
  PreparedEntry& entry = prepared->entries[index];
  Archive* archive = prepared->archive;
  const ArchiveBatchFile& file = entry.file;
  if (entry.reusable) {
    if (prepared->attached && entry.offset == archive->data_size) {
      *result = ArchiveStreamKeep(archive, file.source.c_str(), file.name.c_str(), file.attributes, file.block_size,
                                  entry.source_size, entry.stored, error);
      return true;
    }
    // An earlier entry is shorter or missing now: the streams move down.
    if (prepared->attached) KeepAside(prepared, index);
    if (entry.reusable && CopyKept(prepared, entry, result, error)) return true;
    entry.reusable = false;
    return false;
  }
  if (!prepared->attached || !LaterStreams(prepared, index)) return false;
  // A source that does not open is refused before anything is written, so
  // the streams after it stay where they lie.
  *error = ArchiveAddCheck(archive, file.source.c_str(), file.name.c_str());
  if (*error == 0) {
    FILE* input = Plat().FileOpen(file.source.c_str(), "rb");
    if (input) {
      Plat().FileClose(input);
      KeepAside(prepared, index + 1);
      return false;
    }
    *error = LastErrno();
  }
  *result = -1;
  return true;
}
