/*
 * Drives the archive writer through whole runs: create an archive, add source files, close it,
 * then read the finished file back and compare its bytes, records and offsets with what went in.
 * The file at the final path is replaced only at the close, so the byte checks come after it,
 * while checks on a running archive look at its size so far and its entry list. Failures come from
 * a fake platform that lives for one scope, from a lowered global size limit that must be put
 * back, or from real kernel limits. Tests that kill the process or limit its file size do so in a
 * forked child, which reports through its exit status.
 */
#include "archive/archive.h"

#include <gtest/gtest.h>
#include <unistd.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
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
#ifndef _WIN32
using archive_fixture::Bzip2Command;
#endif

// With no entries the tail leaves out the record count altogether rather than writing a zero. What
// remains is the comment length, 0, and the tail size, which counts its own four bytes: 4 + 4 = 8.
TEST_F(ArchiveTest, EmptyArchiveIsEightBytesWithoutEntryCount) {
  Archive* archive = Create();
  EXPECT_EQ(SizeSoFar(archive), 0) << "nothing is written before the close";
  EXPECT_FALSE(Exists(Path("test.bak"))) << "nor put in place";
  Close(archive);
  EXPECT_EQ(ReadBytes(Path("test.bak")), std::string("\0\0\0\0\x08\0\0\0", 8));
}

TEST_F(ArchiveTest, EmptySourceGivesTheEmptyStreamAndTheDocumentedLayout) {
  std::string source = Source("a.txt", "");
  // The flags hold the permission bits where the system keeps them.
  uint32_t flags = 0;
#ifndef _WIN32
  // The entry's flags include mode bits read from the source, so the mode is fixed here; otherwise
  // the umask of whoever runs the test would change the expected bytes. Octal 0644 is 0x1a4, which
  // appears in the flags shifted left by 16 bits.
  ASSERT_EQ(chmod(source.c_str(), 0644), 0);
  flags = 0x11a40000;
#endif
  Archive* archive = Create();
  int error = -1;
  // An empty source in compressed mode still yields a 14-byte stream, so the stored size is above
  // 0 and an entry is recorded, unlike in stored mode.
  EXPECT_EQ(ArchiveAddFile(archive, source.c_str(), "a.txt", 0, 1, &error), 14);
  EXPECT_EQ(error, 0);
  Close(archive);

  std::string expected("BZh1\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);  // the empty stream
  expected += LE(1) + LE(5) + "a.txt" + LE(0) + LE(14) + LE(0) + LE(flags);
  // The tail size covers everything after the data, itself included: count 4, name length 4, name
  // 5, four fields of 4 each, comment length 4 and tail size 4 make 37. With the 14 bytes of data
  // the file has 51.
  expected += LE(0) + LE(37);
  std::string bytes = ReadBytes(Path("test.bak"));
  EXPECT_EQ(bytes.size(), 51u);
  EXPECT_EQ(bytes, expected);
#ifndef _WIN32
  EXPECT_EQ(bytes.substr(0, 14), Bzip2Command(source));
#endif
}

// A result of 0 with error 0 is a success that records nothing: the writer adds an entry only when
// the stored size is above 0. A caller must therefore tell failure by -1 or by the error, not by a
// result that is not positive.
TEST_F(ArchiveTest, EmptySourceInStoredModeRecordsNoEntry) {
  std::string empty = Source("empty", "");
  std::string data = Source("data", "stored bytes");
  Archive* archive = Create();
  int error = -1;
  EXPECT_EQ(ArchiveAddFile(archive, empty.c_str(), "empty", 0, 0, &error), 0);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(archive->entries.size(), 0u);
  EXPECT_EQ(ArchiveAddFile(archive, data.c_str(), "data", 0, 0, &error), 12);
  Close(archive);

  Layout layout = ParseLayout(ReadBytes(Path("test.bak")), 1);
  ASSERT_EQ(layout.records.size(), 1u);
  EXPECT_EQ(layout.records[0].name, "data");
  // The skipped empty source took no space either, so the first recorded entry starts at 0 and the
  // data ends after its 12 bytes.
  EXPECT_EQ(layout.records[0].data_offset, 0u);
  EXPECT_EQ(layout.data_end, 12u);
}

// One source and how it is to be added. A block size of 0 stores the data as it is; 1 to 9 is
// handed to bzip2 as its block size in units of 100 000 bytes.
struct SourceFile {
  std::string name;  // stored name
  std::string data;
  int block_size;
  uint32_t attributes;
};

// The lengths 512 and 513 sit on either side of the writer's 512-byte read piece: the first ends
// exactly on a piece, the second leaves a single byte for another read. Names with either slash,
// in mixed case or used twice must come back unchanged, as separate entries.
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
    // The returned sizes are kept because compressed sizes are not known beforehand; below they
    // are checked against the stored size in each record.
    results.push_back(ArchiveAddFile(archive, source.c_str(), files[i].name.c_str(), files[i].attributes,
                                     files[i].block_size, &error));
    EXPECT_EQ(error, 0) << files[i].name;
  }
  Close(archive);

  std::string bytes = ReadBytes(Path("test.bak"));
  Layout layout = ParseLayout(bytes, files.size());
  ASSERT_EQ(layout.records.size(), files.size());
  // Running sum of the stored sizes so far, which is where the next entry must begin. Any gap or
  // overlap between two entries shows up as a differing offset.
  uint32_t offset = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const Record& record = layout.records[i];
    const SourceFile& file = files[i];
    SCOPED_TRACE(file.name);
    EXPECT_EQ(record.name, file.name);
    EXPECT_EQ(record.source_size, file.data.size());
    EXPECT_EQ(record.stored_size, static_cast<uint32_t>(results[i]));
    EXPECT_EQ(record.data_offset, offset);
    std::string data = bytes.substr(record.data_offset, record.stored_size);
    // The mode bits are archive_mode_test.cc's.
    const uint32_t flags = record.flags & ~uint32_t{kArchiveModeFlags};
    if (file.block_size == 0) {
      EXPECT_EQ(flags, kArchiveFlagStored | file.attributes);
      EXPECT_EQ(data, file.data);
    } else {
      // Attributes of 0 make the writer ask ArchiveFileAttributes, which returns 0 here, so both
      // sides stay equal for the entries that pass none.
      EXPECT_EQ(flags, file.attributes);
      EXPECT_EQ(data.substr(0, 3), "BZh");
      // A bzip2 stream names its block size as an ASCII digit after "BZh", so the entry added with
      // block size 9 must have '9' here. This proves the argument reached the library, which
      // decompressing alone would not show.
      EXPECT_EQ(data[3], '0' + file.block_size);
      EXPECT_EQ(Bunzip(data, file.data.size()), file.data);
    }
    offset += record.stored_size;
  }
  EXPECT_EQ(layout.data_end, offset);
}

