/*
 * Runs InstallFiles on hives built from indented text, one dot per level, and compares what it
 * leaves behind: extraction requests in the captured output, log lines, and the manifest's text.
 * The Capture is created before the call and read after it. Together the tests fix which form of a
 * destination goes where: the joined path to the front end and the log, the spec's own text to the
 * manifest.
 */
#include "patch/install_files.h"

#include <gtest/gtest.h>

#include "support/patch_fixtures.h"

namespace {

using patch_testing::Capture;
using patch_testing::TestHive;

std::string Extract(const std::string& source, const std::string& dest) {
  return "<EXTRACTFILE src='" + source + "' dest='" + dest + "'>\n";
}

TEST(InstallFilesTest, ExtractsAndRecordsEveryFile) {
  // Written b, d, c so that they iterate b, c, d.
  TestHive spec(
      "Patch\n.Components\n..core\n...Files\n....Win32\n....." KELVANE_ARCH "\n"
      "......bin\\server.dll=lib\\server.dll\n"
      "......bin\\empty.dll=\n"
      "......bin\\bare.dll\n");
  TestHive manifest;
  Capture capture;
  EXPECT_EQ(InstallFiles(spec, manifest, "core", 4, "C:\\Prod"), 1);
  EXPECT_EQ(capture.Out(), Extract("bin\\server.dll", "C:\\Prod\\lib\\server.dll") +
                               Extract("bin\\bare.dll", "C:\\Prod\\bin\\bare.dll") +
                               Extract("bin\\empty.dll", "C:\\Prod\\bin\\empty.dll"));
  EXPECT_EQ(capture.Log(),
            "Installing files for component core\n"
            "Installing file: bin\\server.dll --> C:\\Prod\\lib\\server.dll\n"
            "Installing file: bin\\bare.dll --> C:\\Prod\\bin\\bare.dll\n"
            "Installing file: bin\\empty.dll --> C:\\Prod\\bin\\empty.dll\n");
  // Recorded in the order server, bare, empty but printed server, empty, bare: the text follows
  // the store's child order. The two entries without a usable value carry their own names as
  // destinations.
  EXPECT_EQ(manifest.Text(),
            "Components\n.core\n..Revisions\n...4\n....Files\n"
            ".....bin\\server.dll=lib\\server.dll\n"
            ".....bin\\empty.dll=bin\\empty.dll\n"
            ".....bin\\bare.dll=bin\\bare.dll\n");
}

TEST(InstallFilesTest, SlashesGoOutAsBackslashesAndAreRecordedAsWritten) {
  TestHive spec(
      "Patch\n.Components\n..core\n...Files\n....Win32\n....." KELVANE_ARCH "\n"
      "......conf/a.ini=etc/a.ini\n"
      "......abs.dll=D:/Shared/abs.dll\n");
  TestHive manifest;
  Capture capture;
  InstallFiles(spec, manifest, "core", 2, "C:\\Prod\\");
  // The trailing backslash of the directory is not doubled in the joined path, and an absolute
  // destination replaces the directory altogether.
  EXPECT_EQ(capture.Out(), Extract("conf/a.ini", "C:\\Prod\\etc\\a.ini") + Extract("abs.dll", "D:\\Shared\\abs.dll"));
  // The source name is one name, its slash included.
  HiveSection record = HiveFindSection(manifest, nullptr, "/Components/core/Revisions/2/Files");
  ASSERT_NE(record, nullptr);
  HiveIter it;
  HiveIterBegin(&it, record);
  HiveNode* first = HiveIterNext(&it);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(HiveNodeName(first), "conf/a.ini");
  EXPECT_STREQ(HiveNodeValue(first), "etc/a.ini");
  HiveIterEnd(&it);
  // Had the source name been split at its slash, a section conf would stand here with a.ini below
  // it.
  EXPECT_EQ(HiveFindSection(manifest, nullptr, "/Components/core/Revisions/2/Files/conf"), nullptr);
}

TEST(InstallFilesTest, NoFileListOnlyLogs) {
  // The list exists, but under an architecture segment that matches no build, so the lookup for
  // this one finds nothing.
  TestHive spec("Patch\n.Components\n..core\n...Files\n....Win32\n.....other\n......a.dll=a.dll\n");
  TestHive manifest;
  Capture capture;
  EXPECT_EQ(InstallFiles(spec, manifest, "core", 1, "C:\\Prod"), 1);
  EXPECT_EQ(capture.Log(),
            "Installing files for component core\n"
            "Warning: Missing file list for core on Win32/" KELVANE_ARCH ". Assuming no files.\n");
  EXPECT_EQ(capture.Out(), "");
  EXPECT_EQ(manifest.Text(), "");
}

TEST(InstallFilesTest, SecondInstallRewritesAndKeepsOldEntries) {
  TestHive spec("Patch\n.Components\n..core\n...Files\n....Win32\n....." KELVANE_ARCH "\n......a.dll=new\\a.dll\n");
  TestHive manifest("Components\n.core\n..Revisions\n...3\n....Files\n.....a.dll=old\\a.dll\n.....gone.dll=gone.dll\n");
  Capture capture;
  InstallFiles(spec, manifest, "core", 3, "C:\\Prod");
  // The repeated run writes the same value over a.dll again. gone.dll is not in the spec and
  // stays, because InstallFiles sets entries and deletes none.
  InstallFiles(spec, manifest, "core", 3, "C:\\Prod");
  EXPECT_EQ(manifest.Text(), "Components\n.core\n..Revisions\n...3\n....Files\n.....a.dll=new\\a.dll\n.....gone.dll=gone.dll\n");
}

TEST(InstallFilesTest, DestinationLongerThanAPathIsCut) {
  std::string name(300, 'x');
  TestHive spec("Patch\n.Components\n..core\n...Files\n....Win32\n....." KELVANE_ARCH "\n......a.dll=" + name + "\n");
  TestHive manifest;
  Capture capture;
  InstallFiles(spec, manifest, "core", 1, "C:\\Prod");
  std::string dest = ("C:\\Prod\\" + name).substr(0, 255);
  EXPECT_EQ(capture.Out(), Extract("a.dll", dest));
}

}  // namespace
