/*
 * Checks the log against temporary files: text arrives unchanged, the service hook stays silent
 * until one is set, and a failed write or flush is remembered. The stream, the hook and the
 * platform are shared by the whole process, so a test puts back what it changed before it ends.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include "platform/platform_fault.h"
#include "support/streams.h"

#include <string>

namespace {

TEST(LogTest, WritesUnchangedAndLeavesLinesOpen) {
  FILE* log = tmpfile();
  LogSetStream(log);
  LogMessage("Sleeping for %d sec", 5);
  LogMessage("%s\n", " done");
  LogSetStream(nullptr);
  EXPECT_EQ(ReadAll(log), "Sleeping for 5 sec done\n");
  fclose(log);
}

TEST(LogTest, ServiceHookDoesNothingUntilSet) {
  FILE* log = tmpfile();
  LogSetStream(log);
  SetServiceLogHook(nullptr);
  ServiceLogHook()("ServiceStop: %s\n", "SUCCESS");
  EXPECT_EQ(ReadAll(log), "");
  SetServiceLogHook(LogMessage);
  ServiceLogHook()("ServiceStop: %s\n", "SUCCESS");
  SetServiceLogHook(nullptr);
  LogSetStream(nullptr);
  EXPECT_EQ(ReadAll(log), "ServiceStop: SUCCESS\n");
  fclose(log);
}

// A log text that does not go out is kept as the log's failure, which the
// run then answers for; the stream set anew starts clean.
TEST(LogTest, AFailedWriteOrFlushIsKept) {
  for (FaultClass which : {kFaultWrite, kFaultFlush}) {
    SCOPED_TRACE(FaultClassName(which));
    FILE* log = tmpfile();
    LogSetStream(log);
    FaultPlatform fault(&RealPlatform());
    SetPlatform(&fault);
    // Only the second operation of the kind fails. With a write fault "second" is lost; with a
    // flush fault its bytes were already written and just the error remains.
    fault.FailAt(which, 2, EIO);
    LogMessage("first\n");
    EXPECT_EQ(LogWriteError(), 0);
    LogMessage("second\n");
    LogMessage("third\n");
    SetPlatform(nullptr);
    EXPECT_EQ(LogWriteError(), EIO);
    EXPECT_EQ(ReadAll(log), which == kFaultWrite ? "first\nthird\n" : "first\nsecond\nthird\n");
    // Setting even the same stream again clears the kept error.
    LogSetStream(log);
    EXPECT_EQ(LogWriteError(), 0);
    LogSetStream(nullptr);
    fclose(log);
  }
}

}  // namespace