#ifndef _WIN32
TEST_F(ArchiveTest, CompressedDataIsWhatTheBzip2CommandWrites) {
  // The lengths reach from a fraction of one 100 000-byte block to more than three, and the last
  // source changes from text to noise near a block boundary.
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

// The pointers are tested before the archive is looked at, so a null archive yields the error
// instead of a crash. The code 22 is written out as a number, which pins the value callers receive
// and not just the constant's name.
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
  // The refused calls must not have harmed the open archive: it still closes normally and gives
  // the 8 bytes of an empty one.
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
  EXPECT_FALSE(Exists(Path("no")));
}

// Every kind of failed addition, between two good ones: the failure records
// nothing, leaves the file at the end of the recorded data, and the next
// entry's offset is the sum of the stored sizes before it.
TEST_F(ArchiveTest, FailedAdditionsLeaveTheArchiveAsItWas) {
  // One way for an addition to fail. The preparation may arm the fake or lower the global size
  // limit, and it runs only after the first good entry is in, so that entry is not affected.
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
         // The fake refuses this one path. Taking away the file's read permission would not do,
         // since root may read it all the same.
         fake->fail_open.insert(path);
         return path;
       }},
      {"write fails after the first piece, stored", 0, ENOSPC,
       [](ArchiveTest* t, FakePlatform* fake) {
         // The 1500 bytes are copied as pieces of 512, 512 and 476. Failing the second write
         // leaves one piece already in the archive, so there is something to cut back.
         fake->fail_write_at = 2;
         return t->Source("big", Noise(1500, 9));
       }},
      {"block size the library refuses", 10, 5, [](ArchiveTest* t, FakePlatform*) { return t->Source("ok", "data"); }},
      {"stored data past the size limit", 0, EFBIG,
       [](ArchiveTest* t, FakePlatform*) {
         // The source of 4000 bytes is below 4200 by itself, but not when added to the first
         // entry's data, provided that takes more than 200 bytes. In stored mode this sum is
         // checked before copying starts.
         g_archive_size_limit = 4200;  // the source alone would fit
         return t->Source("big", Noise(4000, 9));
       }},
      // Noise grows a little when compressed; each 100 000-byte block is
      // written when the next begins, the last one at the close.
      {"compressed data past the size limit while copying", 1, EFBIG,
       [](ArchiveTest* t, FakePlatform*) {
         g_archive_size_limit = 150000;
         return t->Source("big", Noise(250000, 9));
       }},
      {"compressed data past the size limit at the close", 1, EFBIG,
       [](ArchiveTest* t, FakePlatform*) {
         g_archive_size_limit = 110000;
         return t->Source("big", Noise(120000, 9));
       }},
  };
