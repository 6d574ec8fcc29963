// The backup-archive reader (src/archive/archive_reader.h). The input is an
// archive file: it is opened, every entry is checked and read, the first
// ones are extracted to files, and an archive whose entries all read is
// written again with kelvane's writer and read back.
//
// Checks: an index that opens lies within the data region and within the
// format's limits; checking and reading an entry agree; a reading never gives
// more bytes than the entry's size and gives exactly that on success; a
// stored entry gives the bytes where it is stored; an extraction leaves the
// entry's bytes, or no file; the writer's archive holds the same entries.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "archive/archive.h"
#include "archive/archive_reader.h"
#include "archive/archive_testing.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace {

// Entries are bounded far below the format's 2 GiB, as the archive tests
// bound them, so that a few bytes of bzip2 that claim a huge entry cost
// milliseconds; the bound is still above the reader's 64 KiB chunks.
const uint32_t kFuzzSizeLimit = 256 * 1024;
// Extracting to a file is the same reading as into a stream, plus the file.
const uint32_t kExtractedEntries = 4;
// Rewriting with compression only for small archives: bzip2 at 100k blocks
// is the slowest thing here.
const size_t kCompressedRewriteMax = 4096;

[[noreturn]] void Fail(const char* what, uint32_t index = 0) {
  fprintf(stderr, "archive_fuzzer: %s (entry %u)\n", what, index);
  abort();
}

const TempDir& Scratch() {
  static TempDir scratch;
  return scratch;
}

void WriteHost(const std::string& path, const void* data, size_t size) {
  FILE* file = fopen(path.c_str(), "wb");
  if (!file) abort();
  if (size) fwrite(data, 1, size, file);
  if (fclose(file) != 0) abort();
}

