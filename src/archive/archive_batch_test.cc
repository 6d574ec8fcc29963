#include "archive/archive_batch.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive_testing.h"
#include "archive/bzip2_blocks.h"
#include "platform/platform_fake.h"
#include "support/archive_fixture.h"
#include "support/files.h"

namespace {

using archive_fixture::ArchiveTest;
using archive_fixture::Noise;
using archive_fixture::Text;

// What adding a list of files gave: each file's result and error, and the
// archive's bytes after its close.
struct Outcome {
  std::vector<std::pair<int, int>> results;
  std::string bytes;
};

class ArchiveBatchTest : public ArchiveTest {
 protected:
  void TearDown() override {
    g_archive_batch_hold_limit = uint64_t{256} << 20;
    ArchiveTest::TearDown();
  }

  ArchiveBatchFile File(const std::string& source, int block_size = 1) {
    return {source, "stored\\" + std::filesystem::path(source).filename().string(), 0, block_size};
  }

  // Adds the files in order, with `threads` threads (1: the sequential
  // writer); stop_at_failure stops at the first file that fails, as a
  // mandatory one stops a backup.
  Outcome AddAll(const std::vector<ArchiveBatchFile>& files, int threads, bool stop_at_failure) {
    Outcome outcome;
    Archive* archive = Create();
    if (!archive) return outcome;
    ArchiveBatch* batch = ArchiveBatchBegin(archive, files, threads);
    for (size_t i = 0; i < files.size(); ++i) {
      int error = -1;
      int result = ArchiveBatchNext(batch, &error);
      outcome.results.emplace_back(result, error);
      if (result < 0 && stop_at_failure) break;
    }
    ArchiveBatchEnd(batch);
    Close(archive);
    outcome.bytes = ReadBytes(Path("test.bak"));
    return outcome;
  }

  void ExpectAsTheSequentialWriter(const std::vector<ArchiveBatchFile>& files, bool stop_at_failure) {
    const Outcome expected = AddAll(files, 1, stop_at_failure);
    for (int threads : {2, 8}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      const Outcome outcome = AddAll(files, threads, stop_at_failure);
      EXPECT_EQ(outcome.results, expected.results);
      EXPECT_EQ(outcome.bytes.size(), expected.bytes.size());
      EXPECT_TRUE(outcome.bytes == expected.bytes) << "the archives differ";
    }
  }

