/*
 * Checks the archive reader against archives made by the writer and against bytes put together by
 * hand. Tests build an archive, often change a field, a byte or its length, write it to disk and
 * open it. Damage then has to show at one of two stages: structural faults make the open return
 * null, while faults in an entry's data appear when that entry is read or extracted; both are
 * reported as EBADMSG. The sample's source contents are kept in the fixture, so whatever is read
 * back can be compared with what went in.
 */
#include "archive/archive_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "archive/archive_testing.h"
#include "support/archive_fixture.h"
#include "platform/platform_fake.h"
#include "support/files.h"

namespace {

using archive_fixture::ArchiveTest;
using archive_fixture::Bunzip;
using archive_fixture::Layout;
using archive_fixture::LE;
using archive_fixture::Noise;
using archive_fixture::ParseLayout;
using archive_fixture::Record;
using archive_fixture::SetU32;
using archive_fixture::Text;
using archive_fixture::U32;

// Holds the sample's contents between the helpers: WriteSample fills them and CheckEntries
// compares with them, so WriteSample has to run first in a test that calls CheckEntries.
class ArchiveReaderTest : public ArchiveTest {
 protected:
  // Writes an archive of a few entries of every kind and keeps their contents.
  std::string WriteSample(size_t big_size = 120000) {
    // The order matters, since tests refer to entries by number: 0 and 3 are compressed text, 1 is
    // stored, 2 is empty. A smaller big_size keeps the archive short for tests that reopen it once
    // or more per byte.
    contents_ = {Text(3000, 1), Noise(600, 2), "", Text(big_size, 3)};
    // Block size 0 makes raw.bin a stored entry; the entries with 1 are compressed, the empty one
    // included.
    const int block_sizes[] = {1, 0, 1, 1};
    const char* names[] = {"lib\\a.dll", "raw.bin", "empty.txt", "docs\\big.txt"};
    Archive* archive = Create("sample.bak");
    for (size_t i = 0; i < contents_.size(); ++i) {
      std::string source = Source("in" + std::to_string(i), contents_[i]);
      int error = -1;
      EXPECT_GE(ArchiveAddFile(archive, source.c_str(), names[i], 0, block_sizes[i], &error), 0);
    }
    // The close has to come before the read, because the finished archive is not at its path until
    // then.
    Close(archive);
    return ReadBytes(Path("sample.bak"));
  }

  // Opens bytes written to a file; null (with *error set) when refused.
  Archive* OpenBytes(const std::string& bytes, int* error, uint32_t size_hint = 0) {
    WriteBytes(Path("read.bak"), bytes);
    return ArchiveOpenForReading(Path("read.bak").c_str(), size_hint, error);
  }

  // Collects the entry through an unnamed temporary file. A failure gives the marker "<failed>",
  // so that it differs from an empty entry, which gives "".
  std::string ReadEntry(Archive* archive, uint32_t index, int* error) {
    FILE* out = tmpfile();
    std::string data;
    if (ArchiveReadEntry(archive, index, out, error)) {
      // The stream stands behind the last byte written, and C requires a reposition between
      // writing and reading the same stream.
      rewind(out);
      char buffer[65536];
      size_t n;
      while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) data.append(buffer, n);
    } else {
      data = "<failed>";
    }
    fclose(out);
    return data;
  }

  // For an archive whose bytes were damaged at position: every entry is
  // still there, and each either fails as damaged or gives the right data.
  void CheckEntries(Archive* archive, size_t position) {
    // An archive that opened in spite of the damage must not have lost or gained entries, or the
    // numbering used below would no longer match contents_.
    ASSERT_EQ(ArchiveEntryCount(archive), contents_.size()) << position;
    for (uint32_t entry = 0; entry < contents_.size(); ++entry) {
      int error = -1;
      std::string data = ReadEntry(archive, entry, &error);
      if (data == "<failed>") {
        EXPECT_EQ(error, EBADMSG);
      } else if (entry == 1) {
        // A damaged offset moves the stored entry over other bytes; only
        // its size can be checked.
        EXPECT_EQ(data.size(), contents_[entry].size()) << "byte " << position;
      } else {
        // Comparing inside EXPECT_TRUE makes a mismatch print the position and entry instead of
        // both whole contents.
        EXPECT_TRUE(data == contents_[entry]) << "byte " << position << " entry " << entry;
      }
    }
  }

