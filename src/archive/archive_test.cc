/*
 * Tests the archive module by writing archives with it, checking the bytes on disk, and reading
 * them back whole, cut short or damaged. Small helpers build little-endian words and repeatable
 * contents, and ParseLayout decodes a finished file on its own, so a mistake shared by the
 * module's writer and reader would still show. ArchiveTest covers writing: sources go into a
 * scratch directory, entries are added, and the close writes the tail that describes them.
 * ArchiveReaderTest builds on it, keeping the contents of a sample archive in contents_ so that
 * later reads can be compared. The size limit is a global that some tests lower, so it has to be
 * put back before other work relies on it.
 */
#include "archive/archive.h"

#include <bzlib.h>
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

#include "platform/platform_fake.h"
#include "support/files.h"
#include "support/streams.h"
#include "support/temp_dir.h"

namespace {

uint32_t U32(const std::string& bytes, size_t pos) {
  // The unsigned view matters: through a signed char, a byte such as 0xff would widen to
  // 0xffffffff and spoil the bytes above it.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + pos;
  // Each byte is widened before its shift, so a top byte of 0x80 or more does not shift into the
  // sign bit of an int. The bytes 25 00 00 00 (hex) give 37. The caller must make sure that pos +
  // 4 is within the string.
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Lowest byte first, the inverse of U32: 263 is 0x107 and becomes 07 01 00 00.
std::string LE(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
  return out;
}

// Four bytes replace four bytes, so the length and every later position stay as they were. That
// holds only while pos + 4 is within the string; nearer the end, replace would make it longer.
void SetU32(std::string* bytes, size_t pos, uint32_t value) { bytes->replace(pos, 4, LE(value)); }

// Deterministic contents: words (compresses well) and noise (does not).
std::string Text(size_t size, uint32_t seed) {
  // The words differ in length and one holds a backslash, so the text is repetitive without having
  // a fixed period.
  static const char* const kWords[] = {"backup ", "archive ", "component ", "revision ", "lib\\a.dll\n",
                                       "install ", "the ", "of ", "0x1f ", "patch\n"};
  std::string out;
  while (out.size() < size) {
    // Unsigned arithmetic wraps at 2^32, which keeps the sequence the same on every host. The word
    // is picked from bit 16 upwards because the low bits of such a generator repeat after very few
    // steps.
    seed = seed * 1103515245 + 12345;
    out += kWords[(seed >> 16) % 10];
  }
  // The last word may run past the requested size. Cutting it off also means that, for one seed, a
  // shorter text is a prefix of a longer one.
  out.resize(size);
  return out;
}

// A xorshift generator: the same size and seed give the same bytes, so a test can call it again
// instead of keeping a copy. The seed must not be 0, since shifts and xors of 0 stay 0 and the
// result would be all zero bytes.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    out[i] = static_cast<char>(seed);
  }
  return out;
}

#ifndef _WIN32
// The bzip2 program is there on POSIX hosts only.
std::string Bzip2Command(const std::string& path) {
  // The option -1 selects 100 000-byte blocks, so the output is comparable only with entries added
  // with block size 1. The data comes in on standard input and the result is read from the pipe,
  // so no file is left behind.
  std::string command = "bzip2 -1 -c < '" + path + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // The texts returned on failure cannot equal a bzip2 stream, which begins with "BZh", so a
  // missing or failing program shows up as a readable mismatch in the comparison.
  if (!pipe) return "<no bzip2>";
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The exit status is known only once the pipe is closed, so output already collected is dropped
  // if the program failed.
  if (pclose(pipe) != 0) return "<bzip2 failed>";
  return out;
}
#endif

// Decompresses one complete stream; "<bad>" unless it is exactly that.
std::string Bunzip(const std::string& data, size_t expected_size) {
  // The spare byte reveals a stream that holds too much: one byte extra comes back as a longer
  // string, and more than that overflows the buffer and gives "<bad>". It also keeps the buffer
  // from being empty when expected_size is 0.
  std::string out(expected_size + 1, '\0');
  unsigned int length = static_cast<unsigned int>(out.size());
  // The library takes its input as a pointer to non-const char although it only reads it, hence
  // the cast. On success, length changes from the buffer's capacity to the number of bytes
  // produced.
  int rc = BZ2_bzBuffToBuffDecompress(out.data(), &length, const_cast<char*>(data.data()),
                                      static_cast<unsigned int>(data.size()), 0, 0);
  if (rc != BZ_OK) return "<bad>";
  out.resize(length);
  return out;
}