  // Many small files, a few of several blocks, empty ones, and files that
  // fail: missing, unreadable, a directory (its read fails on POSIX hosts),
  // a name too long, a block size libbz2 refuses; one stored.
  std::vector<ArchiveBatchFile> MixedTree(FakePlatform* fake) {
    std::vector<ArchiveBatchFile> files;
    for (int i = 0; i < 60; ++i) {
      std::string name = "small" + std::to_string(i);
      std::string data = i % 7 == 0 ? "" : i % 3 == 0 ? Noise(i * 97, i) : Text(i * 211, i);
      files.push_back(File(Source(name, data)));
      if (i == 10) files.push_back(File(Source("big text", Text(1300000, 77))));
      if (i == 20) files.push_back(File(Path("missing")));
      if (i == 25) {
        files.push_back(File(Source("locked", Text(5000, 5))));
        fake->fail_open.insert(files.back().source);
      }
      if (i == 30) files.push_back(File(Source("big noise", Noise(450000, 78))));
      if (i == 35) files.push_back(File(Source("stored", Noise(3000, 8)), 0));
#ifndef _WIN32
      if (i == 40) {
        std::filesystem::create_directory(Path("directory"));
        files.push_back(File(Path("directory")));
      }
#endif
      if (i == 45) files.push_back({Source("long name", "x"), std::string(256, 'n'), 0, 1});
      if (i == 50) files.push_back(File(Source("block size ten", Text(100, 1)), 10));
    }
    files.push_back(File(Source("runs", std::string(300000, 'r') + Text(150000, 9) + std::string(700, '\0'))));
    // Files whose last byte fills a block: the open run becomes a block of
    // its own (no runs here, so blocks end at multiples of 99 981 bytes).
    for (size_t size : {size_t{99981}, size_t{99982}, size_t{2 * 99981 + 1}}) {
      std::string data(size, 'a');
      for (size_t i = 1; i < size; i += 2) data[i] = 'b';
      files.push_back(File(Source("fills " + std::to_string(size), data)));
    }
    return files;
  }
};

TEST_F(ArchiveBatchTest, ArchivesAreTheSequentialWritersByteForByte) {
  ScopedFakePlatform fake;
  const std::vector<ArchiveBatchFile> files = MixedTree(&*fake);
  for (bool stop_at_failure : {false, true}) {
    SCOPED_TRACE(stop_at_failure ? "stopping at the first failure" : "passing failures over");
    ExpectAsTheSequentialWriter(files, stop_at_failure);
  }
  const Outcome outcome = AddAll(files, 4, false);
  int failures = 0;
  for (const auto& result : outcome.results) failures += result.first < 0;
#ifndef _WIN32
  EXPECT_EQ(failures, 5) << "the tree's failures all came";
#else
  EXPECT_EQ(failures, 4) << "the tree's failures all came";
#endif
}

// A failure in the middle, of each kind: the archive holds the files
// before it, and nothing of the failed one.
TEST_F(ArchiveBatchTest, FailureInTheMiddleStopsAsTheSequentialWriter) {
  ScopedFakePlatform fake;
  const std::vector<std::pair<const char*, ArchiveBatchFile>> failures = {
      {"missing", File(Path("missing"))},
      {"unreadable", File(Source("locked", Text(200000, 5)))},
      {"name too long", {Source("long name", "x"), std::string(300, 'n'), 0, 1}},
#ifndef _WIN32
      {"read error", File(Path("directory"))},
#endif
  };
  fake->fail_open.insert(Path("locked"));
  std::filesystem::create_directory(Path("directory"));
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.first);
    std::vector<ArchiveBatchFile> files;
    for (int i = 0; i < 12; ++i) files.push_back(File(Source("before" + std::to_string(i), Text(30000 * i, i))));
    files.push_back(failure.second);
    for (int i = 0; i < 12; ++i) files.push_back(File(Source("after" + std::to_string(i), Text(250000, i))));
    ExpectAsTheSequentialWriter(files, true);
    Outcome outcome = AddAll(files, 4, true);
    EXPECT_EQ(outcome.results.size(), 13u);
  }
}

// The offset and size fields' limit, crossed while the data is written, at
// its end, by a source alone, and only by the sum of the entries.
TEST_F(ArchiveBatchTest, SizeLimitsFailAsTheSequentialWriter) {
  const struct {
    const char* label;
    uint32_t limit;
  } cases[] = {
      {"within a file's blocks", 150000},
      {"at a file's end", 110000},
      {"by the source alone", 100000},
      {"by the entries together", 800000},
  };
  std::vector<ArchiveBatchFile> files;
  for (int i = 0; i < 8; ++i) files.push_back(File(Source("noise" + std::to_string(i), Noise(120000 + 60000 * i, i))));
  files.push_back(File(Source("small", Text(3000, 1))));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    g_archive_size_limit = c.limit;
    ExpectAsTheSequentialWriter(files, false);
  }
}

// With a small hold limit and a writer that takes nothing yet, the threads
// stop once the limit is passed: no more than the limit and a block for
// each thread (and the writer's) is held, far from all of the files. Then
// the archive is still the sequential writer's.
TEST_F(ArchiveBatchTest, BlocksWaitingForTheirTurnStayWithinTheHoldLimit) {
  std::vector<ArchiveBatchFile> files;
  files.push_back(File(Source("big", Text(6000000, 1))));
  for (int i = 0; i < 30; ++i) files.push_back(File(Source("file" + std::to_string(i), Noise(150000, i))));
  const Outcome expected = AddAll(files, 1, false);

  const int threads = 4;
  g_archive_batch_hold_limit = 400000;
  // A block's data is at most a block and the read piece past its end.
  const uint64_t bound = g_archive_batch_hold_limit + (threads + 1) * (100000 + 65536);
  Archive* archive = Create();
  ArchiveBatch* batch = ArchiveBatchBegin(archive, files, threads);
  ArchiveBatchWaitSettled(batch);
  EXPECT_LE(ArchiveBatchPeakHeld(batch), bound);
  EXPECT_GT(ArchiveBatchPeakHeld(batch), 0u);
  Outcome outcome;
  for (size_t i = 0; i < files.size(); ++i) {
    int error = -1;
    outcome.results.emplace_back(ArchiveBatchNext(batch, &error), error);
  }
  EXPECT_LE(ArchiveBatchPeakHeld(batch), bound);
  ArchiveBatchEnd(batch);
  Close(archive);
  EXPECT_EQ(outcome.results, expected.results);
  EXPECT_TRUE(ReadBytes(Path("test.bak")) == expected.bytes);
}