#ifndef _WIN32
  // A directory opens for reading on POSIX hosts, and its read fails.
  for (int block_size : {1, 0}) {
    // In compressed mode the stream is still closed after the failed read and writes out its empty
    // form, so bytes have to be cut back even though no source data was read.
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
    // Each case gets its own fake, so a failure armed for one does not reach the next.
    ScopedFakePlatform fake;
    std::string first = Source("first", Text(5000, 1));
    std::string second = Source("second", Noise(700, 2));
    Archive* archive = Create();
    int error = -1;
    // A good entry in front makes the recorded end of data differ from 0; a cut-back to the start
    // of the file, or none at all, would then be noticed.
    int first_size = ArchiveAddFile(archive, first.c_str(), "first", 0, 1, &error);
    ASSERT_GT(first_size, 0);

    std::string failing = c.prepare(this, &*fake);
    EXPECT_EQ(ArchiveAddFile(archive, failing.c_str(), "failing", 0, c.block_size, &error), -1);
    EXPECT_EQ(error, c.expected_error);
    EXPECT_EQ(archive->entries.size(), 1u);
    EXPECT_EQ(SizeSoFar(archive), first_size) << "bytes of the failure are cut off";
    // The limit is a global that a case may have lowered. It has to be restored before the second
    // addition and the close, which check against it too, and before the next case begins.
    g_archive_size_limit = 0x7fffffff;

    int second_size = ArchiveAddFile(archive, second.c_str(), "second", 0, 1, &error);
    EXPECT_GT(second_size, 0);
    EXPECT_EQ(error, 0);
    Close(archive);

    std::string bytes = ReadBytes(Path("test.bak"));
    Layout layout = ParseLayout(bytes, 2);
    ASSERT_EQ(layout.records.size(), 2u);
    EXPECT_EQ(layout.records[1].name, "second");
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
  // 2^31 bytes is one more than the limit of 2^31 - 1, so this is the smallest source that must be
  // refused. The refusal rests on the file's size alone, without reading its contents.
  std::filesystem::resize_file(huge, uintmax_t{1} << 31);  // sparse where it can be
  std::string small = Source("small", "small");

  Archive* archive = Create();
  for (int block_size : {1, 0}) {
    int error = -1;
    EXPECT_EQ(ArchiveAddFile(archive, huge.c_str(), "huge", 0, block_size, &error), -1);
    EXPECT_EQ(error, EFBIG);
  }
  // Holds for the compressed attempt too: the size is checked before the bzip2 stream is opened,
  // so not even a stream header gets out.
  EXPECT_EQ(SizeSoFar(archive), 0);
  int error = -1;
  EXPECT_GT(ArchiveAddFile(archive, small.c_str(), "small", 0, 1, &error), 0);
  Close(archive);
  Layout layout = ParseLayout(ReadBytes(Path("test.bak")), 1);
  ASSERT_EQ(layout.records.size(), 1u);
  EXPECT_EQ(layout.records[0].data_offset, 0u);
}

TEST_F(ArchiveTest, FailedTailWriteIsReported) {
  ScopedFakePlatform fake;
  std::string source = Source("s", "data");
  Archive* archive = Create();
  int error = -1;
  ASSERT_GT(ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error), 0);
  // Armed after the addition, so that the write it hits is that of the tail.
  fake->fail_write_at = 1;
  // The archive is freed even when the close reports failure, so it must not be used or closed a
  // second time.
  EXPECT_EQ(ArchiveClose(archive, 1, &error), 0);
  EXPECT_EQ(error, ENOSPC);
}

