// The run's log: every line stamped with the moment it was begun, the text
// after the stamp as it came.
#include "common/screen.h"

#include <gtest/gtest.h>

#include "platform/platform_fake.h"

namespace {

TEST(RunLogTest, EachLineIsStampedWhenItBegins) {
  ScopedFakePlatform fake;
  fake->local_time = {2026, 12, 21, 9, 41, 2, 120};
  RunLog log;  // no file yet: what is written is held
  LogWrite(&log, "Installing");
  fake->now_ms = 5;  // a line continued later keeps the stamp of its beginning
  LogWrite(&log, "...\nDone.\n\tlog: two\n");
  fake->now_ms = 61880;  // a minute on, over the hour's end of the second
  LogLine(&log, "frontend: finished");
  LogWrite(&log, "");
  EXPECT_EQ(log.held,
            "2026-12-21 09:41:02.120 Installing...\n"
            "2026-12-21 09:41:02.125 Done.\n"
            "2026-12-21 09:41:02.125 \tlog: two\n"
            "2026-12-21 09:42:04.000 frontend: finished\n");
}

TEST(RunLogTest, ALineLeftOpenIsEndedBeforeTheNextLine) {
  ScopedFakePlatform fake;
  RunLog log;
  LogWrite(&log, "Sleeping for 5 sec");
  LogLine(&log, "frontend: note");
  LogWrite(&log, "\n");
  EXPECT_EQ(log.held,
            "2026-01-02 03:04:05.000 Sleeping for 5 sec\n"
            "2026-01-02 03:04:05.000 frontend: note\n"
            "2026-01-02 03:04:05.000 \n");
}

}  // namespace
