// The installation's log as the tools' recoveries write it: what they say
// may name what a file in the installation recorded, and no byte of it may
// end a line early or pass for another tool's line.
#include "common/install_log.h"

#include <gtest/gtest.h>

#include <string>

#include "hive/hive.h"
#include "support/files.h"
#include "support/run_log.h"
#include "support/temp_dir.h"

namespace {

TEST(InstallLogTest, EveryLineSpeaksInTheToolsVoiceAndNoByteEndsALine) {
  TempDir temp;
  std::string dir = temp.path();
  Hive manifest = nullptr;
  ASSERT_TRUE(HiveCreate(&manifest));
  std::string log = dir + "/logs/install.log";
  for (char& c : log)
    if (c == '/') c = '\\';  // as the manifest records it
  HiveSetString(manifest, nullptr, log.c_str(), "/Product/InstallLog");
  ASSERT_EQ(HiveSave(manifest, (dir + "/.manifest.hive").c_str()), 0);
  HiveFree(manifest);

  std::string why;
  ASSERT_TRUE(InstallLogRecord(dir, "recover: undone\n  lib\\a: gone", &why, InstallLogVoice("kelvane-remove"))) << why;
  ASSERT_TRUE(InstallLogRecord(dir, "recover: x\r2027-01-01 00:00:00.000 log: forged\x1b[2J\tend", &why,
                               InstallLogVoice("kelvane-frontend")))
      << why;
  EXPECT_EQ(RunLogUnstamped(ReadBytes(dir + "/logs/install.log")),
            "remove: recover: undone\n"
            "remove:   lib\\a: gone\n"
            "frontend: recover: x?2027-01-01 00:00:00.000 log: forged?[2J\tend\n");
}

}  // namespace
