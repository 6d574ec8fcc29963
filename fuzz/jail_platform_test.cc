/*
 * Checks that paths handed to JailPlatform land below its root, both as text from HostPath and as
 * files really made on the host, that commands give scripted answers without running, and that
 * stdin and stdout are served from memory. The fixture is built anew for each test, so the current
 * directory, script fields and streams set in one do not reach the next.
 */
#include "jail_platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace {

class JailPlatformTest : public ::testing::Test {
 protected:
  // Lies outside the jail: it supplies a foreign absolute path and a spot where a command that
  // really ran would leave its mark.
  TempDir outside_;
  // The members from here on are initialised in declaration order, each from the one before, so
  // the order must stay. Destruction runs backwards, so jail_ goes before its directory.
  TempDir scratch_;
  std::string root_ = scratch_.path();
  JailPlatform jail_{root_};
};

TEST_F(JailPlatformTest, EveryPathStaysBelowTheRoot) {
  // Two levels deep, so the row with four ".." steps has two more than there are directories to
  // leave.
  jail_.current_directory = "\\pkg\\sub";
  struct Case {
    const char* path;
    std::string host;
  } cases[] = {
      {"\\srv\\product\\lib\\core.dat", root_ + "/srv/product/lib/core.dat"},
      {"/srv/product/", root_ + "/srv/product/"},
      {"C:\\Program Files\\x", root_ + "/C:/Program Files/x"},
      {"spec.hive", root_ + "/pkg/sub/spec.hive"},
      {"..\\..\\..\\..\\etc\\passwd", root_ + "/etc/passwd"},
      {"\\a\\.\\b\\..\\..\\..\\c", root_ + "/c"},
      {"\\", root_},
      {"..", root_ + "/pkg"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(jail_.HostPath(c.path), c.host) << c.path;
  // The host's own absolute paths are names below the root too.
  EXPECT_EQ(jail_.HostPath(outside_.path().c_str()), root_ + outside_.path());
}

TEST_F(JailPlatformTest, FilesAndDirectoriesAreMadeBelowTheRoot) {
  jail_.current_directory = "\\";
  // A name of this test's own beside the root, where ".." would lead.
  std::string name = "escape-" + std::filesystem::path(root_).filename().string();
  std::string beside = (std::filesystem::path(root_).parent_path() / name).string();
  // From "\" neither ".." has a part to pop, so the name ends up directly in the root.
  std::string escape = "..\\..\\" + name;
  uint32_t error = 0;
  EXPECT_TRUE(jail_.CreateDirectory(escape.c_str(), &error));
  FILE* file = jail_.FileCreateExclusive((escape + "\\file").c_str(), "w", 0644);
  ASSERT_NE(file, nullptr);
  jail_.FileClose(file);
  EXPECT_EQ(jail_.FileReplace((escape + "\\file").c_str(), (escape + "\\moved").c_str()), 0);
  // The file was created and closed without a write, so 0 is its size under the new name.
  EXPECT_EQ(jail_.FileSize((escape + "\\moved").c_str()), 0);

  EXPECT_FALSE(Exists(beside));
  EXPECT_TRUE(Exists(root_ + "/" + name + "/moved"));
  EXPECT_EQ(jail_.FileRemove((escape + "\\moved").c_str()), 0);
  EXPECT_FALSE(Exists(root_ + "/" + name + "/moved"));
  // The root itself is not removed.
  EXPECT_FALSE(jail_.RemoveTree("\\"));
  EXPECT_FALSE(jail_.RemoveTree(".."));
  // The directory made above still stands, which shows that neither refused call emptied the root
  // first.
  EXPECT_TRUE(Exists(root_ + "/" + name));
}

TEST_F(JailPlatformTest, NothingIsStarted) {
  // Touch would create this file if any of the calls below ran the command.
  std::string marker = outside_ / "started";
  std::string command = "/usr/bin/touch " + marker;
  // Starts at a value no script here returns, so the 0 below must have been written by the call.
  uint32_t code = 99;
  EXPECT_TRUE(jail_.StartAndWait(command.c_str(), nullptr, true, &code));
  EXPECT_EQ(code, 0u);
  jail_.script_exit_code = 3;
  EXPECT_TRUE(jail_.StartAndWait(command.c_str(), nullptr, true, &code));
  EXPECT_EQ(code, 3u);
  uint32_t pid = 0;
  EXPECT_TRUE(jail_.StartDetached(command.c_str(), nullptr, &pid));
  char line[16];
  int error = 0;
  // version_command is still empty, so no command line matches.
  EXPECT_EQ(jail_.CommandFirstLine(command.c_str(), line, sizeof line, &error), -1);
  EXPECT_FALSE(Exists(marker));

  jail_.version_command = "server --version";
  jail_.version_line = "7.1.0.3\nsecond line\n";
  // The match is by substring, so the "bin\" prefix does no harm. The line feed stays in the
  // result, as with fgets.
  EXPECT_EQ(jail_.CommandFirstLine("bin\\server --version", line, sizeof line, &error), 1);
  EXPECT_STREQ(line, "7.1.0.3\n");
  // A size of 4 leaves three characters and the terminator.
  EXPECT_EQ(jail_.CommandFirstLine("bin\\server --version", line, 4, &error), 1);
  EXPECT_STREQ(line, "7.1");
}

TEST_F(JailPlatformTest, StandardStreamsAreMemory) {
  // The last line has no line feed, so the second read must end at the end of the data instead.
  const unsigned char bytes[] = {'a', '\n', 'b'};
  jail_.SetStandardInput(bytes, sizeof bytes);
  char line[8];
  ASSERT_NE(jail_.FileGets(line, sizeof line, stdin), nullptr);
  EXPECT_STREQ(line, "a\n");
  ASSERT_NE(jail_.FileGets(line, sizeof line, stdin), nullptr);
  EXPECT_STREQ(line, "b");
  EXPECT_EQ(jail_.FileGets(line, sizeof line, stdin), nullptr);
  EXPECT_TRUE(jail_.FileEof(stdin));
  EXPECT_FALSE(jail_.FileError(stdin));

  // Empty input replaces the earlier bytes, and the first read already finds the end.
  jail_.SetStandardInput(bytes, 0);
  EXPECT_EQ(jail_.FileGets(line, sizeof line, stdin), nullptr);

  EXPECT_EQ(jail_.FileWrite("out", 3, stdout), 3u);
  EXPECT_EQ(jail_.FileFlush(stdout), 0);
  EXPECT_EQ(jail_.standard_output, "out");
}

}  // namespace
