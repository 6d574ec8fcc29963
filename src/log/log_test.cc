/*
 * Points the log at a temporary file, writes through it and reads the file back, restoring
 * standard error before the file is closed.
 */
#include "log/log.h"

#include <gtest/gtest.h>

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
  // Null selects the silent function, so the first call writes nothing, whatever hook was set
  // before.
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

}  // namespace