// The archive replaces the file at its path only when its close succeeds:
// any failure of the close, or an archive abandoned (closed without
// finalize), leaves the previous file byte for byte and no temporary. Only a
// failed directory sync comes after the replacement, and is still reported.
TEST_F(ArchiveTest, FailedCloseIsReportedAndKeepsThePreviousArchive) {
  // One outcome of a close. The replaced field is separate from the expected error because the two
  // do not always go together: an abandoned archive gives no error and no replacement, a failed
  // directory sync gives an error although the new archive is in place.
  struct Case {
    const char* label;
    std::function<void(FakePlatform*)> fail;
    int finalize;
    int expected_error;
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"closed", [](FakePlatform*) {}, 1, 0, true},
      {"abandoned", [](FakePlatform*) {}, 0, 0, false},
      {"tail write", [](FakePlatform* fake) { fake->fail_write_at = 1; }, 1, ENOSPC, false},
      {"flush", [](FakePlatform* fake) { fake->fail_flush = 1; }, 1, EFBIG, false},
      {"sync", [](FakePlatform* fake) { fake->fail_sync = 1; }, 1, EIO, false},
      {"close", [](FakePlatform* fake) { fake->fail_close_at = 1; }, 1, EIO, false},
      {"rename", [](FakePlatform* fake) { fake->fail_replace = 1; }, 1, EXDEV, false},
      {"directory sync", [](FakePlatform* fake) { fake->fail_directory_sync = 1; }, 1, EINVAL, true},
  };
  std::string source = Source("s", Text(3000, 1));
  const std::string previous = "the previous archive";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteBytes(Path("test.bak"), previous);
    ScopedFakePlatform fake;
    Archive* archive = Create();
    int error = -1;
    ASSERT_GT(ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error), 0);
    // Armed as late as possible, so that creating the archive and adding the entry succeed and
    // just the close meets the failure.
    c.fail(&*fake);
    EXPECT_EQ(ArchiveClose(archive, c.finalize, &error), c.expected_error == 0 ? 1 : 0);
    EXPECT_EQ(error, c.expected_error);
    std::string bytes = ReadBytes(Path("test.bak"));
    if (c.replaced) {
      Layout layout = ParseLayout(bytes, 1);
      ASSERT_EQ(layout.records.size(), 1u);
      EXPECT_EQ(layout.records[0].name, "s");
    } else {
      EXPECT_EQ(bytes, previous);
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"s", "test.bak"})) << "no temporary is left";
  }
}

#ifndef _WIN32
// A run killed between the open and the close leaves the previous archive
// as it was; only its temporary stays behind.
TEST_F(ArchiveTest, KilledRunKeepsThePreviousArchive) {
  std::string source = Source("s", Noise(300000, 3));  // a few blocks written before the kill
  WriteBytes(Path("test.bak"), "the previous archive");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child leaves through _exit on each path: a normal exit or a return would run the test
    // framework's code and flush the parent's copied buffers a second time.
    int error;
    Archive* archive = ArchiveOpen(Path("test.bak").c_str(), kArchiveCreate, 0, &error);
    if (!archive || ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error) <= 0) _exit(1);
    // Pushes buffered bytes out to the temporary, so that the kill strikes a run with data really
    // on its way to disk. SIGKILL cannot be caught, so no cleanup runs.
    fflush(archive->file);
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Also catches a child that failed before the kill: it exits with 1, which is not death by a
  // signal.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(ReadBytes(Path("test.bak")), "the previous archive");
  EXPECT_EQ(Names().size(), 3u) << "the source, the previous archive and the killed run's temporary";
}

// A link planted at the archive's path is replaced by the archive; what it
// points to is never written.
TEST_F(ArchiveTest, LinkAtTheArchivePathIsReplacedNotFollowed) {
  WriteBytes(Path("victim"), "not to be touched");
  // Opening this path for writing in the ordinary way would follow the link and truncate the
  // victim.
  ASSERT_EQ(symlink(Path("victim").c_str(), Path("test.bak").c_str()), 0);
  std::string source = Source("s", Text(100, 1));
  Archive* archive = Create();
  int error = -1;
  ASSERT_GT(ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error), 0);
  Close(archive);
  EXPECT_EQ(ReadBytes(Path("victim")), "not to be touched");
  EXPECT_FALSE(std::filesystem::is_symlink(Path("test.bak")));
  EXPECT_EQ(ParseLayout(ReadBytes(Path("test.bak")), 1).records.size(), 1u);
}