  // Element i is the source data of entry i of the last sample written.
  std::vector<std::string> contents_;
};

TEST_F(ArchiveReaderTest, ReadsBackWhatWasWritten) {
  std::string bytes = WriteSample();
  // contents_[1] is stored; the empty entry is compressed (14 bytes).
  int error = -1;
  Archive* archive = ArchiveOpenForReading(Path("sample.bak").c_str(), 0, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(error, 0);
  // The fixture parses the same bytes by itself, so the index the reader loaded is compared with
  // what is in the file, field by field.
  Layout layout = ParseLayout(bytes, 4);
  ASSERT_EQ(ArchiveEntryCount(archive), 4u);
  ASSERT_EQ(layout.records.size(), 4u);
  // Valid indexes are 0 to 3, so 4 is the first one out of range; reading it below fails with an
  // error of its own, not as damage.
  EXPECT_EQ(ArchiveEntryAt(archive, 4), nullptr);
  for (uint32_t i = 0; i < 4; ++i) {
    const ArchiveEntry* entry = ArchiveEntryAt(archive, i);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->name, layout.records[i].name);
    EXPECT_EQ(entry->source_size, layout.records[i].source_size);
    EXPECT_EQ(entry->stored_size, layout.records[i].stored_size);
    EXPECT_EQ(entry->data_offset, layout.records[i].data_offset);
    EXPECT_EQ(entry->flags, layout.records[i].flags);
    EXPECT_EQ(ReadEntry(archive, i, &error), contents_[i]) << entry->name;
    EXPECT_EQ(ArchiveReadEntry(archive, i, nullptr, &error), 1);
    std::string out = Path("out" + std::to_string(i));
    EXPECT_EQ(ArchiveExtractFile(archive, i, out.c_str(), &error), 1);
    EXPECT_EQ(ReadBytes(out), contents_[i]);
  }
  EXPECT_EQ(archive->comment, "");
  EXPECT_EQ(ArchiveReadEntry(archive, 4, nullptr, &error), 0);
  EXPECT_EQ(error, 22);

  // Adding to an archive opened for reading is refused, and closing it with
  // finalize writes nothing.
  std::string source = Source("s", "x");
  // Adding reports failure as -1, where reading and extracting report it as 0.
  EXPECT_EQ(ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error), -1);
  EXPECT_EQ(error, EBADF);
  Close(archive);
  EXPECT_EQ(ReadBytes(Path("sample.bak")), bytes);
}