std::string ReadStream(FILE* file) {
  std::string text;
  rewind(file);
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

std::string ReadHost(const std::string& path, bool* exists) {
  FILE* file = fopen(path.c_str(), "rb");
  *exists = file != nullptr;
  if (!file) return "";
  std::string text = ReadStream(file);
  fclose(file);
  return text;
}

void CheckIndex(const Archive* archive, size_t size) {
  if (archive->data_size > size) Fail("a data region longer than the file");
  if (archive->comment.size() > kArchiveNameMax) Fail("a comment longer than the limit");
  uint32_t count = ArchiveEntryCount(archive);
  if (count != archive->entries.size()) Fail("the entry count is not the index's");
  if (ArchiveEntryAt(archive, count) != nullptr) Fail("an entry past the end", count);
  for (uint32_t i = 0; i < count; ++i) {
    const ArchiveEntry* entry = ArchiveEntryAt(archive, i);
    if (entry != &archive->entries[i]) Fail("ArchiveEntryAt gives another entry", i);
    if (entry->name.size() > kArchiveNameMax) Fail("a name longer than the limit", i);
    if (entry->source_size > kFuzzSizeLimit) Fail("an entry larger than the limit", i);
    if (entry->stored_size > archive->data_size || entry->data_offset > archive->data_size - entry->stored_size)
      Fail("an entry outside the data region", i);
  }
}

bool SameIndex(const Archive* a, const Archive* b) {
  if (a->data_size != b->data_size || a->comment != b->comment || a->entries.size() != b->entries.size()) return false;
  for (size_t i = 0; i < a->entries.size(); ++i) {
    const ArchiveEntry& x = a->entries[i];
    const ArchiveEntry& y = b->entries[i];
    if (x.name != y.name || x.source_size != y.source_size || x.stored_size != y.stored_size ||
        x.data_offset != y.data_offset || x.flags != y.flags)
      return false;
  }
  return true;
}

// Reads every entry; the contents of those that read, empty for the others.
std::vector<std::string> ReadEntries(Archive* archive, const uint8_t* data, bool* all_read) {
  *all_read = true;
  std::vector<std::string> contents;
  FILE* out = tmpfile();
  if (!out) abort();
  for (uint32_t i = 0; i < ArchiveEntryCount(archive); ++i) {
    const ArchiveEntry& entry = archive->entries[i];
    int check_error = -1;
    int checked = ArchiveReadEntry(archive, i, nullptr, &check_error);
    if (checked != (check_error == 0)) Fail("a check's result and error disagree", i);

    if (ftruncate(fileno(out), 0) != 0) abort();
    rewind(out);
    int error = -1;
    int read = ArchiveReadEntry(archive, i, out, &error);
    if (read != checked || error != check_error) Fail("checking and reading an entry disagree", i);
    fflush(out);
    std::string bytes = ReadStream(out);
    if (bytes.size() > entry.source_size) Fail("more bytes than the entry's size", i);
    if (read && bytes.size() != entry.source_size) Fail("an entry read short", i);
    if (read && (entry.flags & kArchiveFlagStored) &&
        memcmp(bytes.data(), data + entry.data_offset, bytes.size()) != 0)
      Fail("a stored entry gives other bytes than it stores", i);
    if (!read) *all_read = false;
    contents.push_back(read ? bytes : std::string());

    if (i >= kExtractedEntries) continue;
    std::string path = Scratch() / "extracted";
    int extract_error = -1;
    int extracted = ArchiveExtractFile(archive, i, path.c_str(), &extract_error);
    bool exists = false;
    std::string file = ReadHost(path, &exists);
    if (extracted != read || extract_error != error) Fail("extracting and reading an entry disagree", i);
    if (extracted ? !exists || file != bytes : exists) Fail("an extraction leaves other bytes", i);
    remove(path.c_str());
  }
  fclose(out);
  return contents;
}

// Writes the entries again with kelvane's writer and reads them back.
void CheckRewrite(const Archive* archive, const std::vector<std::string>& contents, int block_size) {
  std::string path = Scratch() / "rewritten.bak";
  std::string source = Scratch() / "source";
  int error = -1;
  Archive* written = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
  if (!written) Fail("the writer does not open");
  std::vector<size_t> kept;
  for (size_t i = 0; i < contents.size(); ++i) {
    WriteHost(source, contents[i].data(), contents[i].size());
    int added = ArchiveAddFile(written, source.c_str(), archive->entries[i].name.c_str(), 0, block_size, &error);
    if (added < 0 && error == kArchiveErrorTooBig) {
      // Entries may share their stored bytes; written out one by one they
      // can outgrow the bound.
      ArchiveClose(written, 0, &error);
      return;
    }
    if (added < 0) Fail("the writer refuses an entry the reader read", static_cast<uint32_t>(i));
    // An empty file is not recorded in stored mode.
    if (added > 0) kept.push_back(i);
    else if (block_size != 0 || !contents[i].empty()) Fail("the writer recorded nothing", static_cast<uint32_t>(i));
  }
  if (ArchiveClose(written, 1, &error) != 1) Fail("the writer does not finish");
  Archive* again = ArchiveOpenForReading(path.c_str(), 0, &error);
  if (!again) Fail("the writer's archive does not open");
  if (again->entries.size() != kept.size()) Fail("the writer's archive holds other entries");
  FILE* out = tmpfile();
  for (size_t k = 0; k < kept.size(); ++k) {
    const ArchiveEntry& entry = again->entries[k];
    const std::string& name = archive->entries[kept[k]].name;
    if (entry.name != name.substr(0, name.find('\0'))) Fail("a name written otherwise", static_cast<uint32_t>(k));
    if (ftruncate(fileno(out), 0) != 0) abort();
    rewind(out);
    if (!ArchiveReadEntry(again, static_cast<uint32_t>(k), out, &error)) Fail("a written entry does not read");
    fflush(out);
    if (ReadStream(out) != contents[kept[k]]) Fail("a written entry reads otherwise", static_cast<uint32_t>(k));
  }
  fclose(out);
  ArchiveClose(again, 0, &error);
  remove(path.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_archive_size_limit = kFuzzSizeLimit;
  std::string path = Scratch() / "input.bak";
  WriteHost(path, data, size);

  int error = -1;
  Archive* archive = ArchiveOpenForReading(path.c_str(), 0, &error);
  if ((archive != nullptr) != (error == 0)) Fail("the open's result and error disagree");
  int hint_error = -1;
  Archive* hinted = ArchiveOpenForReading(path.c_str(), static_cast<uint32_t>(size), &hint_error);
  if ((hinted != nullptr) != (archive != nullptr) || hint_error != error ||
      (archive && !SameIndex(archive, hinted)))
    Fail("the file's own size as the hint opens otherwise");
  if (hinted) ArchiveClose(hinted, 0, &hint_error);
  if (!archive) return 0;

  CheckIndex(archive, size);
  bool all_read = false;
  std::vector<std::string> contents = ReadEntries(archive, data, &all_read);
  if (all_read) {
    CheckRewrite(archive, contents, 0);
    if (size <= kCompressedRewriteMax) CheckRewrite(archive, contents, 1);
  }
  int close_error = -1;
  if (ArchiveClose(archive, 0, &close_error) != 1) Fail("closing an archive read failed");
  return 0;
}