// What a finished archive holds, parsed here independently of the module's
// reader. expected_entries settles whether an entry count is present.
struct Record {
  std::string name;
  // In the order in which the four words follow the name on disk. data_offset counts from the
  // start of the file.
  uint32_t source_size, stored_size, data_offset, flags;
};

struct Layout {
  // Where the tail begins, which is also the sum of the stored sizes when the entries lie back to
  // back.
  uint32_t data_end = 0;
  std::vector<Record> records;
};

// Works from the end: the last word gives the size of the tail, itself included, and so where the
// tail starts. Then come the entry count if there are entries, the records, the comment length and
// the tail size. A 51-byte file ending in 37 has its tail at 14. The comment is expected to be
// empty. Broken expectations are reported but do not stop the caller, who should assert the number
// of records before indexing them.
Layout ParseLayout(const std::string& bytes, size_t expected_entries) {
  Layout layout;
  EXPECT_GE(bytes.size(), 8u);
  // EXPECT_GE does not leave the function, so this return is what keeps the reads below inside the
  // string.
  if (bytes.size() < 8) return layout;
  uint32_t tail_size = U32(bytes, bytes.size() - 4);
  EXPECT_LE(tail_size, bytes.size());
  if (tail_size > bytes.size()) return layout;
  layout.data_end = static_cast<uint32_t>(bytes.size() - tail_size);
  size_t pos = layout.data_end;
  // An archive without entries has no count word at all; its tail starts directly with the comment
  // length.
  if (expected_entries > 0) {
    EXPECT_EQ(U32(bytes, pos), expected_entries);
    pos += 4;
    // A record with an empty name takes 20 bytes, a length word and four more words, so this bound
    // keeps at least those readable. The check after the name length covers the name itself.
    for (size_t i = 0; i < expected_entries && pos + 24 <= bytes.size(); ++i) {
      Record record;
      uint32_t name_length = U32(bytes, pos);
      pos += 4;
      if (pos + name_length + 16 > bytes.size()) break;
      record.name = bytes.substr(pos, name_length);
      pos += name_length;
      record.source_size = U32(bytes, pos);
      record.stored_size = U32(bytes, pos + 4);
      record.data_offset = U32(bytes, pos + 8);
      record.flags = U32(bytes, pos + 12);
      pos += 16;
      layout.records.push_back(record);
    }
  }
  EXPECT_EQ(layout.records.size(), expected_entries);
  EXPECT_EQ(U32(bytes, pos), 0u) << "comment length";
  // The comment length and the tail size take 4 bytes each. Ending anywhere else means that the
  // records were longer or shorter than the tail size claims.
  EXPECT_EQ(pos + 8, bytes.size()) << "the tail size word must follow the comment length";
  return layout;
}

class ArchiveTest : public ::testing::Test {
 protected:
  // The limit is a global, so a test that lowers it would otherwise make additions fail in the
  // tests after it.
  void TearDown() override { g_archive_size_limit = 0x7fffffff; }

 public:
  // Public, like Source, because the failure cases call both through an ArchiveTest pointer;
  // protected access from a derived test class would not allow that.
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  std::string Source(const std::string& name, const std::string& data) {
    std::string path = Path(name);
    WriteBytes(path, data);
    return path;
  }

  Archive* Create(const std::string& name = "test.bak") {
    // Starting at -1 makes the check for 0 meaningful: it passes only if the call really stored a
    // success code.
    int error = -1;
    Archive* archive = ArchiveOpen(Path(name).c_str(), kArchiveCreate, 0, &error);
    EXPECT_NE(archive, nullptr);
    EXPECT_EQ(error, 0);
    return archive;
  }

  void Close(Archive* archive) {
    int error = -1;
    // The second argument asks for the archive to be finalized, which writes the tail when it was
    // opened for creation. For an archive opened for reading it writes nothing, so the reader
    // tests use this helper too.
    EXPECT_EQ(ArchiveClose(archive, 1, &error), 1);
    EXPECT_EQ(error, 0);
  }

  TempDir scratch_;
  // Initialized from scratch_, so it has to be declared after it: members are constructed in the
  // order of declaration.
  std::string dir_ = scratch_.path();
};

TEST_F(ArchiveTest, EmptyArchiveIsEightBytesWithoutEntryCount) {
  Archive* archive = Create();
  EXPECT_EQ(ReadBytes(Path("test.bak")), "") << "nothing is written before the close";
  Close(archive);
  // A comment length of 0 and a tail size of 8, which counts both words. The explicit length is
  // needed because the literal contains zero bytes.
  EXPECT_EQ(ReadBytes(Path("test.bak")), std::string("\0\0\0\0\x08\0\0\0", 8));
}