// Each entry's data is flushed as its stream ends, and the tail waits in the
// stream's buffer: a file-size limit that only the index crosses shows at
// the close. The limit is set in a child so that nothing else is affected.
TEST_F(ArchiveTest, IndexPastTheFileSizeLimitFailsTheClose) {
  std::string source = Source("s", Noise(18000, 7));
  // A trial run with the same source finds out where the data ends, as the limit below has to fall
  // just past that point and the compressed size is not known in advance.
  Archive* probe = Create("probe.bak");
  int error = -1;
  ASSERT_GT(ArchiveAddFile(probe, source.c_str(), "s", 0, 1, &error), 0);
  Close(probe);
  const uint32_t data_end = ParseLayout(ReadBytes(Path("probe.bak")), 1).data_end;
  // A tail that crossed a 4096-byte block would be written in part at once,
  // and the failure would show at that write instead.
  ASSERT_LT(data_end % 4096 + 64, 4096u) << data_end;

  std::string path = Path("test.bak");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default this signal ends the process when a write crosses the limit. Once it is ignored,
    // the write fails with EFBIG instead and the writer gets to report it.
    signal(SIGXFSZ, SIG_IGN);
    // The tail for the one entry named "s" takes 4 + 4 + 1 + 16 + 4 + 4 = 33 bytes, of which the
    // limit leaves room for one.
    struct rlimit limit = {data_end + 1, data_end + 1};  // the data fits, the index does not
    setrlimit(RLIMIT_FSIZE, &limit);
    Archive* archive = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
    if (!archive) _exit(100);
    if (ArchiveAddFile(archive, source.c_str(), "s", 0, 1, &error) <= 0) _exit(101);
    int closed = ArchiveClose(archive, 1, &error);
    _exit(closed == 0 && error == EFBIG ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the close did not report EFBIG; 100, 101: open, addition failed";
  // There was no earlier archive at this path, so after a failed close nothing may be there.
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(Names(), (std::vector<std::string>{"probe.bak", "s"})) << "no temporary is left";
}
#endif

// A real write error, in either mode, sets the archive stream's error
// indicator, which libbz2 checks before every stream it opens: the next
// addition must still work. The file size limit makes the kernel refuse the writes; it is set in
// a child so that nothing else is affected.
#ifndef _WIN32
TEST_F(ArchiveTest, RealWriteErrorLeavesTheArchiveUsable) {
  // At 256 KiB of noise, which hardly compresses, the source overruns the 64 KiB limit in both
  // modes, while the small text fits easily.
  std::string big = Source("big", Noise(256 * 1024, 3));
  std::string small = Source("small", Text(3000, 4));
  std::string path = Path("test.bak");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &limit);
    // Each failed step sets its own bit, so one exit status tells them all apart: 5, for example,
    // means that the compressed big file did not fail as expected and that the small one was not
    // added.
    int code = 0;
    int error;
    Archive* archive = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
    if (!archive) _exit(100);
    // The same kernel refusal is reported differently by mode: libbz2 does the writing here, so
    // the writer gives its general bzip2 error, 5, while the stored copy below writes by itself
    // and passes on errno, EFBIG.
    if (ArchiveAddFile(archive, big.c_str(), "big", 0, 1, &error) != -1 || error != 5) code |= 1;
    if (ArchiveAddFile(archive, big.c_str(), "big", 0, 0, &error) != -1 || error != EFBIG) code |= 2;
    // Succeeds only if the failed additions were cut off, which makes room below the limit again,
    // and the stream's error indicator was cleared.
    if (ArchiveAddFile(archive, small.c_str(), "small", 0, 1, &error) <= 0 || error != 0) code |= 4;
    if (ArchiveClose(archive, 1, &error) != 1) code |= 8;
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1, 2: big added; 4: small not added; 8: close failed";

  std::string bytes = ReadBytes(path);
  Layout layout = ParseLayout(bytes, 1);
  ASSERT_EQ(layout.records.size(), 1u);
  EXPECT_EQ(layout.records[0].name, "small");
  // Neither failed attempt may have left a byte in front of the small entry, so it starts at 0.
  EXPECT_EQ(layout.records[0].data_offset, 0u);
  EXPECT_EQ(Bunzip(bytes.substr(0, layout.records[0].stored_size), 3000), Text(3000, 4));
}
#endif

}  // namespace