// Threads start as there is work for them, never more than asked for.
TEST_F(ArchiveBatchTest, ThreadsStartAsThereIsWork) {
  const struct {
    const char* label;
    int files;
    int threads;
    size_t min_started, max_started;
  } cases[] = {
      {"one small file", 1, 8, 1, 1},
      {"many files", 40, 3, 2, 3},
      {"no threads", 40, 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<ArchiveBatchFile> files;
    for (int i = 0; i < c.files; ++i) files.push_back(File(Source("f" + std::to_string(i), Text(90000, i))));
    Archive* archive = Create();
    ArchiveBatch* batch = ArchiveBatchBegin(archive, files, c.threads);
    for (int i = 0; i < c.files; ++i) {
      int error = -1;
      EXPECT_GT(ArchiveBatchNext(batch, &error), 0);
    }
    EXPECT_GE(ArchiveBatchThreads(batch), c.min_started);
    EXPECT_LE(ArchiveBatchThreads(batch), c.max_started);
    int error = 0;
    EXPECT_EQ(ArchiveBatchNext(batch, &error), -1) << "past the last file";
    EXPECT_EQ(error, kArchiveErrorArgument);
    ArchiveBatchEnd(batch);
    Close(archive);
  }
}

// The compressor's working memory is taken from the system for the first
// files only.
TEST_F(ArchiveBatchTest, WorkingMemoryIsKeptBetweenFiles) {
  std::vector<ArchiveBatchFile> files;
  for (int i = 0; i < 50; ++i) files.push_back(File(Source("f" + std::to_string(i), Text(20000, i))));
  const Bzip2MemoryCounts before = Bzip2Memory();
  AddAll(files, 4, false);
  const Bzip2MemoryCounts after = Bzip2Memory();
  EXPECT_EQ(after.fresh + after.reused - before.fresh - before.reused, 50u * 4);
  EXPECT_LE(after.fresh - before.fresh, 4u * 4) << "at most one compressor's for each thread";
}

#ifndef _WIN32
// Real write errors (the file size limit), in a child: the batch fails and
// recovers as the sequential writer does.
TEST_F(ArchiveBatchTest, RealWriteErrorsFailAsTheSequentialWriter) {
  std::vector<ArchiveBatchFile> files = {File(Source("big", Noise(256 * 1024, 3))), File(Source("small", Text(3000, 4))),
                                         File(Source("big", Noise(256 * 1024, 3)), 0),
                                         File(Source("small2", Text(2000, 5)))};
  std::vector<std::string> bytes;
  std::vector<std::vector<std::pair<int, int>>> results;
  for (int threads : {1, 4}) {
    std::string path = Path("test.bak");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit limit = {64 * 1024, 64 * 1024};
      setrlimit(RLIMIT_FSIZE, &limit);
      int error;
      Archive* archive = ArchiveOpen(path.c_str(), kArchiveCreate, 0, &error);
      if (!archive) _exit(100);
      ArchiveBatch* batch = ArchiveBatchBegin(archive, files, threads);
      for (size_t i = 0; i < files.size(); ++i) {
        int result[2];
        result[0] = ArchiveBatchNext(batch, &result[1]);
        if (write(pipe_fds[1], result, sizeof result) != sizeof result) _exit(101);
      }
      ArchiveBatchEnd(batch);
      _exit(ArchiveClose(archive, 1, &error) == 1 ? 0 : 102);
    }
    close(pipe_fds[1]);
    std::vector<std::pair<int, int>> got;
    int result[2];
    while (read(pipe_fds[0], result, sizeof result) == sizeof result) got.emplace_back(result[0], result[1]);
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "threads " << threads;
    results.push_back(got);
    bytes.push_back(ReadBytes(path));
  }
  ASSERT_EQ(results[0].size(), 4u);
  EXPECT_EQ(results[0][0], std::make_pair(-1, static_cast<int>(kArchiveErrorBzip2)));
  EXPECT_EQ(results[0][2], std::make_pair(-1, static_cast<int>(EFBIG)));
  EXPECT_EQ(results[1], results[0]);
  EXPECT_TRUE(bytes[1] == bytes[0]);
}
#endif

}  // namespace
