// The folders the extractions know to be there.
#include "folders.h"

#include <gtest/gtest.h>

namespace {

TEST(FoldersTest, AFileMakesOnlyItsOwnFolderKnown) {
  Folders folders;
  EXPECT_FALSE(FoldersHold(folders, "/srv/app/bin/a.dll"));
  FoldersAdd(&folders, "/srv/app/bin/a.dll");
  EXPECT_TRUE(FoldersHold(folders, "/srv/app/bin/b.dll"));
  // Neither a parent, a child nor a sibling whose name starts the same.
  EXPECT_FALSE(FoldersHold(folders, "/srv/app/c.dll"));
  EXPECT_FALSE(FoldersHold(folders, "/srv/app/bin/sub/c.dll"));
  EXPECT_FALSE(FoldersHold(folders, "/srv/app/bin2/c.dll"));
  EXPECT_FALSE(FoldersHold(folders, "/srv/app/bi/c.dll"));
}

TEST(FoldersTest, FilesWithoutAFolderOfTheirOwnAreNeverKnown) {
  Folders folders;
  FoldersAdd(&folders, "/top.txt");
  FoldersAdd(&folders, "plain.txt");
  EXPECT_FALSE(FoldersHold(folders, "/other.txt"));
  EXPECT_FALSE(FoldersHold(folders, "other.txt"));
  EXPECT_TRUE(folders.known.empty());
}

}  // namespace
