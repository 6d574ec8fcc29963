/*
 * Runs FaultPlatform over the real platform on files in a temporary directory and checks both the
 * reported failure and what is left on disk. A table drives seven call classes through the same
 * three steps, success, refusal, success, on one shared FaultPlatform. Separate tests cover the
 * error state of a stream across write, clear and close, and the lookup of class and errno names.
 */
#include "platform/platform_fault.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

class FaultPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteBytes(Path("a"), "old");
    WriteBytes(Path("b"), "other");
  }
  std::string Path(const std::string& name) { return temp_ / name; }

  TempDir temp_;
  FaultPlatform fault_{&RealPlatform()};
};

// Each class fails at the call asked for, with the errno asked for, and
// that call does nothing; the calls before and after it go through.
TEST_F(FaultPlatformTest, TheNthCallOfAClassFailsAndChangesNothing) {
  struct Case {
    FaultClass which;
    std::function<bool(int)> call;  // true when call i succeeded
    // Run right after the refused call 2 and before call 3, so it sees the disk as the refusal
    // left it.
    std::function<void()> unchanged;
  } cases[] = {
      {kFaultRename,
       [&](int i) {
         // Rewritten before each call because a successful replace consumes it; after the refused
         // call 2 it must still hold "new 2".
         WriteBytes(Path("from"), "new " + std::to_string(i));
         return fault_.FileReplace(Path("from").c_str(), Path("a").c_str()) == 0;
       },
       [&] { EXPECT_EQ(ReadBytes(Path("from")), "new 2"); }},
      {kFaultLink,
       [&](int i) { return fault_.FileLink(Path("a").c_str(), Path("l" + std::to_string(i)).c_str()) == 0; },
       [&] { EXPECT_FALSE(Exists(Path("l2"))); }},
      {kFaultRemove,
       [&](int i) {
         WriteBytes(Path("r" + std::to_string(i)), "x");
         return fault_.FileRemove(Path("r" + std::to_string(i)).c_str()) == 0;
       },
       [&] { EXPECT_TRUE(Exists(Path("r2"))); }},
      {kFaultMkdir,
       [&](int i) {
         uint32_t code = 0;
         bool made = fault_.CreateDirectory(Path("d" + std::to_string(i)).c_str(), &code);
         if (!made) {
           // The refusal must also arrive through the last-error output: EPERM is expected as
           // kErrorAccessDenied.
           EXPECT_EQ(code, kErrorAccessDenied);
         }
         return made;
       },
       [&] { EXPECT_FALSE(Exists(Path("d2"))); }},
      {kFaultOpen,
       [&](int i) {
         FILE* file = fault_.FileCreateExclusive(Path("c" + std::to_string(i)).c_str(), "wb", 0644);
         if (file) fault_.FileClose(file);
         return file != nullptr;
       },
       [&] { EXPECT_FALSE(Exists(Path("c2"))); }},
      {kFaultSync, [&](int) { return fault_.DirectorySync(temp_.path().c_str()) == 0; }, [] {}},
      {kFaultList,
       [&](int) {
         std::vector<std::string> names;
         return fault_.DirectoryList(temp_.path().c_str(), &names) == 0 && !names.empty();
       },
       [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(FaultClassName(c.which));
    // FailAt counts from the moment it is called, while Calls is a running total, so the total is
    // compared with this starting value.
    int before = fault_.Calls(c.which);
    fault_.FailAt(c.which, 2, EPERM);
    EXPECT_TRUE(c.call(1));
    // Cleared so that an EPERM seen below can only have been set by call 2.
    errno = 0;
    EXPECT_FALSE(c.call(2));
    EXPECT_EQ(errno, EPERM);
    c.unchanged();
    EXPECT_TRUE(c.call(3));
    EXPECT_EQ(fault_.Calls(c.which), before + 3);
  }
  // One fault per case: call 3 passes because and_after is left false.
  EXPECT_EQ(fault_.fired, static_cast<int>(std::size(cases)));
}

// A write that failed here is the stream's error until it is cleared, as
// the C library keeps one; a close that fails still closes.
TEST_F(FaultPlatformTest, AFailedWriteIsTheStreamsErrorAndAFailedCloseCloses) {
  FILE* file = fault_.FileCreateExclusive(Path("w").c_str(), "wb", 0644);
  ASSERT_NE(file, nullptr);
  fault_.FailAt(kFaultWrite, 1, ENOSPC);
  EXPECT_EQ(fault_.FileWrite("lost", 4, file), 0u);
  EXPECT_EQ(errno, ENOSPC);
  EXPECT_TRUE(fault_.FileError(file));
  EXPECT_EQ(fault_.FileWrite("kept", 4, file), 4u);
  // A later successful write does not clear the error; only FileClearError does.
  EXPECT_TRUE(fault_.FileError(file));
  fault_.FileClearError(file);
  EXPECT_FALSE(fault_.FileError(file));
  fault_.FailAt(kFaultClose, 1, EIO);
  EXPECT_EQ(fault_.FileClose(file), EOF);
  EXPECT_EQ(errno, EIO);
  // The bytes are on disk although the close returned EOF, and "lost" never got there.
  EXPECT_EQ(ReadBytes(Path("w")), "kept");
}

TEST(FaultNamesTest, ClassesAndErrnosByName) {
  for (int i = 0; i < kFaultClasses; ++i) {
    FaultClass which;
    ASSERT_TRUE(FaultClassNamed(FaultClassName(i), &which));
    EXPECT_EQ(which, i);
  }
  FaultClass which;
  EXPECT_FALSE(FaultClassNamed("writes", &which));
  int error = 0;
  EXPECT_TRUE(FaultErrnoNamed("ENOSPC", &error));
  EXPECT_EQ(error, ENOSPC);
  EXPECT_TRUE(FaultErrnoNamed("13", &error));
  EXPECT_EQ(error, 13);
  EXPECT_FALSE(FaultErrnoNamed("ENOSUCH", &error));
  // Zero is refused even as a number, since an errno of 0 means no error.
  EXPECT_FALSE(FaultErrnoNamed("0", &error));
}

}  // namespace