TEST_F(ArchiveReaderTest, CommentsAndTheEmptyArchiveAreRead) {
  struct Case {
    std::string bytes;
    uint32_t entries;
    std::string comment;
  };
  std::string stored_entry = "abc";
  // Starts with the entry count, then one record: name length 1, "x", source size 3, stored size
  // 3, offset 0 and the flags, 4 + 4 + 1 + 16 = 25 bytes.
  std::string record = LE(1) + LE(1) + "x" + LE(3) + LE(3) + LE(0) + LE(kArchiveFlagStored);
  std::string longest(255, 'c');
  // The last number is the size of the whole tail, itself included: "hi" gives 4 + 2 + 4 = 10, and
  // the case with an entry gives 25 + 4 + 4 + 4 = 37. Without entries the count is left out
  // altogether, so the smallest archive is 8 bytes.
  const std::vector<Case> cases = {
      {LE(0) + LE(8), 0, ""},
      {LE(2) + "hi" + LE(10), 0, "hi"},
      {LE(255) + longest + LE(263), 0, longest},
      {stored_entry + record + LE(4) + "note" + LE(static_cast<uint32_t>(record.size() + 12)), 1, "note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.comment);
    int error = -1;
    Archive* archive = OpenBytes(c.bytes, &error);
    ASSERT_NE(archive, nullptr);
    EXPECT_EQ(ArchiveEntryCount(archive), c.entries);
    EXPECT_EQ(archive->comment, c.comment);
    if (c.entries == 1) {
      EXPECT_EQ(ReadEntry(archive, 0, &error), "abc");
    }
    Close(archive);
  }
}

// The writer keeps to what the reader accepts: a longer name would make the
// whole index unreadable.
TEST_F(ArchiveReaderTest, NamesUpToTheReadersLimitAreWritten) {
  std::string source = Source("s", Text(100, 1));
  Archive* archive = Create();
  int error = -1;
  EXPECT_EQ(ArchiveAddFile(archive, source.c_str(), std::string(256, 'n').c_str(), 0, 1, &error), -1);
  EXPECT_EQ(error, ENAMETOOLONG);
  // The refused name must leave no data behind; the offset 0 of the entry added next, checked
  // after reopening, confirms it.
  EXPECT_EQ(SizeSoFar(archive), 0);
  EXPECT_GT(ArchiveAddFile(archive, source.c_str(), std::string(255, 'n').c_str(), 0, 1, &error), 0);
  Close(archive);

  archive = ArchiveOpenForReading(Path("test.bak").c_str(), 0, &error);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(ArchiveEntryCount(archive), 1u);
  EXPECT_EQ(ArchiveEntryAt(archive, 0)->name, std::string(255, 'n'));
  EXPECT_EQ(ArchiveEntryAt(archive, 0)->data_offset, 0u);
  Close(archive);
}

TEST_F(ArchiveReaderTest, MissingFileAndOtherFilesAreRefused) {
  int error = -1;
  EXPECT_EQ(ArchiveOpenForReading(Path("missing.bak").c_str(), 0, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // Read as a tail size, the last four bytes "ve.\n" give 0x0a2e6576, far more than the 43 bytes
  // of the file.
  EXPECT_EQ(OpenBytes("This is a plain text file, not an archive.\n", &error), nullptr);
  EXPECT_EQ(error, EBADMSG);
  // The writer's open only creates: neither reading nor updating goes
  // through it, and the file stays as it was.
  std::string bytes = WriteSample(100);
  for (int mode : {0, 4}) {
    EXPECT_EQ(ArchiveOpen(Path("sample.bak").c_str(), mode, 0, &error), nullptr) << mode;
    EXPECT_EQ(error, 22);
  }
  EXPECT_EQ(ReadBytes(Path("sample.bak")), bytes);
}

TEST_F(ArchiveReaderTest, ArchiveCutAtEveryLengthIsRefused) {
  std::string bytes = WriteSample(2000);
  WriteBytes(Path("read.bak"), bytes);
  // Going from long to short lets each step shrink the same file without rewriting it. After
  // length 0 the decrement wraps to the largest size_t, and length + 1 becomes 0, which ends the
  // loop.
  for (size_t length = bytes.size() - 1; length + 1 > 0; --length) {
    std::filesystem::resize_file(Path("read.bak"), length);
    int error = -1;
    Archive* archive = ArchiveOpenForReading(Path("read.bak").c_str(), 0, &error);
    EXPECT_EQ(archive, nullptr) << "cut at " << length;
    EXPECT_EQ(error, EBADMSG) << "cut at " << length;
    if (archive) ArchiveClose(archive, 0, &error);
  }
  // A size hint is taken as the file's size, in either direction.
  WriteBytes(Path("read.bak"), bytes);
  // The file is whole again here, so the wrong hint alone causes the refusal. 0 is not among the
  // values because it means that no hint is given.
  for (uint32_t hint : {uint32_t(bytes.size() - 1), uint32_t(bytes.size() + 1), 7u, 0xffffffffu}) {
    int error = -1;
    EXPECT_EQ(ArchiveOpenForReading(Path("read.bak").c_str(), hint, &error), nullptr) << hint;
    EXPECT_EQ(error, EBADMSG) << hint;
  }
  int error = -1;
  Archive* archive = ArchiveOpenForReading(Path("read.bak").c_str(), uint32_t(bytes.size()), &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(ArchiveEntryCount(archive), 4u);
  Close(archive);
}

// One stored entry "x.bin" of 10 bytes: data 0-9, count at 10, name length
// 14, name 18, source size 23, stored size 27, offset 31, flags 35, comment
// length 39, tail size 43.
TEST_F(ArchiveReaderTest, AbsurdSizesAndOffsetsAreRefused) {
  std::string valid = "0123456789" + LE(1) + LE(5) + "x.bin" + LE(10) + LE(10) + LE(0) +
                      LE(kArchiveFlagStored) + LE(0) + LE(37);
  // The patches below use fixed positions, which hold only for this exact layout: 10 bytes of data
  // and a tail of 37.
  ASSERT_EQ(valid.size(), 47u);
  {
    int error = -1;
    Archive* archive = OpenBytes(valid, &error);
    ASSERT_NE(archive, nullptr) << "the base case is valid";
    EXPECT_EQ(ReadEntry(archive, 0, &error), "0123456789");
    Close(archive);
  }
  struct Patch {
    const char* label;
    size_t pos;
    uint32_t value;
  };
  // Each patch breaks one field. Tail size 36 starts the tail at 47 - 36 = 11, where the count
  // reads as 0x05000000; 38 starts it at 9, where it reads as 0x139. Offset 0xfffffff8 plus the
  // stored size 10 is 2 in 32 bits, which would pass for a range inside the data if the sum were
  // allowed to wrap.
  const std::vector<Patch> patches = {
      {"tail size 0", 43, 0},
      {"tail size 7", 43, 7},
      {"tail size past the file", 43, 48},
      {"tail size 2^32-1", 43, 0xffffffff},
      {"tail size one short", 43, 36},
      {"tail size one long", 43, 38},
      {"entry count 0", 10, 0},
      {"entry count 2", 10, 2},
      {"entry count 2^31-1", 10, 0x7fffffff},
      {"entry count 2^32-1", 10, 0xffffffff},
      {"name length one long", 14, 6},
      {"name length one short", 14, 4},
      {"name length 256", 14, 256},
      {"name length 2^32-1", 14, 0xffffffff},
      {"source size 2^31", 23, 0x80000000},
      {"stored size past the data", 27, 11},
      {"stored size 2^32-1", 27, 0xffffffff},
      {"offset past the data", 31, 1},
      {"offset that wraps", 31, 0xfffffff8},
      {"comment length 1", 39, 1},
      {"comment length 2^32-1", 39, 0xffffffff},
  };
  for (const Patch& patch : patches) {
    std::string bytes = valid;
    SetU32(&bytes, patch.pos, patch.value);
    int error = -1;
    Archive* archive = OpenBytes(bytes, &error);
    EXPECT_EQ(archive, nullptr) << patch.label;
    EXPECT_EQ(error, EBADMSG) << patch.label;
    if (archive) ArchiveClose(archive, 0, &error);
  }

  // Names and comments of more than 255 bytes are refused, 255 are read.
  for (size_t length : {255u, 256u}) {
    std::string name(length, 'n');
    // The tail sizes are right for both lengths, so the 256-byte cases can fail only for the
    // length itself. 8 is the comment length and the tail size; the 32 below is the count, the
    // name length, four record fields, the comment length and the tail size, 4 bytes each.
    std::string comment_archive = LE(uint32_t(length)) + std::string(length, 'c') + LE(uint32_t(length + 8));
    std::string name_archive = "0123456789" + LE(1) + LE(uint32_t(length)) + name + LE(10) + LE(10) + LE(0) +
                               LE(kArchiveFlagStored) + LE(0) + LE(uint32_t(length + 32));
    for (const std::string& bytes : {comment_archive, name_archive}) {
      int error = -1;
      Archive* archive = OpenBytes(bytes, &error);
      EXPECT_EQ(archive != nullptr, length == 255) << length;
      if (archive) Close(archive);
    }
  }
}

TEST_F(ArchiveReaderTest, DamagedEntryDataIsReportedAndNotExtracted) {
  std::string bytes = WriteSample();
  Layout layout = ParseLayout(bytes, 4);
  ASSERT_EQ(layout.records.size(), 4u);
  // Positions of the records' fields in the tail.
  std::vector<size_t> record_pos;
  // The tail begins where the data ends, and its first 4 bytes are the entry count.
  size_t pos = layout.data_end + 4;
  for (const Record& record : layout.records) {
    record_pos.push_back(pos);
    pos += 4 + record.name.size() + 16;
  }
  // Index 0 is the source size, 1 the stored size, 2 the offset and 3 the flags. For entry 0, with
  // its 9-byte name, field(0, 3) is data_end + 4 + 4 + 9 + 12 = data_end + 29.
  auto field = [&](uint32_t entry, int index) { return record_pos[entry] + 4 + layout.records[entry].name.size() + 4 * index; };
  struct Damage {
    const char* label;
    uint32_t entry;
    std::function<void(std::string*)> apply;
  };
  // These changes keep every range inside the data, so the open cannot notice them. That is why
  // the stored size grows on entry 2, which has entry 3's data behind it: on the last entry it
  // would run past the data and be refused at the open.
  const std::vector<Damage> damages = {
      {"source size one more", 0, [&](std::string* b) { SetU32(b, field(0, 0), layout.records[0].source_size + 1); }},
      {"source size one less", 0, [&](std::string* b) { SetU32(b, field(0, 0), layout.records[0].source_size - 1); }},
      {"a byte of compressed data", 0, [&](std::string* b) { (*b)[layout.records[0].data_offset + 30] ^= 0x10; }},
      {"stream cut short", 3, [&](std::string* b) { SetU32(b, field(3, 1), layout.records[3].stored_size - 1); }},
      {"bytes after the stream", 2,
       [&](std::string* b) { SetU32(b, field(2, 1), layout.records[2].stored_size + 1); }},
      {"stored entry of another size", 1, [&](std::string* b) { SetU32(b, field(1, 0), 599); }},
      {"compressed entry marked stored", 0,
       [&](std::string* b) { SetU32(b, field(0, 3), kArchiveFlagStored); }},
      {"stored entry marked compressed", 1, [&](std::string* b) { SetU32(b, field(1, 3), 0); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.label);
    std::string damaged = bytes;
    damage.apply(&damaged);
    int error = -1;
    Archive* archive = OpenBytes(damaged, &error);
    ASSERT_NE(archive, nullptr) << "the index itself is sound";
    // Without an output file the entry is still decompressed and checked, so the damage must be
    // found here just as in the extraction below.
    EXPECT_EQ(ArchiveReadEntry(archive, damage.entry, nullptr, &error), 0);
    EXPECT_EQ(error, EBADMSG);
    std::string out = Path("extracted");
    EXPECT_EQ(ArchiveExtractFile(archive, damage.entry, out.c_str(), &error), 0);
    EXPECT_EQ(error, EBADMSG);
    EXPECT_FALSE(Exists(out)) << "a failed extraction leaves no file";
    for (const std::string& name : Names())
      EXPECT_NE(name.rfind(".extracted.new-", 0), 0u) << "its temporary stays: " << name;
    Close(archive);
  }
}

// An entry whose data inflates beyond its recorded size is damaged; the
// reader stops at that size instead of writing whatever the stream holds.
TEST_F(ArchiveReaderTest, EntryThatInflatesPastItsSizeIsStoppedThere) {
  const uint32_t kInflated = 1 << 20;  // a few hundred bytes of bzip2 data
  std::string source = Source("zeros", std::string(kInflated, '\0'));
  Archive* archive = Create();
  int error = -1;
  ASSERT_GT(ArchiveAddFile(archive, source.c_str(), "zeros", 0, 1, &error), 0);
  Close(archive);
  std::string bytes = ReadBytes(Path("test.bak"));
  Layout layout = ParseLayout(bytes, 1);
  ASSERT_EQ(layout.records.size(), 1u);
  // Skips the entry count, the name length and the name: data_end + 13 for "zeros". The assertion
  // after it confirms the position by finding the known size there.
  const size_t source_size_at = layout.data_end + 4 + 4 + layout.records[0].name.size();
  ASSERT_EQ(U32(bytes, source_size_at), kInflated);

  for (uint32_t recorded : {0u, 1000u, 65536u, kInflated - 1}) {
    SCOPED_TRACE(recorded);
    std::string damaged = bytes;
    SetU32(&damaged, source_size_at, recorded);
    archive = OpenBytes(damaged, &error);
    ASSERT_NE(archive, nullptr);
    FILE* out = tmpfile();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(ArchiveReadEntry(archive, 0, out, &error), 0);
    EXPECT_EQ(error, EBADMSG);
    fflush(out);
    fseek(out, 0, SEEK_END);
    // Fewer bytes are accepted, since how much was written before the failure is left open; what
    // counts is that the recorded size is a ceiling.
    EXPECT_LE(ftell(out), static_cast<long>(recorded)) << "bytes written past the recorded size";
    fclose(out);
    Close(archive);
  }
}

// Any single damaged byte is either refused or, where it touches nothing
// that matters (a name, attribute bits), still gives the right data. Stored
// data carries no check, so its bytes are left alone and its content is not
// compared.
TEST_F(ArchiveReaderTest, DamagedBytesNeverGiveWrongData) {
  std::string bytes = WriteSample(2000);
  Layout layout = ParseLayout(bytes, 4);
  ASSERT_EQ(layout.records.size(), 4u);
  // Entry 1 is the one WriteSample stores; the flag is checked because the loop leaves out this
  // entry's range.
  const Record& stored = layout.records[1];
  ASSERT_TRUE(stored.flags & kArchiveFlagStored);
  std::string path = Path("read.bak");
  WriteBytes(path, bytes);
  FILE* file = fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  // The flush is needed because the reader opens the file by itself and would otherwise see the
  // old byte. fputc returns the byte as an unsigned char, so a written 0xff comes back as 255 and
  // is not mistaken for EOF.
  auto put = [file](size_t pos, char byte) {
    return fseek(file, static_cast<long>(pos), SEEK_SET) == 0 && fputc(byte, file) != EOF && fflush(file) == 0;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i >= stored.data_offset && i < stored.data_offset + stored.stored_size) continue;
    // 0x01 changes the lowest bit, which puts a size or count off by a small step; 0xff inverts
    // the whole byte.
    for (unsigned char mask : {0x01, 0xff}) {
      char damaged = static_cast<char>(bytes[i] ^ mask);
      ASSERT_TRUE(put(i, damaged));
      int error = -1;
      Archive* archive = ArchiveOpenForReading(path.c_str(), 0, &error);
      if (!archive) {
        EXPECT_EQ(error, EBADMSG) << i;
      } else {
        CheckEntries(archive, i);
        Close(archive);
      }
      // Putting the byte back before the next round keeps the damage to a single byte at a time.
      ASSERT_TRUE(put(i, bytes[i]));
    }
  }
  fclose(file);
}

}  // namespace