TEST_F(ArchiveTest, EmptySourceGivesTheEmptyStreamAndTheDocumentedLayout) {
  std::string source = Source("a.txt", "");
  Archive* archive = Create();
  int error = -1;
  // The return value is the stored size, not the source size: no input at all still makes a
  // 14-byte stream.
  EXPECT_EQ(ArchiveAddFile(archive, source.c_str(), "a.txt", 0, 1, &error), 14);
  EXPECT_EQ(error, 0);
  Close(archive);

  std::string expected("BZh1\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);  // the empty stream
  // The entry count and then the one record: name length, name, source size 0, stored size 14,
  // data offset 0 and flags 0.
  expected += LE(1) + LE(5) + "a.txt" + LE(0) + LE(14) + LE(0) + LE(0);
  // The tail is 4 for the count, 25 for the record (4 + 5 + 16), 4 for the comment length and 4
  // for its own size, 37 in all. With the 14 bytes of data the file has 51.
  expected += LE(0) + LE(37);
  std::string bytes = ReadBytes(Path("test.bak"));
  EXPECT_EQ(bytes.size(), 51u);
  EXPECT_EQ(bytes, expected);
#ifndef _WIN32
  EXPECT_EQ(bytes.substr(0, 14), Bzip2Command(source));
#endif
}

TEST_F(ArchiveTest, EmptySourceInStoredModeRecordsNoEntry) {
  std::string empty = Source("empty", "");
  std::string data = Source("data", "stored bytes");
  Archive* archive = Create();
  int error = -1;
  // In stored mode an empty source yields no bytes, and 0 is returned as a success without an
  // entry. A caller must therefore not take a return of 0 for a failure, which is -1, nor assume
  // that every success raises the entry count.
  EXPECT_EQ(ArchiveAddFile(archive, empty.c_str(), "empty", 0, 0, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(ArchiveEntryCount(archive), 0u);
  EXPECT_EQ(ArchiveAddFile(archive, data.c_str(), "data", 0, 0, &error), 12);
  Close(archive);

  Layout layout = ParseLayout(ReadBytes(Path("test.bak")), 1);
  ASSERT_EQ(layout.records.size(), 1u);
  EXPECT_EQ(layout.records[0].name, "data");
  EXPECT_EQ(layout.records[0].data_offset, 0u);
  EXPECT_EQ(layout.data_end, 12u);
}

struct SourceFile {
  std::string name;  // stored name
  std::string data;
  int block_size;
  uint32_t attributes;
};

TEST_F(ArchiveTest, EntriesAreRecordedInOrderWithTheirDataBackToBack) {
  const std::vector<SourceFile> files = {
      {"lib\\a.dll", Noise(3000, 1), 1, 0},
      {"Lib/Mixed\\Case.TXT", Text(250000, 2), 1, 0},  // three 100 000-byte blocks
      {"exact", Text(512, 3), 1, 0},
      {"one more", Text(513, 4), 1, 0},
      {"empty", "", 1, 0},
      {"stored.bin", Noise(1300, 5), 0, 0},
      {"attributes kept", Text(700, 6), 0, 0x21},
      {"lib\\a.dll", Text(40, 7), 9, 0},  // the same name again, another block size
  };
  Archive* archive = Create();
  std::vector<int> results;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string source = Source("source" + std::to_string(i), files[i].data);
    int error = -1;
    // The returned sizes are kept because they are checked against the records later, once the
    // close has written the tail.
    results.push_back(ArchiveAddFile(archive, source.c_str(), files[i].name.c_str(), files[i].attributes,
                                     files[i].block_size, &error));
    EXPECT_EQ(error, 0) << files[i].name;
  }
  Close(archive);

  std::string bytes = ReadBytes(Path("test.bak"));
  Layout layout = ParseLayout(bytes, files.size());
  ASSERT_EQ(layout.records.size(), files.size());
  uint32_t offset = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const Record& record = layout.records[i];
    const SourceFile& file = files[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(record.name, file.name);
    EXPECT_EQ(record.source_size, file.data.size());
    EXPECT_EQ(record.stored_size, static_cast<uint32_t>(results[i]));
    // Each entry must start where the previous one ended. The running sum would expose a gap, an
    // overlap or padding.
    EXPECT_EQ(record.data_offset, offset);
    std::string data = bytes.substr(record.data_offset, record.stored_size);
    if (file.block_size == 0) {
      // The caller's attribute bits share the flags word with the stored marker, so 0x21 has to
      // survive next to it.
      EXPECT_EQ(record.flags, kArchiveFlagStored | file.attributes);
      EXPECT_EQ(data, file.data);
    } else {
      EXPECT_EQ(record.flags, file.attributes);
      EXPECT_EQ(data.substr(0, 3), "BZh");
      // The fourth byte of a bzip2 stream is the block size as a digit: '1' for the 100 000-byte
      // blocks, '9' for the entry added with 9.
      EXPECT_EQ(data[3], '0' + file.block_size);
      EXPECT_EQ(Bunzip(data, file.data.size()), file.data);
    }
    offset += record.stored_size;
  }
  EXPECT_EQ(layout.data_end, offset);
}

#ifndef _WIN32
// Compares whole streams byte for byte, not just their decompressed contents, so a change in how
// the data is fed to the library or in its settings would show. The contents range from less than
// one block to more than three.
TEST_F(ArchiveTest, CompressedDataIsWhatTheBzip2CommandWrites) {
  const std::vector<std::string> contents = {Text(100, 1), Noise(70000, 2), Text(300001, 3),
                                             Text(100000, 4) + Noise(1000, 5)};
  Archive* archive = Create();
  std::vector<std::string> sources;
  for (size_t i = 0; i < contents.size(); ++i) {
    sources.push_back(Source("f" + std::to_string(i), contents[i]));
    int error = -1;
    EXPECT_GT(ArchiveAddFile(archive, sources[i].c_str(), sources[i].c_str(), 0, 1, &error), 0);
  }
  Close(archive);
  std::string bytes = ReadBytes(Path("test.bak"));
  Layout layout = ParseLayout(bytes, contents.size());
  ASSERT_EQ(layout.records.size(), contents.size());
  for (size_t i = 0; i < contents.size(); ++i) {
    const Record& record = layout.records[i];
    EXPECT_EQ(record.name, sources[i]) << "names are stored byte for byte";
    EXPECT_EQ(bytes.substr(record.data_offset, record.stored_size), Bzip2Command(sources[i])) << i;
  }
}
#endif

TEST_F(ArchiveTest, MissingArgumentsGiveError22) {
  std::string source = Source("s", "x");
  Archive* archive = Create();
  int error = -1;
  EXPECT_EQ(ArchiveAddFile(nullptr, source.c_str(), "s", 0, 1, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(ArchiveAddFile(archive, nullptr, "s", 0, 1, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(ArchiveAddFile(archive, source.c_str(), nullptr, 0, 1, &error), -1);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(ArchiveOpen(nullptr, kArchiveCreate, 0, &error), nullptr);
  EXPECT_EQ(error, 22);
  EXPECT_EQ(ArchiveClose(nullptr, 1, &error), 0);
  EXPECT_EQ(error, 22);
  // Refused calls must not harm the archive: it still closes, and at 8 bytes it is the empty one.
  Close(archive);
  EXPECT_EQ(ReadBytes(Path("test.bak")).size(), 8u);
}

TEST_F(ArchiveTest, CreateReplacesAnExistingFileAndFailsWithTheOpenErrno) {
  WriteBytes(Path("test.bak"), "old contents that must go");
  Close(Create());
  EXPECT_EQ(ReadBytes(Path("test.bak")).size(), 8u);

  int error = -1;
  EXPECT_EQ(ArchiveOpen(Path("no/such/dir/x.bak").c_str(), kArchiveCreate, 0, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // A failed create must not make the missing parent directories on the way.
  EXPECT_FALSE(Exists(Path("no")));
}

// Every kind of failed addition, between two good ones: the failure records
// nothing, leaves the file at the end of the recorded data, and the next
// entry's offset is the sum of the stored sizes before it.
TEST_F(ArchiveTest, FailedAdditionsLeaveTheArchiveAsItWas) {
  struct Case {
    const char* label;
    int block_size;
    int expected_error;
    // Prepares the failure; returns the source path to add.
    std::function<std::string(ArchiveTest*, FakePlatform*)> prepare;
  };
  std::vector<Case> cases = {
      {"missing source", 1, ENOENT, [](ArchiveTest* t, FakePlatform*) { return t->Path("missing"); }},
      {"source that may not be read", 1, EACCES,
       [](ArchiveTest* t, FakePlatform* fake) {
         std::string path = t->Source("locked", Text(2000, 9));
         fake->fail_open.insert(path);
         return path;
       }},
      {"write fails after the first piece, stored", 0, ENOSPC,
       [](ArchiveTest* t, FakePlatform* fake) {
         // Some of the data is already in the archive when the write fails, so the module has to
         // cut it off again. A failure on the first write would not test that.
         fake->fail_write_at = 2;
         return t->Source("big", Noise(1500, 9));
       }},
      {"block size the library refuses", 10, 5, [](ArchiveTest* t, FakePlatform*) { return t->Source("ok", "data"); }},
      {"stored data past the size limit", 0, EFBIG,
       [](ArchiveTest* t, FakePlatform*) {
         g_archive_size_limit = 4200;  // the source alone would fit
         return t->Source("big", Noise(4000, 9));
       }},
      // Noise grows a little when compressed; each 100 000-byte block is
      // written when the next begins, the last one at the close.
      {"compressed data past the size limit while copying", 1, EFBIG,
       [](ArchiveTest* t, FakePlatform*) {
         // The first block, a little over 100 000 bytes, still fits. The second takes the file
         // past 200 000, and it is written while the rest of the 250 000 bytes is still being
         // copied.
         g_archive_size_limit = 150000;
         return t->Source("big", Noise(250000, 9));
       }},
      {"compressed data past the size limit at the close", 1, EFBIG,
       [](ArchiveTest* t, FakePlatform*) {
         // The first block fits below 110 000, and the remaining 20 000 bytes of input do not fill
         // another. They are written only when the stream is closed, so the limit is met there and
         // not during the copy.
         g_archive_size_limit = 110000;
         return t->Source("big", Noise(120000, 9));
       }},
  };
#ifndef _WIN32
  // A directory opens for reading on POSIX hosts, and its read fails.
  for (int block_size : {1, 0}) {
    cases.push_back({block_size ? "read error, compressed" : "read error, stored", block_size, EISDIR,
                     [](ArchiveTest* t, FakePlatform*) {
                       std::string path = t->Path("directory");
                       std::filesystem::create_directory(path);
                       return path;
                     }});
  }
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fake for each case keeps one case's injected failure out of the next.
    ScopedFakePlatform fake;
    std::string first = Source("first", Text(5000, 1));
    std::string second = Source("second", Noise(700, 2));
    Archive* archive = Create();
    int error = -1;
    int first_size = ArchiveAddFile(archive, first.c_str(), "first", 0, 1, &error);
    ASSERT_GT(first_size, 0);

    std::string failing = c.prepare(this, &*fake);
    EXPECT_EQ(ArchiveAddFile(archive, failing.c_str(), "failing", 0, c.block_size, &error), -1);
    EXPECT_EQ(error, c.expected_error);
    EXPECT_EQ(ArchiveEntryCount(archive), 1u);
    // The size is asked for by path, so bytes still in the stream's buffer would not be counted.
    // The flush makes the file show what the archive really holds.
    fflush(archive->file);
    EXPECT_EQ(Plat().FileSize(Path("test.bak").c_str()), first_size) << "bytes of the failure are cut off";
    // TearDown runs only after the whole loop, so a lowered limit has to be lifted here, before
    // the second addition and the following cases.
    g_archive_size_limit = 0x7fffffff;

    int second_size = ArchiveAddFile(archive, second.c_str(), "second", 0, 1, &error);
    EXPECT_GT(second_size, 0);
    EXPECT_EQ(error, 0);
    Close(archive);

    std::string bytes = ReadBytes(Path("test.bak"));
    Layout layout = ParseLayout(bytes, 2);
    ASSERT_EQ(layout.records.size(), 2u);
    EXPECT_EQ(layout.records[1].name, "second");
    // The second entry starts right after the first, so the failed one left neither a record nor a
    // hole in the data.
    EXPECT_EQ(layout.records[1].data_offset, static_cast<uint32_t>(first_size));
    EXPECT_EQ(layout.data_end, static_cast<uint32_t>(first_size + second_size));
    EXPECT_EQ(Bunzip(bytes.substr(layout.records[1].data_offset, layout.records[1].stored_size), 700),
              Noise(700, 2));
    std::error_code ignored;
    std::filesystem::remove(Path("directory"), ignored);
  }
}

TEST_F(ArchiveTest, SourceOfTwoGibibytesIsRefusedBeforeAnythingIsWritten) {
  std::string huge = Path("huge");
  WriteBytes(huge, "");
  // 2^31 is 2147483648, one more than the largest signed 32-bit value and than the usual limit of
  // 0x7fffffff, so this is the smallest size that must be refused.
  std::filesystem::resize_file(huge, uintmax_t{1} << 31);  // sparse where it can be
  std::string small = Source("small", "small");

  Archive* archive = Create();
  for (int block_size : {1, 0}) {
    int error = -1;
    EXPECT_EQ(ArchiveAddFile(archive, huge.c_str(), "huge", 0, block_size, &error), -1);
    EXPECT_EQ(error, EFBIG);
  }
  fflush(archive->file);
  EXPECT_EQ(Plat().FileSize(Path("test.bak").c_str()), 0);
  int error = -1;
  EXPECT_GT(ArchiveAddFile(archive, small.c_str(), "small", 0, 1, &error), 0);
  Close(archive);
  Layout layout = ParseLayout(ReadBytes(Path("test.bak")), 1);
  ASSERT_EQ(layout.records.size(), 1u);
  // Offset 0 shows that the two refused additions did not move the place where data is written.
  EXPECT_EQ(layout.records[0].data_offset, 0u);
}

TEST_F(ArchiveTest, FailedTailWriteIsReported) {
  ScopedFakePlatform fake;
  std::string source = Source("s", "data");
  Archive* archive = Create();
  int error = -1;
  ASSERT_GT(ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error), 0);
  // Set only after the addition has succeeded, so that the failure falls on the tail, which is
  // written by the close.
  fake->fail_write_at = 1;
  EXPECT_EQ(ArchiveClose(archive, 1, &error), 0);
  EXPECT_EQ(error, ENOSPC);
}

// A real write error, in either mode, sets the archive stream's error
// indicator, which libbz2 checks before every stream it opens: the next
// addition must still work. The file size limit makes the kernel refuse the writes; it is set in
// a child so that nothing else is affected.
#ifndef _WIN32
TEST_F(ArchiveTest, RealWriteErrorLeavesTheArchiveUsable) {
  // The sources are written before the fork because the child could not write 256 KiB itself once
  // its limit of 64 KiB is set.
  std::string big = Source("big", Noise(256 * 1024, 3));
  std::string small = Source("small", Text(3000, 4));
  std::string path = Path("test.bak");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG, which is the error under test.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    // A child cannot report through the test framework of its parent, so each failed step sets a
    // bit: an exit status of 5 means that steps 1 and 4 failed. The bits add up to 15 at most,
    // which keeps 100 free for a failed open.
    int code = 0;
    int error;
    Archive* archive = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
    if (!archive) _exit(100);
    // Compressed data that cannot be written is reported as error 5, while the stored addition
    // below passes on the system's EFBIG.
    if (ArchiveAddFile(archive, big.c_str(), "big", 0, 1, &error) != -1 || error != 5) code |= 1;
    if (ArchiveAddFile(archive, big.c_str(), "big", 0, 0, &error) != -1 || error != EFBIG) code |= 2;
    if (ArchiveAddFile(archive, small.c_str(), "small", 0, 1, &error) <= 0 || error != 0) code |= 4;
    if (ArchiveClose(archive, 1, &error) != 1) code |= 8;
    // Ends the child without running exit handlers or destructors, which belong to the parent's
    // copy of the test and its scratch directory.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit status has a meaning only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: big added; 4: small not added; 8: close failed";

  std::string bytes = ReadBytes(path);
  Layout layout = ParseLayout(bytes, 1);
  ASSERT_EQ(layout.records.size(), 1u);
  EXPECT_EQ(layout.records[0].name, "small");
  EXPECT_EQ(layout.records[0].data_offset, 0u);
  EXPECT_EQ(Bunzip(bytes.substr(0, layout.records[0].stored_size), 3000), Text(3000, 4));
}
#endif

// --- reading ---

class ArchiveReaderTest : public ArchiveTest {
 protected:
  // Writes an archive of a few entries of every kind and keeps their contents.
  std::string WriteSample(size_t big_size = 120000) {
    // The order matches the two arrays below and is relied on elsewhere: entry 1 is the stored
    // one, entry 2 the empty one, and entry 3 has the size the caller chooses.
    contents_ = {Text(3000, 1), Noise(600, 2), "", Text(big_size, 3)};
    const int block_sizes[] = {1, 0, 1, 1};
    const char* names[] = {"lib\\a.dll", "raw.bin", "empty.txt", "docs\\big.txt"};
    Archive* archive = Create("sample.bak");
    for (size_t i = 0; i < contents_.size(); ++i) {
      std::string source = Source("in" + std::to_string(i), contents_[i]);
      int error = -1;
      EXPECT_GE(ArchiveAddFile(archive, source.c_str(), names[i], 0, block_sizes[i], &error), 0);
    }
    Close(archive);
    return ReadBytes(Path("sample.bak"));
  }

  // Opens bytes written to a file; null (with *error set) when refused.
  Archive* OpenBytes(const std::string& bytes, int* error, uint32_t size_hint = 0) {
    WriteBytes(Path("read.bak"), bytes);
    // With a size_hint of 0 the file's own size is used. Any other value is taken as the size,
    // even if it is wrong.
    return ArchiveOpen(Path("read.bak").c_str(), 0, size_hint, error);
  }

  // Returns the text "<failed>" when the read is refused, which none of the sample contents equal,
  // so a caller can compare the result directly and look at *error only on a mismatch.
  std::string ReadEntry(Archive* archive, uint32_t index, int* error) {
    FILE* out = tmpfile();
    std::string data;
    if (ArchiveReadEntry(archive, index, out, error)) {
      data = ReadAll(out);
    } else {
      data = "<failed>";
    }
    fclose(out);
    return data;
  }

  // For an archive whose bytes were damaged at position: every entry is
  // still there, and each either fails as damaged or gives the right data.
  void CheckEntries(Archive* archive, size_t position) {
    // Damage to the entry count must be caught when the archive is opened, so one that did open
    // has the full number. A failed assertion leaves only this helper, and the caller still closes
    // the archive.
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
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing both contents in full.
        EXPECT_TRUE(data == contents_[entry]) << "byte " << position << " entry " << entry;
      }
    }
  }

  std::vector<std::string> contents_;
};

TEST_F(ArchiveReaderTest, ReadsBackWhatWasWritten) {
  std::string bytes = WriteSample();
  // contents_[1] is stored; the empty entry is compressed (14 bytes).
  int error = -1;
  Archive* archive = ArchiveOpen(Path("sample.bak").c_str(), 0, 0, &error);
  ASSERT_NE(archive, nullptr);
  EXPECT_EQ(error, 0);
  Layout layout = ParseLayout(bytes, 4);
  ASSERT_EQ(ArchiveEntryCount(archive), 4u);
  ASSERT_EQ(layout.records.size(), 4u);
  // Valid indexes run from 0 to 3; one past the end gives null instead of an entry.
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
    // Without an output file the entry is still read and checked, but nothing is written.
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
  // The entry count of 1 is included here, so this is 25 bytes: 4 for the count, 4 + 1 for the
  // name and 16 for the four words.
  std::string record = LE(1) + LE(1) + "x" + LE(3) + LE(3) + LE(0) + LE(kArchiveFlagStored);
  std::string longest(255, 'c');
  // The tail size covers the comment and the two words around it: 4 + 2 + 4 is 10 for "hi", and 4
  // + 255 + 4 is 263 for the longest. With the entry it is 25 + 4 + 4 + 4, which is 37.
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
  // One byte over the limit is refused before any data is written, as the file size of 0 below
  // confirms.
  EXPECT_EQ(ArchiveAddFile(archive, source.c_str(), std::string(256, 'n').c_str(), 0, 1, &error), -1);
  EXPECT_EQ(error, ENAMETOOLONG);
  fflush(archive->file);
  EXPECT_EQ(Plat().FileSize(Path("test.bak").c_str()), 0);
  EXPECT_GT(ArchiveAddFile(archive, source.c_str(), std::string(255, 'n').c_str(), 0, 1, &error), 0);
  Close(archive);

  archive = ArchiveOpen(Path("test.bak").c_str(), 0, 0, &error);
  ASSERT_NE(archive, nullptr);
  ASSERT_EQ(ArchiveEntryCount(archive), 1u);
  EXPECT_EQ(ArchiveEntryAt(archive, 0)->name, std::string(255, 'n'));
  EXPECT_EQ(ArchiveEntryAt(archive, 0)->data_offset, 0u);
  Close(archive);
}

TEST_F(ArchiveReaderTest, MissingFileAndOtherFilesAreRefused) {
  int error = -1;
  EXPECT_EQ(ArchiveOpen(Path("missing.bak").c_str(), 0, 0, &error), nullptr);
  EXPECT_EQ(error, ENOENT);
  // The last four characters, "ve.\n", read as a tail size of 170812790 in a file of 43 bytes, so
  // the check against the file's size refuses it.
  EXPECT_EQ(OpenBytes("This is a plain text file, not an archive.\n", &error), nullptr);
  EXPECT_EQ(error, EBADMSG);
  // No sample archive has been written in this test, so error 22 instead of ENOENT shows that the
  // mode is checked before the file is opened.
  EXPECT_EQ(ArchiveOpen(Path("sample.bak").c_str(), 4, 0, &error), nullptr) << "no update mode";
  EXPECT_EQ(error, 22);
}

TEST_F(ArchiveReaderTest, ArchiveCutAtEveryLengthIsRefused) {
  // The last entry is kept small because the archive is opened once for every possible length.
  std::string bytes = WriteSample(2000);
  WriteBytes(Path("read.bak"), bytes);
  // The condition lets length 0 be tried as well: the next decrement wraps to the largest size_t,
  // adding 1 gives 0, and the loop ends. A plain length >= 0 would always be true.
  for (size_t length = bytes.size() - 1; length + 1 > 0; --length) {
    std::filesystem::resize_file(Path("read.bak"), length);
    int error = -1;
    Archive* archive = ArchiveOpen(Path("read.bak").c_str(), 0, 0, &error);
    EXPECT_EQ(archive, nullptr) << "cut at " << length;
    EXPECT_EQ(error, EBADMSG) << "cut at " << length;
    if (archive) ArchiveClose(archive, 0, &error);
  }
  // A size hint is taken as the file's size, in either direction.
  WriteBytes(Path("read.bak"), bytes);
  // One byte too few, one too many, less than the 8 bytes of the smallest archive, and the largest
  // value a hint can have.
  for (uint32_t hint : {uint32_t(bytes.size() - 1), uint32_t(bytes.size() + 1), 7u, 0xffffffffu}) {
    int error = -1;
    EXPECT_EQ(ArchiveOpen(Path("read.bak").c_str(), 0, hint, &error), nullptr) << hint;
    EXPECT_EQ(error, EBADMSG) << hint;
  }
  int error = -1;
  Archive* archive = ArchiveOpen(Path("read.bak").c_str(), 0, uint32_t(bytes.size()), &error);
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
  // Each patch breaks one word. With a tail size of 38 the tail seems to start at byte 9, where
  // "9" and the next three bytes read as 313 entries. Stored size 11 or offset 1 makes the data
  // end at 11, past the tail's start at 10. Offset 0xfffffff8 plus the 10 stored bytes wraps to 2
  // in 32 bits, so a plain 32-bit sum would look valid.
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
    // Starts from the valid bytes every time, so that only the one patched word can be the reason
    // for the refusal.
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
    // Around the text there are only the two words, hence length + 8. For the name it is length +
    // 32: the count, the name length, four words of 4 bytes, the comment length and the tail size.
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
  // The records begin after the 4-byte entry count. Each takes a length word, the name and 16
  // bytes.
  size_t pos = layout.data_end + 4;
  for (const Record& record : layout.records) {
    record_pos.push_back(pos);
    pos += 4 + record.name.size() + 16;
  }
  // Index 0 is the source size, 1 the stored size, 2 the offset and 3 the flags. For entry 0 with
  // its 9-character name, the source size is at data_end + 4 + 4 + 9, which is data_end + 17, and
  // the flags are at data_end + 29.
  auto field = [&](uint32_t entry, int index) { return record_pos[entry] + 4 + layout.records[entry].name.size() + 4 * index; };
  struct Damage {
    const char* label;
    uint32_t entry;
    std::function<void(std::string*)> apply;
  };
  // The damaged values stay within the limits that are checked on opening, so the fault appears
  // only when the entry is read. One byte more for entry 2 reaches into the data of entry 3, for
  // example, which is still before the tail.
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
    EXPECT_EQ(ArchiveReadEntry(archive, damage.entry, nullptr, &error), 0);
    EXPECT_EQ(error, EBADMSG);
    std::string out = Path("extracted");
    EXPECT_EQ(ArchiveExtractFile(archive, damage.entry, out.c_str(), &error), 0);
    EXPECT_EQ(error, EBADMSG);
    EXPECT_FALSE(Exists(out)) << "a failed extraction leaves no file";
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
  const Record& stored = layout.records[1];
  ASSERT_TRUE(stored.flags & kArchiveFlagStored);
  std::string path = Path("read.bak");
  WriteBytes(path, bytes);
  // One handle stays open and patches the file in place, which avoids writing the whole archive
  // again for every damaged byte.
  FILE* file = fopen(path.c_str(), "r+b");
  ASSERT_NE(file, nullptr);
  // The flush is necessary because ArchiveOpen reads the file through a handle of its own and
  // would not see a byte still held in this buffer.
  auto put = [file](size_t pos, char byte) {
    return fseek(file, static_cast<long>(pos), SEEK_SET) == 0 && fputc(byte, file) != EOF && fflush(file) == 0;
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i >= stored.data_offset && i < stored.data_offset + stored.stored_size) continue;
    // 0x01 changes a value by just one, which is the hardest to notice in a size or an offset;
    // 0xff inverts every bit and gives a value far off.
    for (unsigned char mask : {0x01, 0xff}) {
      char damaged = static_cast<char>(bytes[i] ^ mask);
      ASSERT_TRUE(put(i, damaged));
      int error = -1;
      Archive* archive = ArchiveOpen(path.c_str(), 0, 0, &error);
      if (!archive) {
        EXPECT_EQ(error, EBADMSG) << i;
      } else {
        CheckEntries(archive, i);
        Close(archive);
      }
      // Puts the right byte back before the next one is damaged, so that there is never more than
      // one wrong byte in the file.
      ASSERT_TRUE(put(i, bytes[i]));
    }
  }
  fclose(file);
}

}  // namespace
