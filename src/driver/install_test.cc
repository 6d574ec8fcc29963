#include "driver/install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dialogue/dialogue.h"
#include "support/streams.h"

namespace {

TEST(ReportManifestSaveFailureTest, OnlyAPermissionErrorAsksForAnotherUser) {
  const std::string permissions =
      "<MESSAGE 'Insufficient permissions to update the manifest C:\\P\\.manifest.hive. Please change to a user with "
      "sufficient permissions and try again.'>\n";
  // The expected texts call strerror themselves, so the comparison holds whatever wording the C
  // library gives an error.
  struct Case {
    int error;
    std::string message;
  } cases[] = {
      {EACCES, permissions},
      {EPERM, permissions},
      {ENOSPC, std::string("<MESSAGE 'Could not update the manifest C:\\P\\.manifest.hive: ") + strerror(ENOSPC) +
                   ". Please correct this and try again.'>\n"},
      {ENOTDIR, std::string("<MESSAGE 'Could not update the manifest C:\\P\\.manifest.hive: ") + strerror(ENOTDIR) +
                    ". Please correct this and try again.'>\n"},
  };
  for (const Case& c : cases) {
    FILE* out = tmpfile();
    FrontEndSetStreams(nullptr, out);
    ReportManifestSaveFailure("C:\\P\\.manifest.hive", c.error);
    // Restored before out is closed, so the dialogue keeps no dangling stream.
    FrontEndSetStreams(nullptr, nullptr);
    EXPECT_EQ(ReadAll(out), c.message) << strerror(c.error);
    fclose(out);
  }
}

}  // namespace
