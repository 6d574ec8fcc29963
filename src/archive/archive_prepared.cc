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
  bool looked = false;  // ... was made, and saw
  bool link = false;    // a link at the source's name
  uint32_t source_size = 0;
  uint32_t mode_flags = 0;
};

// The same file with the same contents: only the name's being a link may
// differ, as the preparation looked at the open file, not the name.
bool Unchanged(FileIdentity then, FileIdentity now) {
  then.link = now.link = false;
  return then == now;
}

bool SameFile(const ArchiveBatchFile& a, const ArchiveBatchFile& b) {
  return a.source == b.source && a.name == b.name && a.attributes == b.attributes && a.block_size == b.block_size;
}

// A source read after its last change (as the file system dates both) on
// the candidate's file system: any later change moves its change time.
bool Settled(const FileIdentity& source, const FileIdentity& begun) {
  return source.kind == kFileKindRegular && source.changed_ns < begun.changed_ns && source.volume == begun.volume;
}

// What the name leads to: the open file itself, something else (nothing, a
// link, another file put there since), or it cannot be told (*error).
enum Named { kNamedOurs, kNamedOther, kNamedUnknown };
Named NameHolds(const std::string& path, FILE* file, int* error) {
  FileStatusInfo named;
  if (Plat().FileStatus(path.c_str(), &named) != 0) {
    *error = LastErrno();
    return *error == ENOENT || *error == ENOTDIR ? kNamedOther : kNamedUnknown;
  }
  if (named.kind != kFileKindRegular) return kNamedOther;
  FileIdentity open;
  if (Plat().FileIdentifyOpen(file, &open) != 0) {
    *error = LastErrno();
    return kNamedUnknown;
  }
  return named.volume == open.volume && named.file_id == open.file_id ? kNamedOurs : kNamedOther;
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
  // The streams of entries [placed_from, placed_to) lie in the archive's
  // file at their offset + placed_delta: at first all of the candidate's,
  // later a run copied back. One lies in place when that is the end of the
  // data region.
  size_t placed_from = 0, placed_to = 0;
  int64_t placed_delta = 0;
  bool in_candidate = false;  // the placed streams are the candidate's own
  // Streams moved out of the way of a write: kept_from is the candidate's
  // offset of kept's first byte.
  AtomicFile kept;
  uint64_t kept_from = 0;
  std::string path;  // the archive's
  // The candidate's temporary, given up but left where it is, and why.
  std::string left_behind;
  int left_error = 0;
};

namespace {

bool InPlace(const ArchivePrepared* prepared, size_t index) {
  const PreparedEntry& entry = prepared->entries[index];
  return index >= prepared->placed_from && index < prepared->placed_to &&
         static_cast<int64_t>(entry.offset) + prepared->placed_delta ==
             static_cast<int64_t>(prepared->archive->data_size);
}

// Whether the candidate's stream of a reusable entry after index still lies
// in the archive's file, where a write would overwrite it.
bool LaterStreams(const ArchivePrepared* prepared, size_t index) {
  if (!prepared->in_candidate) return false;
  for (size_t i = index + 1; i < prepared->entries.size(); ++i)
    if (prepared->entries[i].reusable) return true;
  return false;
}

void GiveUpFrom(ArchivePrepared* prepared, size_t first) {
  for (size_t i = first; i < prepared->entries.size(); ++i) prepared->entries[i].reusable = false;
}

// Moves the candidate's streams of reusable entries from first on out of
// the archive's file, into a temporary beside the archive, from where runs
// of them are copied back as their turns come. Those that cannot be kept
// are added as usual.
void KeepAside(ArchivePrepared* prepared, size_t first) {
  prepared->in_candidate = false;
  prepared->placed_from = prepared->placed_to = 0;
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
  GiveUpFrom(prepared, first);
}

// Copies the kept streams of index and of the reusable entries right after
// it to the end of the data region, in one piece: each then lies in place
// at its turn. False when they cannot be (the entries are added as usual).
bool PlaceRun(ArchivePrepared* prepared, size_t index) {
  Archive* archive = prepared->archive;
  std::vector<PreparedEntry>& entries = prepared->entries;
  size_t end = index + 1;
  while (end < entries.size() && entries[end].reusable) ++end;
  uint64_t from = entries[index].offset;
  uint64_t size = entries[end - 1].offset + entries[end - 1].stored - from;
  FILE* file = archive->file;
  Plat().FileClearError(file);
  bool placed = Plat().FileTruncate(file, archive->data_size) == 0 &&
                Plat().FileSeek(file, archive->data_size, SEEK_SET) == 0 &&
                CopyRange(prepared->kept.file, from - prepared->kept_from, size, file);
  if (!placed) {
    Plat().FileClearError(file);
    Plat().FileTruncate(file, archive->data_size);
    GiveUpFrom(prepared, index);
    return false;
  }
  prepared->placed_from = index;
  prepared->placed_to = end;
  prepared->placed_delta = static_cast<int64_t>(archive->data_size) - static_cast<int64_t>(from);
  return true;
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
  const std::string& temp = candidate->replacement.temp_path;
  int error = 0;
  Named named = NameHolds(temp, candidate->file, &error);
  if (candidate->replacement.path != path || named != kNamedOurs) {
    // A look that failed is not taken for a swap: a second one tells whether
    // the name still holds the candidate, which is then ours to remove. What
    // stands there otherwise is not.
    if (named == kNamedUnknown) named = NameHolds(temp, candidate->file, &error);
    // Closed first: Windows removes no file that is open.
    Plat().FileClose(candidate->file);
    if (named == kNamedOurs && Plat().FileRemove(temp.c_str()) != 0) {
      error = LastErrno();
      named = kNamedUnknown;
    }
    if (named == kNamedUnknown) {
      prepared->left_behind = temp;
      prepared->left_error = error;
    }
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
    FileIdentity now;
    if (Plat().FileIdentify(entry.file.source.c_str(), &now) != 0) continue;
    entry.looked = true;
    entry.link = now.link;
    entry.reusable = Unchanged(entry.identity, now) && now.size >= 0 && uint64_t(now.size) <= g_archive_size_limit;
    entry.source_size = static_cast<uint32_t>(now.size);
    entry.mode_flags = ArchiveModeFlagsOf(now);
  }
  prepared->archive = candidate;
  prepared->placed_from = 0;
  prepared->placed_to = entries.size();
  prepared->placed_delta = 0;
  prepared->in_candidate = true;
  prepared->path = path;
  return candidate;
}

const char* ArchivePreparedLeftBehind(const ArchivePrepared* prepared, int* error) {
  if (!prepared || prepared->left_behind.empty()) return nullptr;
  *error = prepared->left_error;
  return prepared->left_behind.c_str();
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

bool ArchivePreparedSawLink(const ArchivePrepared* prepared, size_t index, bool* link) {
  if (!prepared || !prepared->archive || index >= prepared->entries.size() || !prepared->entries[index].looked)
    return false;
  *link = prepared->entries[index].link;
  return true;
}

bool ArchivePreparedReusable(const ArchivePrepared* prepared, size_t index) {
  return index < prepared->entries.size() && prepared->entries[index].reusable;
}

bool ArchivePreparedNext(ArchivePrepared* prepared, size_t index, int* result, int* error) {
  if (!prepared->archive || index >= prepared->entries.size()) return false;
  PreparedEntry& entry = prepared->entries[index];
  Archive* archive = prepared->archive;
  const ArchiveBatchFile& file = entry.file;
  if (entry.reusable && !InPlace(prepared, index)) {
    // An earlier entry is shorter or missing now: the streams move down.
    if (prepared->in_candidate) KeepAside(prepared, index);
    if (!entry.reusable || !PlaceRun(prepared, index)) return false;
  }
  if (entry.reusable) {
    *result = ArchiveStreamKeep(archive, file.source.c_str(), file.name.c_str(), file.attributes, file.block_size,
                                entry.source_size, entry.stored, entry.mode_flags, error);
    return true;
  }
  if (!LaterStreams(prepared, index)) return false;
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
